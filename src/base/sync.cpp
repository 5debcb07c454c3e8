#include "base/sync.h"

namespace korvalune::base {

ContextWait::ContextWait(const Context& ctx, std::mutex& mu, std::condition_variable& cv)
    : std_cv_(&cv), deadline_(ctx.Deadline()) {
  registration_ = ctx.OnDone([this, &mu] {
    std::lock_guard lock(mu);
    ended_ = true;
    std_cv_->notify_all();
  });
}

ContextWait::ContextWait(const Context& ctx, Mutex& mu, CondVar& cv)
    : cv_(&cv), deadline_(ctx.Deadline()) {
  registration_ = ctx.OnDone([this, &mu] {
    MutexLock lock(mu);
    ended_ = true;
    cv_->NotifyAll();
  });
}

std::optional<SteadyTime> ContextWait::Bound(std::optional<SteadyTime> until) const {
  if (deadline_ && (!until || *deadline_ < *until)) return deadline_;
  return until;
}

bool ContextWait::Ended() const {
  return ended_ || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
}

void ContextWait::Once(std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> until) {
  until = Bound(until);
  if (until) {
    std_cv_->wait_until(lock, *until);
  } else {
    std_cv_->wait(lock);
  }
}

void ContextWait::Once(Mutex& mu, std::optional<SteadyTime> until) {
  until = Bound(until);
  if (until) {
    cv_->WaitUntil(mu, *until);
  } else {
    cv_->Wait(mu);
  }
}

void OneShotEvent::Set() {
  // Notified under the lock: a waiter woken by Set may destroy the event as soon as it can
  // take the lock, so Set must be done with the condition variable by then.
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool OneShotEvent::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void OneShotEvent::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool OneShotEvent::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return set_; });
}

bool OneShotEvent::Wait(const Context& ctx) const {
  ContextWait wait(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  return wait.Until(lock, [&] { return set_; });
}

void WakeSignal::Notify() {
  // Under the lock for the same reason as OneShotEvent::Set.
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_one();
}

bool WakeSignal::WaitFor(Duration d) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, d, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::Wait(const Context& ctx) {
  ContextWait wait(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  if (!wait.Until(lock, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

}  // namespace korvalune::base
