/*
 * Provides the process's real clock and the thread behind its timers. AfterFunc puts an entry in a
 * queue sorted by due time; the timer thread sleeps until the first entry is due, takes it out and
 * calls it with the lock released. Stop on the returned handle removes an entry that is still
 * queued. One mutex guards the queue and the entries' places in it.
 */
#include "base/clock.h"

#include <map>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace korvalune::base {
namespace {

// One thread runs every real timer, in due order.
class TimerThread {
 public:
  struct Entry;
  using Queue = std::multimap<SteadyTime, std::shared_ptr<Entry>>;
  struct Entry : Timer {
    TimerThread* owner = nullptr;
    std::function<void()> fn;
    // Valid only while queued is true; other inserts and erases in a multimap leave it valid.
    Queue::iterator where;
    bool queued = false;
    bool Stop() override { return owner->Cancel(this); }
  };

  TimerThread() : thread_(NamedThread("timers", [this] { Run(); })) {}
  ~TimerThread() {
    {
      // Set under the lock, so the thread cannot miss it between its check and its wait. Timers
      // still queued are not run.
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    thread_.Join();
  }

  std::shared_ptr<Timer> Add(Duration d, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>();
    entry->owner = this;
    entry->fn = std::move(fn);
    const auto now = std::chrono::steady_clock::now();
    const auto due = d <= Duration::zero()
                         ? now
                         : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    bool earliest;
    {
      MutexLock lock(mu_);
      entry->where = queue_.emplace(due, entry);
      entry->queued = true;
      earliest = queue_.begin() == entry->where;
    }
    if (earliest) cv_.NotifyAll();  // a later timer leaves the thread's wait as it is
    return entry;
  }

  bool Cancel(Entry* entry) {
    MutexLock lock(mu_);
    // False once Run has taken the entry; a callback already under way is not waited for.
    if (!entry->queued) return false;
    entry->queued = false;
    queue_.erase(entry->where);
    return true;
  }

 private:
  void Run() {
    MutexLock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      const auto due = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.WaitUntil(mu_, due);
        continue;
      }
      // This copy keeps the entry alive after the erase, even when the caller has dropped its
      // handle.
      std::shared_ptr<Entry> entry = queue_.begin()->second;
      queue_.erase(queue_.begin());
      entry->queued = false;
      auto fn = std::move(entry->fn);
      // Released so that the callback can add or stop timers, which take the same lock.
      lock.Unlock();
      fn();
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  Queue queue_ KORVALUNE_GUARDED_BY(mu_);  // and each queued Entry's where and queued
  bool stopping_ KORVALUNE_GUARDED_BY(mu_) = false;
  // Declared last because the thread enters Run as soon as it is built and uses the members above.
  NamedThread thread_;
};

class SystemClock final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool Sleep(Duration d, const Context& ctx) override { return !ctx.WaitFor(d); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    static TimerThread timers;
    return timers.Add(d, std::move(fn));
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace korvalune::base
