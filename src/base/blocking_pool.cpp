#include "base/blocking_pool.h"

#include <deque>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"

namespace korvalune::base {
namespace {

struct Item {
  std::function<void()> fn;
  std::string name;
};

}  // namespace

// Shared with the threads, so a thread that outlives the pool (let go by a Join on itself)
// still has its bookkeeping to write to.
struct BlockingPool::Core {
  Core(std::string n, Duration t) : name(std::move(n)), idle_timeout(t) {}
  const std::string name;
  const Duration idle_timeout;
  Mutex mu;
  CondVar work;
  std::deque<Item> queue KORVALUNE_GUARDED_BY(mu);  // handed to idle threads, not yet taken
  // Idle threads not yet given a task: waiting threads minus queued tasks.
  std::size_t idle KORVALUNE_GUARDED_BY(mu) = 0;
  std::size_t joining KORVALUNE_GUARDED_BY(mu) = 0;  // Joins under way: idle threads retire
  std::uint64_t next_id KORVALUNE_GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, std::thread> threads KORVALUNE_GUARDED_BY(mu);

  static void Work(const std::shared_ptr<Core>& core, std::uint64_t id, Item item) {
    Core& c = *core;
    for (;;) {
      const std::string& name = item.name.empty() ? c.name : item.name;
      SetThreadName(name);
      RunTask(name, item.fn);
      item = Item{};  // what the task captured goes before the thread idles or retires
      MutexLock lock(c.mu);
      if (c.idle_timeout > Duration::zero() && c.joining == 0) {
        ++c.idle;
        const auto deadline = std::chrono::steady_clock::now() + c.idle_timeout;
        c.work.WaitUntil(c.mu, deadline, [&]() KORVALUNE_REQUIRES(c.mu) {
          return !c.queue.empty() || c.joining > 0;
        });
        if (!c.queue.empty()) {  // the poster counted this thread out of the idle ones
          item = std::move(c.queue.front());
          c.queue.pop_front();
          continue;
        }
        --c.idle;
      }
      // Retiring: the thread lets go of itself, so no ended thread waits for a join. A Join
      // may already hold it (then it is joined there).
      auto it = c.threads.find(id);
      if (it == c.threads.end()) return;
      it->second.detach();
      c.threads.erase(it);
      return;
    }
  }
};

BlockingPool::BlockingPool(std::string name, Duration idle_timeout)
    : core_(std::make_shared<Core>(std::move(name), idle_timeout)) {}

BlockingPool::~BlockingPool() { Join(); }

void BlockingPool::Post(std::function<void()> task, std::string name) {
  Item item{std::move(task), std::move(name)};
  MutexLock lock(core_->mu);
  if (core_->idle > 0) {
    --core_->idle;
    core_->queue.push_back(std::move(item));
    core_->work.NotifyOne();
    return;
  }
  const std::uint64_t id = core_->next_id++;
  core_->threads.emplace(id, std::thread([core = core_, id, item = std::move(item)]() mutable {
                           Core::Work(core, id, std::move(item));
                         }));
}

void BlockingPool::Join() {
  {
    MutexLock lock(core_->mu);
    ++core_->joining;
  }
  core_->work.NotifyAll();
  for (;;) {
    std::vector<std::thread> all;
    {
      MutexLock lock(core_->mu);
      if (core_->threads.empty()) {
        --core_->joining;
        return;
      }
      for (auto& [id, t] : core_->threads) all.push_back(std::move(t));
      core_->threads.clear();
    }
    for (std::thread& t : all) JoinOrDetach(t);
  }
}

std::size_t BlockingPool::Threads() const {
  MutexLock lock(core_->mu);
  return core_->threads.size();
}

std::size_t BlockingPool::IdleThreads() const {
  MutexLock lock(core_->mu);
  return core_->idle;
}

BlockingPool& DetachedPool() {
  static auto* pool = new BlockingPool("detached", std::chrono::minutes(1));  // never destroyed
  return *pool;
}

}  // namespace korvalune::base
