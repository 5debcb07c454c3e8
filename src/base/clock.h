// Injectable time: every sleep, timer and time stamp goes through a Clock so tests can run
// in virtual time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/format.h"
#include "base/timefmt.h"

namespace korvalune::base {

class Context;
using SteadyTime = std::chrono::steady_clock::time_point;

// A pending call; destroying the handle does not cancel it, Stop does.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call when it has not started; true when it did prevent it.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Sleeps for d or until ctx ends; false when ctx ended first.
  virtual bool Sleep(Duration d, const Context& ctx) = 0;
  // Runs fn once after d on the clock's timer thread (a fake clock: inside Advance).
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clock. Its timers run on one process-wide timer thread, so a timer callback must
// be short and must not block.
Clock& RealClock();

}  // namespace korvalune::base
