#include "base/sync.h"

namespace korvalune::base {

ContextWait::ContextWait(const Context& ctx, Mutex& mu, CondVar& cv)
    : cv_(&cv), deadline_(ctx.Deadline()) {
  registration_ = ctx.OnDone([this, &mu] {
    MutexLock lock(mu);
    ended_ = true;
    cv_->NotifyAll();
  });
}

bool ContextWait::Ended() const {
  return ended_ || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
}

std::optional<SteadyTime> ContextWait::Limit(std::optional<SteadyTime> until) const {
  if (deadline_ && (!until || *deadline_ < *until)) return deadline_;
  return until;
}

void ContextWait::Once(Mutex& mu, std::optional<SteadyTime> until) {
  if (const auto limit = Limit(until)) {
    cv_->WaitUntil(mu, *limit);
  } else {
    cv_->Wait(mu);
  }
}

void OneShotEvent::Set() {
  // Notified under the lock: a waiter woken by Set may destroy the event as soon as it can
  // take the lock, so Set must be done with the condition variable by then.
  MutexLock lock(mu_);
  set_ = true;
  cv_.NotifyAll();
}

bool OneShotEvent::IsSet() const {
  MutexLock lock(mu_);
  return set_;
}

void OneShotEvent::Wait() const {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return set_; });
}

bool OneShotEvent::WaitFor(Duration d) const {
  MutexLock lock(mu_);
  return cv_.WaitFor(mu_, d, [&]() KORVALUNE_REQUIRES(mu_) { return set_; });
}

bool OneShotEvent::Wait(const Context& ctx) const {
  ContextWait wait(ctx, mu_, cv_);
  MutexLock lock(mu_);
  return wait.Until(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return set_; });
}

void WakeSignal::Notify() {
  // Under the lock for the same reason as OneShotEvent::Set.
  MutexLock lock(mu_);
  pending_ = true;
  cv_.NotifyOne();
}

bool WakeSignal::WaitFor(Duration d) {
  MutexLock lock(mu_);
  if (!cv_.WaitFor(mu_, d, [&]() KORVALUNE_REQUIRES(mu_) { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::Wait(const Context& ctx) {
  ContextWait wait(ctx, mu_, cv_);
  MutexLock lock(mu_);
  if (!wait.Until(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return pending_; })) return false;
  pending_ = false;
  return true;
}

}  // namespace korvalune::base
