/*
 * Clears the gesture callbacks of the three key machines, turns long press back on, resets each
 * machine and counts the binding, all under bind_mu_, so Generation waits for a running one.
 */
#include "core/key_binding.h"

namespace korvalune::core {

void KeyBinding::SetupButtonHandlers(const config::ButtonConfig& /*buttons*/) {
  base::MutexLock lock(bind_mu_);
  for (device::KeyStateMachine* key : {&machines_.ai_key, &machines_.b_key, &machines_.m_key}) {
    key->OnPress(nullptr);
    key->OnClick(nullptr);
    key->OnDoubleClick(nullptr);
    key->OnLongPress(nullptr);
    key->OnLongPressStart(nullptr);
    key->OnLongPressEnd(nullptr);
    key->SetLongPressEnabled(true);
    key->Reset();
  }
  ++generation_;
}

std::uint64_t KeyBinding::Generation() const {
  base::MutexLock lock(bind_mu_);
  return generation_;
}

}  // namespace korvalune::core
