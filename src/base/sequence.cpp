#include "base/sequence.h"

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread.h"

namespace korvalune::base {
namespace {

thread_local const void* current_sequence = nullptr;

// The process-wide count of queued and running sequence tasks, for WaitForIdleSequences.
struct Pending {
  std::atomic<std::size_t> count{0};
  Mutex mu;
  CondVar idle;

  void Add() { count.fetch_add(1, std::memory_order_relaxed); }
  void Done() {
    if (count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    MutexLock lock(mu);  // a waiter between its check and its wait holds mu: no lost wake-up
    idle.NotifyAll();
  }
};
Pending& Tasks() {
  static auto* pending = new Pending();  // used by threads that may outlive static destruction
  return *pending;
}

class NoTimer final : public Timer {
 public:
  bool Stop() override { return false; }
};

// The handle of a delayed task: the clock's timer, and a stop that also drops the sequence's
// note of it, so a sequence whose delayed tasks are mostly stopped (a key's gesture timers)
// keeps no trace of them.
template <class Core>
class DelayedTask final : public Timer {
 public:
  DelayedTask(std::shared_ptr<Timer> timer, std::weak_ptr<Core> core, std::uint64_t id)
      : timer_(std::move(timer)), core_(std::move(core)), id_(id) {}
  bool Stop() override {
    if (!timer_->Stop()) return false;
    if (auto core = core_.lock()) core->Forget(id_);
    return true;
  }

 private:
  const std::shared_ptr<Timer> timer_;
  const std::weak_ptr<Core> core_;
  const std::uint64_t id_;
};

// The handle of a delayed task the sequence's own thread waits for (on the real clock): a stop
// takes it out of the sequence's queue, what it captured included.
template <class Core>
class OwnDelayedTask final : public Timer {
 public:
  OwnDelayedTask(std::weak_ptr<Core> core, typename Core::DueKey key)
      : core_(std::move(core)), key_(key) {}
  bool Stop() override {
    auto core = core_.lock();
    return core && core->Unqueue(key_);
  }

 private:
  const std::weak_ptr<Core> core_;
  const typename Core::DueKey key_;
};

std::string ThreadNameFor(const std::string& label) {
  const std::size_t dot = label.rfind('.');
  return "q-" + label.substr(dot == std::string::npos ? 0 : dot + 1);
}

}  // namespace

struct Sequence::Task {
  std::function<void()> fn;
  std::weak_ptr<const void> token;
  bool has_token = false;
};

struct Sequence::Core {
  // A delayed task's place in the sequence's own queue: its due time, then its number.
  using DueKey = std::pair<SteadyTime, std::uint64_t>;

  explicit Core(std::string l) : label(std::move(l)) {}
  const std::string label;
  Mutex mu;
  CondVar cv;
  std::deque<Task> tasks KORVALUNE_GUARDED_BY(mu);
  bool stopping KORVALUNE_GUARDED_BY(mu) = false;
  std::thread thread KORVALUNE_GUARDED_BY(mu);  // started with the first task
  std::uint64_t next_timer KORVALUNE_GUARDED_BY(mu) = 0;
  // On another clock than the real one: delayed tasks are the clock's timers. Those not yet due
  // are stopped when the sequence goes, so that what they hold goes too.
  std::map<std::uint64_t, std::shared_ptr<Timer>> timers KORVALUNE_GUARDED_BY(mu);
  std::set<std::uint64_t> fired_early KORVALUNE_GUARDED_BY(mu);  // before their entry was made
  // On the real clock: delayed tasks not yet due, in due order, which the thread waits for.
  std::map<DueKey, Task> delayed KORVALUNE_GUARDED_BY(mu);

  // self is this core.
  void StartThread(const std::shared_ptr<Core>& self) KORVALUNE_REQUIRES(mu) {
    if (!thread.joinable()) thread = std::thread([self] { Run(self); });
  }

  // False when the sequence is ending (the task is dropped).
  static bool Enqueue(const std::shared_ptr<Core>& core, Task task) {
    Core& c = *core;
    {
      MutexLock lock(c.mu);
      if (c.stopping) return false;
      c.tasks.push_back(std::move(task));
      Tasks().Add();
      c.StartThread(core);
    }
    c.cv.NotifyOne();
    return true;
  }

  // Queues a delayed task for the thread to wait for; none when the sequence is ending.
  static std::optional<DueKey> EnqueueDelayed(const std::shared_ptr<Core>& core, SteadyTime due,
                                              Task task) {
    Core& c = *core;
    DueKey key;
    bool earliest;
    {
      MutexLock lock(c.mu);
      if (c.stopping) return std::nullopt;
      key = {due, c.next_timer++};
      c.delayed.emplace(key, std::move(task));
      earliest = c.delayed.begin()->first == key;
      c.StartThread(core);
    }
    if (earliest) c.cv.NotifyOne();  // a later one leaves the thread's wait as it is
    return key;
  }

  // Takes a delayed task not yet due out of the queue; true when it was there.
  bool Unqueue(const DueKey& key) {
    std::map<DueKey, Task>::node_type node;  // what the task captured goes after the unlock
    MutexLock lock(mu);
    node = delayed.extract(key);
    return !node.empty();
  }

  // Moves the delayed tasks due by now behind the tasks already queued, in due order.
  void QueueDue() KORVALUNE_REQUIRES(mu) {
    if (delayed.empty()) return;
    const SteadyTime now = std::chrono::steady_clock::now();
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
      tasks.push_back(std::move(delayed.begin()->second));
      delayed.erase(delayed.begin());
      Tasks().Add();
    }
  }

  // Forgets a delayed task stopped before it fell due.
  void Forget(std::uint64_t id) {
    MutexLock lock(mu);
    timers.erase(id);
  }

  static void Run(const std::shared_ptr<Core>& core) {
    Core& c = *core;
    SetThreadName(ThreadNameFor(c.label));
    current_sequence = &c;
    MutexLock lock(c.mu);
    for (;;) {
      for (;;) {
        if (!c.stopping) c.QueueDue();
        if (c.stopping || !c.tasks.empty()) break;
        if (c.delayed.empty()) {
          c.cv.Wait(c.mu);
        } else {
          // A copy: the task may be stopped, and its key freed, while the thread waits.
          const SteadyTime due = c.delayed.begin()->first.first;
          c.cv.WaitUntil(c.mu, due);
        }
      }
      if (c.tasks.empty()) return;
      Task task = std::move(c.tasks.front());
      c.tasks.pop_front();
      lock.Unlock();
      if (!task.has_token || !task.token.expired()) RunTask(c.label, task.fn);
      task = Task{};  // what the task captured goes before it counts as done
      Tasks().Done();
      lock.Lock();
    }
  }
};

Sequence::Sequence(std::string label, Clock& clock)
    : label_(label), clock_(clock), core_(std::make_shared<Core>(std::move(label))) {}

Sequence::~Sequence() {
  std::map<std::uint64_t, std::shared_ptr<Timer>> timers;
  std::map<Core::DueKey, Task> delayed;
  std::thread thread;
  {
    MutexLock lock(core_->mu);
    core_->stopping = true;
    timers.swap(core_->timers);
    delayed.swap(core_->delayed);
    thread = std::move(core_->thread);
  }
  core_->cv.NotifyAll();
  for (auto& [id, timer] : timers) timer->Stop();
  delayed.clear();
  JoinOrDetach(thread);
}

void Sequence::Post(std::function<void()> fn) {
  Core::Enqueue(core_, Task{std::move(fn), {}, false});
}

void Sequence::Post(std::weak_ptr<const void> token, std::function<void()> fn) {
  Core::Enqueue(core_, Task{std::move(fn), std::move(token), true});
}

std::shared_ptr<Timer> Sequence::PostDelayed(Duration d, std::function<void()> fn) {
  return Delay(d, Task{std::move(fn), {}, false});
}

std::shared_ptr<Timer> Sequence::PostDelayed(Duration d, std::weak_ptr<const void> token,
                                             std::function<void()> fn) {
  return Delay(d, Task{std::move(fn), std::move(token), true});
}

std::shared_ptr<Timer> Sequence::Delay(Duration d, Task task) {
  if (&clock_ == &RealClock()) {
    // The sequence's thread waits for the task itself: one wake-up when it falls due, no
    // timer thread between.
    const SteadyTime now = std::chrono::steady_clock::now();
    const SteadyTime due =
        d <= Duration::zero()
            ? now
            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    const std::optional<Core::DueKey> key = Core::EnqueueDelayed(core_, due, std::move(task));
    if (!key) return std::make_shared<NoTimer>();
    return std::make_shared<OwnDelayedTask<Core>>(core_, *key);
  }
  // Another clock (a test's) decides when the task falls due: it is one of its timers.
  std::uint64_t id;
  {
    MutexLock lock(core_->mu);
    if (core_->stopping) return std::make_shared<NoTimer>();
    id = core_->next_timer++;
  }
  std::weak_ptr<Core> weak = core_;
  auto timer = clock_.AfterFunc(d, [weak, id, task = std::move(task)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    {
      MutexLock lock(core->mu);
      if (core->timers.erase(id) == 0) core->fired_early.insert(id);
    }
    Core::Enqueue(core, std::move(task));
  });
  bool keep;
  {
    MutexLock lock(core_->mu);
    keep = core_->fired_early.erase(id) == 0 && !core_->stopping;
    if (keep) core_->timers.emplace(id, timer);
  }
  if (!keep) timer->Stop();  // fired already (nothing to stop) or the sequence is ending
  return std::make_shared<DelayedTask<Core>>(std::move(timer), weak, id);
}

void Sequence::Sync(const std::function<void()>& fn) {
  if (IsCurrent()) {
    fn();
    return;
  }
  auto done = std::make_shared<OneShotEvent>();
  auto task = [&fn, done] {
    struct SetOnExit {  // a throw (see UncaughtTaskHook) releases the caller too
      OneShotEvent& event;
      ~SetOnExit() { event.Set(); }
    } set{*done};
    fn();
  };
  if (Core::Enqueue(core_, Task{std::move(task), {}, false})) done->Wait();
}

bool Sequence::IsCurrent() const { return current_sequence == core_.get(); }

std::size_t PendingSequenceTasks() { return Tasks().count.load(std::memory_order_acquire); }

bool WaitForIdleSequences(Duration bound) {
  Pending& p = Tasks();
  MutexLock lock(p.mu);
  return p.idle.WaitFor(p.mu, bound, [&] { return p.count.load(std::memory_order_acquire) == 0; });
}

}  // namespace korvalune::base
