/*
 * Repeats a function on a sequence by chaining one-shot timers: Arm posts a delayed call to Run,
 * and Run arms the next as it leaves. Both work on a shared State, which a run in progress keeps
 * alive even if its owner goes away. Once set, stopped is never cleared; starting again builds a
 * new State.
 */
#include "base/repeating_task.h"

#include "base/mutex.h"

namespace korvalune::base {

struct RepeatingTask::State {
  State(Sequence& s, Duration i, std::weak_ptr<const void> t, bool has_t, std::function<void()> f)
      : sequence(s), interval(i), token(std::move(t)), has_token(has_t), fn(std::move(f)) {}

  Sequence& sequence;
  const Duration interval;
  const std::weak_ptr<const void> token;
  // A default-constructed weak_ptr also reports expired, so without this flag a task started with
  // no token would end at its first run.
  const bool has_token;
  const std::function<void()> fn;  // called on the sequence only

  mutable Mutex mu;
  bool stopped KORVALUNE_GUARDED_BY(mu) = false;
  std::shared_ptr<Timer> next KORVALUNE_GUARDED_BY(mu);

  bool TokenGone() const { return has_token && token.expired(); }

  // Arms the next run; nothing once stopped.
  static void Arm(const std::shared_ptr<State>& s) {
    {
      MutexLock lock(s->mu);
      if (s->stopped) return;
    }
    std::weak_ptr<State> weak = s;
    auto timer = s->sequence.PostDelayed(s->interval, [weak] {
      if (auto state = weak.lock()) Run(state);
    });
    bool stopped;
    {
      // Stop may have run since the first check, when next did not yet hold this timer, so stopped
      // is read again under the lock that stores it.
      MutexLock lock(s->mu);
      stopped = s->stopped;
      if (!stopped) s->next = timer;
    }
    if (stopped) timer->Stop();  // Stop came while this one was being armed
  }

  static void Run(const std::shared_ptr<State>& s) {
    {
      MutexLock lock(s->mu);
      if (s->stopped) return;
      if (s->TokenGone()) {
        s->stopped = true;
        s->next.reset();
        return;
      }
    }
    struct ArmOnExit {  // a run that throws arms the next one too
      const std::shared_ptr<State>& s;
      ~ArmOnExit() { Arm(s); }
    } arm{s};
    // Called with mu released, so fn may call Stop; Arm then sees stopped and posts nothing.
    s->fn();
  }

  void Stop() {
    std::shared_ptr<Timer> timer;
    {
      MutexLock lock(mu);
      stopped = true;
      timer = std::move(next);
    }
    if (timer) timer->Stop();
  }
};

void RepeatingTask::Start(Sequence& sequence, Duration interval, std::function<void()> fn) {
  Stop();
  state_ = std::make_shared<State>(sequence, interval, std::weak_ptr<const void>(), false,
                                   std::move(fn));
  State::Arm(state_);
}

void RepeatingTask::Start(Sequence& sequence, Duration interval, std::weak_ptr<const void> token,
                          std::function<void()> fn) {
  Stop();
  state_ = std::make_shared<State>(sequence, interval, std::move(token), true, std::move(fn));
  State::Arm(state_);
}

void RepeatingTask::Stop() {
  if (state_) state_->Stop();
}

bool RepeatingTask::Running() const {
  if (!state_) return false;
  MutexLock lock(state_->mu);
  return !state_->stopped;
}

}  // namespace korvalune::base
