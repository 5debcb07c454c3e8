#include "platform/main_loop.h"

#include <atomic>
#include <utility>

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
    std::lock_guard lock(mu_);
    if (invalid_) {
      t->Stop();
      return;
    }
    pending_ = std::move(t);
  }

  void Invalidate() override {
    std::shared_ptr<base::Timer> t;
    {
      std::lock_guard lock(mu_);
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
        std::lock_guard lock(self->mu_);
        if (self->invalid_) return;
      }
      self->fn_();
    });
  }

  MainLoop& loop_;
  const base::Duration delay_;
  const bool repeat_;
  const std::function<void()> fn_;
  std::mutex mu_;  // guards invalid_ and pending_; a leaf lock
  bool invalid_ = false;
  std::shared_ptr<base::Timer> pending_;
};

MainLoop::MainLoop(base::Clock& clock) : clock_(clock) {}
MainLoop::~MainLoop() = default;

void MainLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

bool MainLoop::PostAndWait(std::function<void()> fn, base::Duration timeout) {
  if (IsLoopThread()) {
    fn();
    return true;
  }
  // The state outlives a caller that gave up: a late task then finds it abandoned.
  struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    bool abandoned = false;
    bool started = false;
    bool done = false;
  };
  auto h = std::make_shared<Handoff>();
  Post([h, fn = std::move(fn)] {
    {
      std::lock_guard lock(h->mu);
      if (h->abandoned) return;
      h->started = true;
    }
    fn();
    {
      std::lock_guard lock(h->mu);
      h->done = true;
    }
    h->cv.notify_all();
  });
  std::unique_lock lock(h->mu);
  // Once the task has started it runs to completion; only a task not yet started is given up.
  if (h->cv.wait_for(lock, timeout, [&] { return h->done; })) return true;
  if (h->started) {
    h->cv.wait(lock, [&] { return h->done; });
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
    std::lock_guard lock(mu_);
    loop_thread_ = std::this_thread::get_id();
    running_ = true;
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (stop_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  std::lock_guard lock(mu_);
  running_ = false;
  stop_ = false;
  loop_thread_ = {};
}

void MainLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool MainLoop::PumpOnce(base::Duration max_wait) {
  std::function<void()> task;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, max_wait, [&] { return !tasks_.empty(); })) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
  return true;
}

bool MainLoop::IsLoopThread() const {
  std::lock_guard lock(mu_);
  return running_ && loop_thread_ == std::this_thread::get_id();
}

bool MainLoop::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace korvalune::platform
