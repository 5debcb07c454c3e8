#include "platform/main_loop.h"

#include <atomic>
#include <utility>

#include "base/mutex.h"

namespace korvalune::platform {

// The clock's timer only posts to the loop; the loop thread checks the flag before it runs
// the function, so Invalidate on the loop thread wins over a firing already queued.
class MainLoop::TimerImpl final : public LoopTimer, public std::enable_shared_from_this<TimerImpl> {
 public:
  TimerImpl(MainLoop& loop, base::Duration delay, bool repeat, std::function<void()> fn)
      : loop_(loop), delay_(delay), repeat_(repeat), fn_(std::move(fn)) {}

  void Arm() {
    std::weak_ptr<TimerImpl> weak = weak_from_this();
    auto t = loop_.clock_.AfterFunc(delay_, [weak] {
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
    std::shared_ptr<TimerImpl> self = shared_from_this();
    if (repeat_) Arm();
    loop_.Post([self] {
      {
        base::MutexLock lock(self->mu_);
        if (self->invalid_) return;
      }
      self->fn_();
    });
  }

  MainLoop& loop_;
  const base::Duration delay_;
  const bool repeat_;
  const std::function<void()> fn_;
  base::Mutex mu_;  // a leaf lock
  bool invalid_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::shared_ptr<base::Timer> pending_ KORVALUNE_GUARDED_BY(mu_);
};

MainLoop::MainLoop(base::Clock& clock) : clock_(clock) {}
MainLoop::~MainLoop() = default;

void MainLoop::Post(std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.NotifyAll();
}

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
  auto t = std::make_shared<TimerImpl>(*this, delay, repeat, std::move(fn));
  t->Arm();
  return t;
}

void MainLoop::Run() {
  {
    base::MutexLock lock(mu_);
    loop_thread_ = std::this_thread::get_id();
    running_ = true;
  }
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return stop_ || !tasks_.empty(); });
      if (stop_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  base::MutexLock lock(mu_);
  running_ = false;
  stop_ = false;
  loop_thread_ = {};
}

void MainLoop::Stop() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
}

bool MainLoop::PumpOnce(base::Duration max_wait) {
  std::function<void()> task;
  {
    base::MutexLock lock(mu_);
    if (!cv_.WaitFor(mu_, max_wait, [&]() KORVALUNE_REQUIRES(mu_) { return !tasks_.empty(); })) {
      return false;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
  return true;
}

bool MainLoop::IsLoopThread() const {
  base::MutexLock lock(mu_);
  return running_ && loop_thread_ == std::this_thread::get_id();
}

bool MainLoop::Running() const {
  base::MutexLock lock(mu_);
  return running_;
}

}  // namespace korvalune::platform
