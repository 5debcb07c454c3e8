#include "platform/service/main_loop.h"

#include <deque>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace korvalune::platform {

struct MainLoop::Queue {
  mutable base::Mutex mu;  // a leaf lock
  base::CondVar cv;
  std::deque<std::function<void()>> tasks KORVALUNE_GUARDED_BY(mu);
  bool stop KORVALUNE_GUARDED_BY(mu) = false;
  bool running KORVALUNE_GUARDED_BY(mu) = false;
  std::thread::id loop_thread KORVALUNE_GUARDED_BY(mu);

  void Post(std::function<void()> fn) {
    {
      base::MutexLock lock(mu);
      tasks.push_back(std::move(fn));
    }
    cv.NotifyAll();
  }
};

// The clock's timer only posts to the loop; the loop thread checks the flag before it runs
// the function, so Invalidate on the loop thread wins over a firing already queued. A timer
// that outlives its loop fires no more.
class MainLoop::TimerImpl final : public LoopTimer, public std::enable_shared_from_this<TimerImpl> {
 public:
  TimerImpl(base::Clock& clock, std::weak_ptr<Queue> queue, base::Duration delay, bool repeat,
            std::function<void()> fn)
      : clock_(clock), queue_(std::move(queue)), delay_(delay), repeat_(repeat), fn_(std::move(fn)) {}

  void Arm() {
    std::weak_ptr<TimerImpl> weak = weak_from_this();
    auto t = clock_.AfterFunc(delay_, [weak] {
      if (auto self = weak.lock()) self->Fire();
    });
    base::MutexLock lock(mu_);
    if (invalid_) {
      t->Stop();
      return;
    }
    pending_ = std::move(t);
  }

  void Invalidate() override {
    std::shared_ptr<base::Timer> t;
    {
      base::MutexLock lock(mu_);
      invalid_ = true;
      t = std::move(pending_);
    }
    if (t) t->Stop();
  }

 private:
  // On the clock's timer thread: a repeating timer is re-armed here, so its period does not
  // drift by the time the loop takes to get to it.
  void Fire() {
    std::shared_ptr<Queue> queue = queue_.lock();
    if (!queue) return;
    std::shared_ptr<TimerImpl> self = shared_from_this();
    if (repeat_) Arm();
    queue->Post([self] {
      {
        base::MutexLock lock(self->mu_);
        if (self->invalid_) return;
      }
      self->fn_();
    });
  }

  base::Clock& clock_;
  const std::weak_ptr<Queue> queue_;
  const base::Duration delay_;
  const bool repeat_;
  const std::function<void()> fn_;
  base::Mutex mu_;  // a leaf lock
  bool invalid_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::shared_ptr<base::Timer> pending_ KORVALUNE_GUARDED_BY(mu_);
};

MainLoop::MainLoop(base::Clock& clock) : clock_(clock), queue_(std::make_shared<Queue>()) {}
MainLoop::~MainLoop() = default;

void MainLoop::Post(std::function<void()> fn) { queue_->Post(std::move(fn)); }

bool MainLoop::PostAndWait(std::function<void()> fn, base::Duration timeout) {
  if (IsLoopThread()) {
    fn();
    return true;
  }
  // The state outlives a caller that gave up: a late task then finds it abandoned.
  struct Handoff {
    base::Mutex mu;
    base::CondVar cv;
    bool abandoned KORVALUNE_GUARDED_BY(mu) = false;
    bool started KORVALUNE_GUARDED_BY(mu) = false;
    bool done KORVALUNE_GUARDED_BY(mu) = false;
  };
  auto h = std::make_shared<Handoff>();
  Post([h, fn = std::move(fn)] {
    {
      base::MutexLock lock(h->mu);
      if (h->abandoned) return;
      h->started = true;
    }
    fn();
    {
      base::MutexLock lock(h->mu);
      h->done = true;
    }
    h->cv.NotifyAll();
  });
  base::MutexLock lock(h->mu);
  // Once the task has started it runs to completion; only a task not yet started is given up.
  auto done = [&]() KORVALUNE_REQUIRES(h->mu) { return h->done; };
  if (h->cv.WaitFor(h->mu, timeout, done)) return true;
  if (h->started) {
    h->cv.Wait(h->mu, done);
    return true;
  }
  h->abandoned = true;
  return false;
}

std::shared_ptr<LoopTimer> MainLoop::AddTimer(base::Duration delay, bool repeat,
                                              std::function<void()> fn) {
  auto t = std::make_shared<TimerImpl>(clock_, queue_, delay, repeat, std::move(fn));
  t->Arm();
  return t;
}

void MainLoop::Run() {
  Queue& q = *queue_;
  {
    base::MutexLock lock(q.mu);
    q.loop_thread = std::this_thread::get_id();
    q.running = true;
  }
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(q.mu);
      q.cv.Wait(q.mu, [&]() KORVALUNE_REQUIRES(q.mu) { return q.stop || !q.tasks.empty(); });
      if (q.stop) break;
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    task();
  }
  base::MutexLock lock(q.mu);
  q.running = false;
  q.stop = false;
  q.loop_thread = {};
}

void MainLoop::Stop() {
  Queue& q = *queue_;
  {
    base::MutexLock lock(q.mu);
    q.stop = true;
  }
  q.cv.NotifyAll();
}

bool MainLoop::PumpOnce(base::Duration max_wait) {
  Queue& q = *queue_;
  std::function<void()> task;
  {
    base::MutexLock lock(q.mu);
    if (!q.cv.WaitFor(q.mu, max_wait, [&]() KORVALUNE_REQUIRES(q.mu) { return !q.tasks.empty(); })) {
      return false;
    }
    task = std::move(q.tasks.front());
    q.tasks.pop_front();
  }
  task();
  return true;
}

bool MainLoop::IsLoopThread() const {
  Queue& q = *queue_;
  base::MutexLock lock(q.mu);
  return q.running && q.loop_thread == std::this_thread::get_id();
}

bool MainLoop::Running() const {
  Queue& q = *queue_;
  base::MutexLock lock(q.mu);
  return q.running;
}

}  // namespace korvalune::platform
