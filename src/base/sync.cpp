#include "base/sync.h"

namespace korvalune::base {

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
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_ || ctx.Done(); });
  return set_;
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
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || ctx.Done(); });
  if (!pending_) return false;
  pending_ = false;
  return true;
}

}  // namespace korvalune::base
