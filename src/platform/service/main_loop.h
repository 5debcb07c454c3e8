// The main thread's run loop: a task queue, timers on an injectable clock, synchronous and
// asynchronous hand-off and a nested pump for a caller that must wait on the loop thread.
//
// The loop belongs to whichever thread calls Run (the process main thread in the program, a
// fixture thread in tests). A loop that nobody runs keeps its tasks queued, which is how a
// busy or absent main thread looks to a caller waiting for a hand-off.
//
// Threads: Post, PostAndWait, AddTimer and Stop from any thread; Run and PumpOnce on the loop
// thread only (PumpOnce from inside a task: that is the nested loop).
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"

namespace korvalune::platform {

// A timer added to a loop. Its function runs on the loop thread.
class LoopTimer {
 public:
  virtual ~LoopTimer() = default;
  // Stops the timer; once this returns on the loop thread the function will not run again.
  virtual void Invalidate() = 0;
};

class MainLoop {
 public:
  explicit MainLoop(base::Clock& clock = base::RealClock());
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  base::Clock& clock() const { return clock_; }

  // Queues fn to run on the loop thread, after everything queued before it.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it; runs it at once when called on the loop
  // thread. False when the loop did not take it up within timeout (fn then never runs).
  bool PostAndWait(std::function<void()> fn, base::Duration timeout);

  // Runs fn on the loop thread after delay (on the loop's clock), again every delay when
  // repeating, until invalidated.
  std::shared_ptr<LoopTimer> AddTimer(base::Duration delay, bool repeat, std::function<void()> fn);

  // Binds the loop to the calling thread and runs tasks until Stop.
  void Run();
  // Makes Run return after the task it is running; safe from any thread, also before Run.
  void Stop();
  // One pass of the nested loop: runs the next task, waiting at most max_wait (real time)
  // for one. False when none came.
  bool PumpOnce(base::Duration max_wait = std::chrono::milliseconds(50));

  bool IsLoopThread() const;
  bool Running() const;

 private:
  class TimerImpl;
  struct Queue;

  base::Clock& clock_;
  // Shared with the loop's timers, so a timer firing as the loop goes away finds the queue
  // whole or gone, never half destroyed.
  const std::shared_ptr<Queue> queue_;
};

}  // namespace korvalune::platform
