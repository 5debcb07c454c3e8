#include "base/blocking_repeating_task.h"

#include <string>
#include <utility>

#include "base/mutex.h"

namespace korvalune::base {

namespace {

// The task whose run the calling thread carries out (null outside a run).
thread_local const void* tls_running_task = nullptr;

}  // namespace

struct BlockingRepeatingTask::State {
  State(Sequence& s, BlockingPool* p, Run r, std::string n)
      : sequence(s), pool(p), run(std::move(r)), name(std::move(n)) {}

  Sequence& sequence;
  BlockingPool* const pool;  // null: the runs are tasks of the sequence
  const Run run;  // called on the pool (or the sequence) only, one run at a time
  const std::string name;

  mutable Mutex mu;
  CondVar run_ended;
  bool stopped KORVALUNE_GUARDED_BY(mu) = false;
  bool running KORVALUNE_GUARDED_BY(mu) = false;
  std::shared_ptr<Timer> next KORVALUNE_GUARDED_BY(mu);

  // Arms the next run after d (at once for zero or less); nothing once stopped.
  static void Arm(const std::shared_ptr<State>& s, Duration d) {
    {
      MutexLock lock(s->mu);
      if (s->stopped) return;
    }
    std::weak_ptr<State> weak = s;
    auto fire = [weak] {
      if (auto state = weak.lock()) Fire(state);
    };
    if (d <= Duration::zero()) {  // at once: no timer, not even a fake clock's
      s->sequence.Post(std::move(fire));
      return;
    }
    auto timer = s->sequence.PostDelayed(d, std::move(fire));
    bool stopped;
    {
      MutexLock lock(s->mu);
      stopped = s->stopped;
      if (!stopped) s->next = timer;
    }
    if (stopped) timer->Stop();  // a stop came while this one was being armed
  }

  // On the sequence: hands the run to the pool, or runs it here without one.
  static void Fire(const std::shared_ptr<State>& s) {
    {
      MutexLock lock(s->mu);
      if (s->stopped) return;
      s->next.reset();
      s->running = true;
    }
    if (s->pool == nullptr) {
      RunOnce(s);
      return;
    }
    s->pool->Post([s] { RunOnce(s); }, s->name);
  }

  // On the pool (or the sequence): the run, then its answer back to the sequence. The answer
  // is posted before the run counts as ended, and only while the task is not stopped: once Stop
  // has returned (or a run stopped its own task), nothing touches the sequence, which its owner
  // may then destroy. Without a pool the answer is the sequence's next task on the same thread.
  static void RunOnce(const std::shared_ptr<State>& s) {
    struct EndRun {  // marks the run ended (and the task too, unless armed on), a throw included
      const std::shared_ptr<State>& s;
      std::optional<Duration> next;
      ~EndRun() {
        tls_running_task = nullptr;
        MutexLock lock(s->mu);
        s->running = false;
        if (!next) {
          s->stopped = true;
        } else if (!s->stopped) {
          s->sequence.Post([s = s, d = *next] { Arm(s, d); });
        }
        s->run_ended.NotifyAll();
      }
    };
    EndRun end{s, std::nullopt};
    tls_running_task = s.get();
    end.next = s->run();
  }

  void RequestStop() {
    std::shared_ptr<Timer> timer;
    {
      MutexLock lock(mu);
      stopped = true;
      timer = std::move(next);
    }
    if (timer) timer->Stop();
  }

  void Stop() {
    RequestStop();
    if (tls_running_task == this) return;
    MutexLock lock(mu);
    run_ended.Wait(mu, [&]() KORVALUNE_REQUIRES(mu) { return !running; });
  }
};

void BlockingRepeatingTask::Start(Sequence& sequence, BlockingPool& pool, Duration first, Run run,
                                  std::string name) {
  Stop();
  state_ = std::make_shared<State>(sequence, &pool, std::move(run), std::move(name));
  State::Arm(state_, first);
}

void BlockingRepeatingTask::Start(Sequence& sequence, Duration first, Run run) {
  Stop();
  state_ = std::make_shared<State>(sequence, nullptr, std::move(run), std::string());
  State::Arm(state_, first);
}

void BlockingRepeatingTask::RequestStop() {
  if (state_) state_->RequestStop();
}

void BlockingRepeatingTask::Stop() {
  if (state_) state_->Stop();
}

bool BlockingRepeatingTask::Running() const {
  if (!state_) return false;
  MutexLock lock(state_->mu);
  return !state_->stopped;
}

}  // namespace korvalune::base
