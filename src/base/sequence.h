// A sequence: a serial task runner on a thread of its own. Tasks run one at a time, in the
// order they were posted (delayed ones in the order they fell due, then after what was posted
// before that moment), never two at once. The thread starts with the first task and is named
// after the label ("com.example.0601" → "q-0601").
//
// Which thread calls what: Post, PostDelayed and Sync from any thread, a task of this sequence
// included; the destructor from any thread but not concurrently with itself. Delays run on the
// Clock given at construction. On the real clock the sequence's thread waits for its own next
// delayed task, so a delay that falls due wakes that thread alone; on another clock (a fake one
// in tests) a delayed task is one of the clock's timers, posted inside Advance.
//
// A task posted with a cancellation token (any weak_ptr, e.g. weak_from_this()) is skipped when
// the token is gone by the time the task would start: an owner posts against itself, and
// whatever it posted stops mattering when it goes away. The check is made once, as the task
// starts; a task that has started runs to its end.
//
// A task that throws goes to UncaughtTaskHook (base/thread.h), which ends the program unless a
// test replaced it; the sequence then carries on with its next task.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"

namespace korvalune::base {

class Sequence {
 public:
  explicit Sequence(std::string label, Clock& clock = RealClock());
  // Runs the tasks already posted (delayed ones not yet due are dropped), then joins the
  // thread; destroyed from a task of this sequence, it lets the thread end after that task
  // and what was posted before the destructor began.
  ~Sequence();
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  const std::string& Label() const { return label_; }
  Clock& GetClock() const { return clock_; }

  // Queues fn; tasks posted after the destructor began are dropped.
  void Post(std::function<void()> fn);
  void Post(std::weak_ptr<const void> token, std::function<void()> fn);
  // Queues fn once d has passed on the clock. Stop on the result prevents it when it is not
  // queued yet (true when it did); it never waits for a task that runs.
  std::shared_ptr<Timer> PostDelayed(Duration d, std::function<void()> fn);
  std::shared_ptr<Timer> PostDelayed(Duration d, std::weak_ptr<const void> token,
                                     std::function<void()> fn);
  // Runs fn on the sequence and waits for it; inline when already on this sequence. Returns
  // without running fn when the destructor has begun.
  void Sync(const std::function<void()>& fn);
  // True on the sequence's own thread, inside one of its tasks.
  bool IsCurrent() const;

 private:
  struct Core;
  struct Task;
  void Enqueue(Task task);
  std::shared_ptr<Timer> Delay(Duration d, Task task);

  const std::string label_;
  Clock& clock_;
  const std::shared_ptr<Core> core_;
};

// The tasks of every sequence in the process that are queued or running (delayed ones count
// from the moment they fall due). For tests (test::TaskEnvironment): waits until that number
// is zero, for at most `bound`; false when it was not reached.
std::size_t PendingSequenceTasks();
bool WaitForIdleSequences(Duration bound);

}  // namespace korvalune::base
