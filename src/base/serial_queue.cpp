#include "base/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/sync.h"

namespace korvalune::base {
namespace {
thread_local const void* current_queue = nullptr;
}

struct SerialQueue::Core {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), core_(std::make_shared<Core>()) {
  thread_ = std::thread([core = core_] {
    current_queue = core.get();
    std::unique_lock lock(core->mu);
    for (;;) {
      core->cv.wait(lock, [&] { return core->stopping || !core->tasks.empty(); });
      if (core->tasks.empty()) return;
      auto task = std::move(core->tasks.front());
      core->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
  }
  core_->cv.notify_all();
  if (IsCurrent()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopping) return;
    core_->tasks.push_back(std::move(fn));
  }
  core_->cv.notify_all();
}

void SerialQueue::Sync(const std::function<void()>& fn) {
  if (IsCurrent()) {
    fn();
    return;
  }
  auto done = std::make_shared<OneShotEvent>();
  bool posted = false;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->stopping) {
      core_->tasks.push_back([&fn, done] {
        fn();
        done->Set();
      });
      posted = true;
    }
  }
  if (!posted) return;
  core_->cv.notify_all();
  done->Wait();
}

bool SerialQueue::IsCurrent() const { return current_queue == core_.get(); }

}  // namespace korvalune::base
