// The environment for tests of code that runs work on sequences (base/sequence.h) and waits on
// a clock: a fake clock that moves only when the test says, and the means to run everything
// that is due before looking at the result.
//
//   test::TaskEnvironment env;
//   base::Sequence seq("x", env.Clock());
//   seq.PostDelayed(5s, ...);
//   ASSERT_TRUE(env.FastForwardBy(5s));   // the task has run when this returns
//
// Idle means no sequence of the process has a task queued or running. Tasks of a BlockingPool
// are not waited for (they may block for their whole life): join the pool for that.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "support/fake_clock.h"

namespace korvalune::test {

class TaskEnvironment {
 public:
  TaskEnvironment() = default;
  // Leaves the sequences idle, so no task of the test outlives what it uses.
  ~TaskEnvironment();
  TaskEnvironment(const TaskEnvironment&) = delete;
  TaskEnvironment& operator=(const TaskEnvironment&) = delete;

  FakeClock& Clock() { return clock_; }

  // Waits until the sequences are idle; fails the test and returns false when they do not get
  // there within kWaitBound.
  bool RunUntilIdle();
  // Moves the clock forward by d one due timer at a time, running until idle after each, so a
  // delayed task that posts another one due within d sees it run too, in due order.
  bool FastForwardBy(base::Duration d);
  // Moves the clock forward by d without running or waiting for tasks: the timers that fall
  // due fire as the clock fires them, on the calling thread. The way for a test that holds a
  // task on purpose (a sequence that never goes idle, so FastForwardBy would give up), or that
  // looks at what happens while the sequences are still busy.
  void AdvanceClock(base::Duration d) { clock_.Advance(d); }
  // For work that waits on the clock where the environment cannot see it (a blocking call
  // sleeping on a pool thread, a device answering in real time): until done() holds, moves the
  // clock forward by step (FastForwardBy) whenever a timer or a sleep waits on it, leaving
  // real_pause of real time between looks. Fails the test (naming `what`) and returns false
  // when done() does not hold within kWaitBound.
  bool FastForwardUntil(const std::function<bool()>& done, base::Duration step,
                        std::string_view what = "a condition under the moving clock",
                        base::Duration real_pause = std::chrono::milliseconds(1));

 private:
  FakeClock clock_;
};

// While it lives, a task that throws is recorded by where it ran (the sequence's or the task's
// name) instead of being reported.
class ThrownTasks {
 public:
  ThrownTasks()
      : scope_(base::UncaughtTaskHook().Replace([this](std::string_view where) {
          base::MutexLock lock(mu_);
          where_.emplace_back(where);
        })) {}

  std::vector<std::string> Where() const {
    base::MutexLock lock(mu_);
    return where_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> where_ KORVALUNE_GUARDED_BY(mu_);
  base::Hook<void(std::string_view)>::Override scope_;  // last: restored before the fields go
};

}  // namespace korvalune::test
