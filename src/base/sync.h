// Small synchronisation pieces shared by workers.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/format.h"

namespace korvalune::base {

// Set once, waited on by any number of threads.
class OneShotEvent {
 public:
  void Set();
  bool IsSet() const;
  void Wait() const;
  // True when set within d.
  bool WaitFor(Duration d) const;
  // True when set; false when ctx ended first.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// A wake-up signal of capacity one: notifications made while nobody waits coalesce into one.
class WakeSignal {
 public:
  void Notify();
  // Consumes a pending notification or waits up to d for one; true when one was consumed.
  bool WaitFor(Duration d);
  // Waits for a notification or the end of ctx; true when a notification was consumed.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace korvalune::base
