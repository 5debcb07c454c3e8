// Small synchronisation pieces shared by workers.
#pragma once

#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/mutex.h"

namespace korvalune::base {

// The one way to wait on a mutex and condition variable for "a condition or the end of a
// context". The context's end is noted under the mutex and wakes the condition variable, and
// its deadline bounds every wait, so the wait ends on time even when the timer that ends the
// context runs late. The predicate reads only state the mutex guards.
//
// Create it before taking the mutex and drop it after releasing it: the end may be noted from
// any thread, and at once on this one when the context has already ended.
//
//   ContextWait wait(ctx, mu_, cv_);
//   MutexLock lock(mu_);
//   if (!wait.Until(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return ready_; })) return ctx.Err();
class ContextWait {
 public:
  ContextWait(const Context& ctx, Mutex& mu, CondVar& cv);
  ContextWait(const ContextWait&) = delete;
  ContextWait& operator=(const ContextWait&) = delete;

  // With the lock held: true once the context has ended or its deadline has passed.
  bool Ended() const;

  // With the lock held: waits until pred() holds (true) or the context ends (false). A
  // predicate that holds wins over an ended context.
  template <class Pred>
  bool Until(Mutex& mu, Pred pred) KORVALUNE_REQUIRES(mu) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (Ended()) return false;
      Once(mu);
    }
    return true;
  }

  // With the lock held: one wait, ended by a notification of the condition variable, the end
  // of the context or the time `until`; may wake spuriously. For loops with their own limits.
  void Once(Mutex& mu, std::optional<SteadyTime> until = std::nullopt) KORVALUNE_REQUIRES(mu);

 private:
  std::optional<SteadyTime> Limit(std::optional<SteadyTime> until) const;

  CondVar* const cv_ = nullptr;
  std::optional<SteadyTime> deadline_;
  bool ended_ = false;  // guarded by the mutex
  Context::Registration registration_;
};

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
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool set_ KORVALUNE_GUARDED_BY(mu_) = false;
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
  Mutex mu_;
  CondVar cv_;
  bool pending_ KORVALUNE_GUARDED_BY(mu_) = false;
};

}  // namespace korvalune::base
