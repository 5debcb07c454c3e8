// Threads with one owner and a name, and what a task that throws leads to. Work normally runs
// on a Sequence (base/sequence.h) or a BlockingPool (base/blocking_pool.h); a NamedThread is for
// the few loops that must own a thread for their whole life (a reader blocked in a device or
// socket read, an event loop), so the thread shows up under its name.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/hook.h"

namespace korvalune::base {

// Joins t, or detaches it when called on t itself (see NamedThread::Join). Does nothing when t
// holds no thread.
void JoinOrDetach(std::thread& t);

// Names the calling thread as the system shows it (/proc/<pid>/task/<tid>/comm), cut to the
// system's 15 bytes.
void SetThreadName(std::string_view name);

// A thread that names itself, then runs fn; its owner ends it with Join, or the destructor
// does. Join (and the destructor, and a move onto a running one) waits for the thread, or lets
// it go when called on the thread itself (an owner destroyed by the last callback its own
// thread ran): a thread cannot join itself, and it only has its return left to do.
class NamedThread {
 public:
  NamedThread() = default;
  template <class F>
  NamedThread(std::string name, F&& fn)
      : thread_([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
          SetThreadName(name);
          fn();
        }) {}
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept {
    if (this != &other) {
      Join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~NamedThread() { Join(); }

  // True while the thread runs or has ended without being joined.
  bool Joinable() const { return thread_.joinable(); }
  std::thread::id Id() const { return thread_.get_id(); }
  // Does nothing when there is no thread.
  void Join();

 private:
  std::thread thread_;
};

inline void JoinOrDetach(NamedThread& t) { t.Join(); }

// Called on the task's thread, inside the catch block, when a task of a Sequence or a
// BlockingPool throws; `where` is the sequence's label or the pool task's name. The default
// ends the program (std::terminate, which reports the exception), as a throw out of a thread's
// body always did: a task that may throw is wrapped in the crash guard (log/crash_guard.h) by
// its poster. Tests replace it to watch a throw without ending.
Hook<void(std::string_view where)>& UncaughtTaskHook();

// Runs task; a throw goes to UncaughtTaskHook.
void RunTask(std::string_view where, const std::function<void()>& task) noexcept;

}  // namespace korvalune::base
