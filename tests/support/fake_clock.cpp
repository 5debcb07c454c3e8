/*
 * Keeps time as an offset that moves only when Advance is called, and runs due timers on the
 * thread that calls it. Timers wait in a map ordered by due time, and Sleep is a timer plus a wait
 * on the shared condition variable. A test therefore usually lets the other thread arm its timer
 * with WaitForTimers and then advances.
 */
#include "support/fake_clock.h"

#include "base/sync.h"
#include "support/wait.h"

namespace korvalune::test {

struct FakeClock::Entry : base::Timer {
  FakeClock* owner = nullptr;
  std::function<void()> fn;
  std::multimap<std::pair<base::Duration, std::uint64_t>, std::shared_ptr<Entry>>::iterator where;
  // True while the entry is in timers_; where is a valid iterator only then.
  bool queued = false;
  bool Stop() override { return owner->Cancel(this); }
};

FakeClock::FakeClock()
    : steady_base_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      wall_base_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3)) {}

base::SteadyTime FakeClock::Now() const {
  base::MutexLock lock(mu_);
  return steady_base_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset_);
}

base::WallTime FakeClock::WallNow() const {
  base::MutexLock lock(mu_);
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

std::shared_ptr<base::Timer> FakeClock::AfterFunc(base::Duration d, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->owner = this;
  entry->fn = std::move(fn);
  {
    base::MutexLock lock(mu_);
    const base::Duration due = offset_ + (d > base::Duration::zero() ? d : base::Duration::zero());
    // seq_ breaks ties, so timers due at the same time fire in the order they were armed. Even a
    // zero delay waits for the next Advance.
    entry->where = timers_.emplace(std::make_pair(due, seq_++), entry);
    entry->queued = true;
  }
  cv_.NotifyAll();
  return entry;
}

bool FakeClock::Cancel(Entry* e) {
  base::MutexLock lock(mu_);
  if (!e->queued) return false;
  e->queued = false;
  timers_.erase(e->where);
  return true;
}

bool FakeClock::Sleep(base::Duration d, const base::Context& ctx) {
  // Shared with the callback, which may still run after a cancelled Sleep has returned.
  auto woke = std::make_shared<bool>(false);  // guarded by mu_
  auto timer = AfterFunc(d, [this, woke] {
    base::MutexLock lock(mu_);
    *woke = true;
    cv_.NotifyAll();
  });
  {
    base::ContextWait wait(ctx, mu_, cv_);
    base::MutexLock lock(mu_);
    if (wait.Until(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return *woke; })) return true;
  }
  // Runs after the block has released mu_, because Cancel locks it again.
  timer->Stop();
  return false;
}

void FakeClock::Advance(base::Duration d) {
  base::MutexLock lock(mu_);
  const base::Duration target = offset_ + d;
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto entry = timers_.begin()->second;
    // The clock steps to each due time: with timers at 2s and 5s, Advance(5s) from zero runs the
    // first at 2s. If that one arms a 1s timer, it is due at 3s and fires in the same call.
    offset_ = std::max(offset_, timers_.begin()->first.first);
    timers_.erase(timers_.begin());
    entry->queued = false;
    auto fn = std::move(entry->fn);
    // Callbacks may lock mu_ themselves, as the one in Sleep does, or arm and stop timers.
    lock.Unlock();
    fn();
    lock.Lock();
  }
  // A timer's task (or another thread) may have moved the clock past the target meanwhile:
  // the clock never goes back.
  offset_ = std::max(offset_, target);
}

std::optional<base::Duration> FakeClock::UntilNextTimer() const {
  base::MutexLock lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return std::max(base::Duration::zero(), timers_.begin()->first.first - offset_);
}

std::size_t FakeClock::PendingTimers() const {
  base::MutexLock lock(mu_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(std::size_t n) const {
  base::MutexLock lock(mu_);
  return test::WaitFor(
      cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return timers_.size() >= n; },
      "timers to be armed");
}

}  // namespace korvalune::test
