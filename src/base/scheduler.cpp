#include "base/scheduler.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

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

class WorkerScheduler final : public Scheduler {
 public:
  explicit WorkerScheduler(Clock& clock) : clock_(clock), core_(std::make_shared<Core>()) {}

  ~WorkerScheduler() override {
    std::list<Worker> workers;
    {
      std::lock_guard lock(core_->mu);
      core_->closed = true;
      workers.swap(core_->workers);
    }
    for (Worker& w : workers) {
      if (w.thread.get_id() == std::this_thread::get_id()) {
        w.thread.detach();
      } else {
        w.thread.join();
      }
    }
  }

  SteadyTime Now() const override { return clock_.Now(); }

  std::shared_ptr<Timer> After(Duration d, std::function<void()> fn) override {
    std::weak_ptr<Core> weak = core_;
    return clock_.AfterFunc(d, [weak, fn = std::move(fn)]() mutable {
      if (auto core = weak.lock()) core->Spawn(std::move(fn));
    });
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Core {
    std::mutex mu;
    std::list<Worker> workers;
    bool closed = false;

    void Spawn(std::function<void()> fn) {
      std::lock_guard lock(mu);
      if (closed) return;
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                 fn();
                                 done->store(true);
                               }),
                               done});
    }
  };

  Clock& clock_;
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Scheduler> NewWorkerScheduler(Clock& clock) {
  return std::make_shared<WorkerScheduler>(clock);
}

std::shared_ptr<Scheduler> NewInlineScheduler(Clock& clock) {
  return std::make_shared<InlineScheduler>(clock);
}

}  // namespace korvalune::base
