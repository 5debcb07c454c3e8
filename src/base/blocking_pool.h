// A pool of threads for blocking calls (a process wait, a lookup, a device or socket call, a
// task that waits for another task of the pool).
//
// Its rule: a task starts at once, on an idle thread of the pool when one waits, else on a new
// thread; so tasks that block, or wait on each other, never wait for a thread and the pool
// cannot deadlock. A thread that finds no task for `idle_timeout` (real time) retires; with
// zero, the default, a thread retires as soon as its task ends, and each task has a thread of
// its own. A thread carries the name of the task it runs (the pool's name when the task has
// none).
//
// Which thread calls what: Post from any thread, a task of this pool included; Join and the
// destructor from any thread, a task of this pool included (that thread is then let go instead
// of joined: it only has its return left to do). A task that throws goes to UncaughtTaskHook
// (base/thread.h); the thread then carries on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"

namespace korvalune::base {

class BlockingPool {
 public:
  explicit BlockingPool(std::string name = "worker", Duration idle_timeout = Duration::zero());
  // Join.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs task at once (see the rule above); name is the thread's while it runs the task.
  void Post(std::function<void()> task, std::string name = {});
  // Waits for every task, those posted meanwhile included, and lets the idle threads retire.
  // The pool stays usable.
  void Join();

  // Threads alive (running a task or idle) and idle ones: for tests.
  std::size_t Threads() const;
  std::size_t IdleThreads() const;

 private:
  struct Core;
  const std::shared_ptr<Core> core_;
};

// The pool for work no owner waits for: reaping a child that may outlive its starter, a lookup
// whose caller may give up first, a clean-up that may hang past the process's end. Never
// joined: its threads end with the process. Idle threads retire after a minute.
BlockingPool& DetachedPool();

}  // namespace korvalune::base
