/*
 * Runs closures one at a time, in posting order, on a thread started by the constructor. Posting
 * threads and the worker meet only in the shared core: a mutex guards the task list and the stop
 * flag, and a condition variable wakes the worker.
 */
#include "base/serial_queue.h"

#include <deque>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread.h"

namespace korvalune::base {
namespace {
thread_local const void* current_queue = nullptr;
}

struct SerialQueue::Core {
  Mutex mu;
  CondVar cv;
  std::deque<std::function<void()>> tasks KORVALUNE_GUARDED_BY(mu);
  bool stopping KORVALUNE_GUARDED_BY(mu) = false;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), core_(std::make_shared<Core>()) {
  // The last part of a dotted label names the thread ("com.example.0601" → "q-0601").
  const std::size_t dot = label_.rfind('.');
  thread_ =
      NamedThread("q-" + label_.substr(dot == std::string::npos ? 0 : dot + 1), [core = core_] {
        current_queue = core.get();
        Core& c = *core;
        MutexLock lock(c.mu);
        for (;;) {
          while (!c.stopping && c.tasks.empty()) c.cv.Wait(c.mu);
          // Reached with no tasks only once stopping is set, so whatever was queued before the
          // destructor still runs.
          if (c.tasks.empty()) return;
          auto task = std::move(c.tasks.front());
          c.tasks.pop_front();
          lock.Unlock();
          task();
          // Destroys the captures while the lock is released, since their destructors may post
          // here again.
          task = nullptr;
          lock.Lock();
        }
      });
}

SerialQueue::~SerialQueue() {
  {
    MutexLock lock(core_->mu);
    core_->stopping = true;
  }
  core_->cv.NotifyAll();
  JoinOrDetach(thread_);
}

void SerialQueue::Post(std::function<void()> fn) {
  {
    MutexLock lock(core_->mu);
    if (core_->stopping) return;
    core_->tasks.push_back(std::move(fn));
  }
  core_->cv.NotifyAll();
}

void SerialQueue::Sync(const std::function<void()>& fn) {
  if (IsCurrent()) {
    fn();
    return;
  }
  auto done = std::make_shared<OneShotEvent>();
  bool posted = false;
  {
    MutexLock lock(core_->mu);
    if (!core_->stopping) {
      // Capturing fn by reference works because the caller blocks until the event is set.
      core_->tasks.push_back([&fn, done] {
        fn();
        done->Set();
      });
      posted = true;
    }
  }
  if (!posted) return;
  core_->cv.NotifyAll();
  done->Wait();
}

bool SerialQueue::IsCurrent() const { return current_queue == core_.get(); }

}  // namespace korvalune::base
