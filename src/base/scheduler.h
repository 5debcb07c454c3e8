// Delayed calls for state machines whose callbacks may block: a Scheduler runs its firings
// either on a sequence of its own (the product form) or on the clock's timer thread (tests with
// a fake clock, where firings then run inside Advance, in due order).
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

// Firings run one after another, in the order they fell due, on one worker thread that belongs
// to this scheduler alone (started with the first firing): give each owner whose callbacks may
// block its own scheduler, so a blocking callback holds only that owner's later firings and
// never the clock's timer thread or another owner's. Destroying the scheduler drops the firings
// that have not started and waits for the one that runs; destroyed from within a firing, it
// lets its worker end on its own.
std::shared_ptr<Scheduler> NewWorkerScheduler(Clock& clock);

// Firings run on the clock's own timer thread; for a fake clock, on the thread that advances it.
std::shared_ptr<Scheduler> NewInlineScheduler(Clock& clock);

}  // namespace korvalune::base
