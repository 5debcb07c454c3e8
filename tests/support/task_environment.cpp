/*
 * Drives a fake clock from one due timer to the next and lets the sequences go idle after each
 * move, so work runs at the fake time it was due.
 */
#include "support/task_environment.h"

#include <chrono>
#include <thread>

#include "base/sequence.h"
#include "support/wait.h"

namespace korvalune::test {

TaskEnvironment::~TaskEnvironment() { RunUntilIdle(); }

bool TaskEnvironment::RunUntilIdle() {
  return base::WaitForIdleSequences(kWaitBound) ||
         internal::GaveUp("the sequences to run what is due");
}

bool TaskEnvironment::FastForwardBy(base::Duration d) {
  if (!RunUntilIdle()) return false;
  // With timers due in 2 s and 5 s and d = 6 s, the clock moves by 2, 3 and then 1 s; the timers
  // are asked for again each round, so one posted meanwhile is found.
  for (;;) {
    const std::optional<base::Duration> next = clock_.UntilNextTimer();
    if (!next || *next > d) break;
    clock_.Advance(*next);
    d -= *next;
    if (!RunUntilIdle()) return false;
  }
  clock_.Advance(d);
  return RunUntilIdle();
}

bool TaskEnvironment::FastForwardUntil(const std::function<bool()>& done, base::Duration step,
                                       std::string_view what, base::Duration real_pause) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return internal::GaveUp(what);
    }
    // With no timer pending the fake clock stays put and only real time passes.
    if (clock_.PendingTimers() > 0 && !FastForwardBy(step)) return false;
    std::this_thread::sleep_for(real_pause);
  }
  return true;
}

}  // namespace korvalune::test
