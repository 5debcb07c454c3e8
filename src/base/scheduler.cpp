#include "base/scheduler.h"

#include <deque>
#include <thread>

#include "base/mutex.h"
#include "base/thread.h"

namespace korvalune::base {
namespace {

class InlineScheduler final : public Scheduler {
 public:
  explicit InlineScheduler(Clock& clock) : clock_(clock) {}
  SteadyTime Now() const override { return clock_.Now(); }
  std::shared_ptr<Timer> After(Duration d, std::function<void()> fn) override {
    return clock_.AfterFunc(d, std::move(fn));
  }

 private:
  Clock& clock_;
};

// The queue the clock's timers feed and the worker drains. The worker holds the queue too, so a
// worker left to end on its own never reads a freed scheduler.
struct WorkQueue {
  Mutex mu;
  CondVar cv;
  std::deque<std::function<void()>> due KORVALUNE_GUARDED_BY(mu);
  bool closed KORVALUNE_GUARDED_BY(mu) = false;
  std::thread worker KORVALUNE_GUARDED_BY(mu);  // started with the first firing

  static void Enqueue(const std::shared_ptr<WorkQueue>& q, std::function<void()> fn) {
    MutexLock lock(q->mu);
    if (q->closed) return;
    q->due.push_back(std::move(fn));
    if (!q->worker.joinable()) q->worker = NamedThread("scheduler", [q] { q->Run(); });
    q->cv.NotifyOne();
  }

  void Run() {
    MutexLock lock(mu);
    for (;;) {
      while (!closed && due.empty()) cv.Wait(mu);
      if (closed) return;
      std::function<void()> fn = std::move(due.front());
      due.pop_front();
      lock.Unlock();
      fn();
      fn = nullptr;  // what the firing captured goes before the lock is taken again
      lock.Lock();
    }
  }
};

class WorkerScheduler final : public Scheduler {
 public:
  explicit WorkerScheduler(Clock& clock) : clock_(clock), queue_(std::make_shared<WorkQueue>()) {}

  ~WorkerScheduler() override {
    std::deque<std::function<void()>> dropped;
    std::thread worker;
    {
      MutexLock lock(queue_->mu);
      queue_->closed = true;
      dropped.swap(queue_->due);
      worker = std::move(queue_->worker);
      queue_->cv.NotifyAll();
    }
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

  SteadyTime Now() const override { return clock_.Now(); }

  std::shared_ptr<Timer> After(Duration d, std::function<void()> fn) override {
    std::weak_ptr<WorkQueue> weak = queue_;
    return clock_.AfterFunc(d, [weak, fn = std::move(fn)]() mutable {
      if (auto q = weak.lock()) WorkQueue::Enqueue(q, std::move(fn));
    });
  }

 private:
  Clock& clock_;
  const std::shared_ptr<WorkQueue> queue_;
};

}  // namespace

std::shared_ptr<Scheduler> NewWorkerScheduler(Clock& clock) {
  return std::make_shared<WorkerScheduler>(clock);
}

std::shared_ptr<Scheduler> NewInlineScheduler(Clock& clock) {
  return std::make_shared<InlineScheduler>(clock);
}

}  // namespace korvalune::base
