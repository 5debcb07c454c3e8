// A clock that moves only when the test advances it. Timers run inside Advance, in due
// order, on the advancing thread; Sleep blocks until the clock passes its wake time.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace korvalune::test {

class FakeClock final : public base::Clock {
 public:
  FakeClock();

  base::SteadyTime Now() const override;
  base::WallTime WallNow() const override;
  bool Sleep(base::Duration d, const base::Context& ctx) override;
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override;

  // Moves time forward by d, running every timer that falls due on the way.
  void Advance(base::Duration d);
  // How far ahead the next timer falls due (zero when one is due now); none without timers.
  std::optional<base::Duration> UntilNextTimer() const;
  // Number of timers (sleeps included) waiting to fire.
  std::size_t PendingTimers() const;
  // Waits until at least n timers wait (a worker has reached its sleep or armed its timer);
  // fails the test and returns false when they do not come.
  bool WaitForTimers(std::size_t n) const;

 private:
  struct Entry;
  bool Cancel(Entry* e);

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  base::Duration offset_ KORVALUNE_GUARDED_BY(mu_){0};
  const base::SteadyTime steady_base_;
  const base::WallTime wall_base_;
  std::uint64_t seq_ KORVALUNE_GUARDED_BY(mu_) = 0;
  // And each queued Entry's where and queued.
  std::multimap<std::pair<base::Duration, std::uint64_t>, std::shared_ptr<Entry>> timers_
      KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::test
