// Delayed calls for state machines whose callbacks may block: a Scheduler runs each firing
// either on a worker of its own (the product form) or on the clock's timer thread (tests with a
// fake clock, where firings then run inside Advance, in due order).
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"

namespace korvalune::base {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual SteadyTime Now() const = 0;
  // Runs fn once after d. Stop on the result never waits for a firing that already runs.
  virtual std::shared_ptr<Timer> After(Duration d, std::function<void()> fn) = 0;
};

// Each firing runs on a new worker owned by the scheduler; the scheduler joins its workers when
// it is destroyed (a firing that still runs is waited for).
std::shared_ptr<Scheduler> NewWorkerScheduler(Clock& clock);

// Firings run on the clock's own timer thread; for a fake clock, on the thread that advances it.
std::shared_ptr<Scheduler> NewInlineScheduler(Clock& clock);

}  // namespace korvalune::base
