// Binding the keys' gestures to actions. Every (re)binding runs under one lock, so the control
// API (which answers while the App is still being built) and construction never interleave two
// bindings; the key machines swap each callback under their own lock. The gesture table is
// added to this component; here a binding resets the machines and leaves no gesture bound.
#pragma once

#include <cstdint>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "device/key_state_machine.h"

namespace korvalune::core {

class KeyBinding {
 public:
  explicit KeyBinding(device::ButtonStateMachine& machines) : machines_(machines) {}

  // Binds the gestures for the button settings given (a copy taken under the configuration
  // lock by the caller).
  void SetupButtonHandlers(const config::ButtonConfig& buttons);
  // Bindings made so far.
  std::uint64_t Generation() const;

 private:
  device::ButtonStateMachine& machines_;
  mutable base::Mutex bind_mu_;  // one binding at a time; after DeviceSession::mouse_mu_
  std::uint64_t generation_ KORVALUNE_GUARDED_BY(bind_mu_) = 0;
};

}  // namespace korvalune::core
