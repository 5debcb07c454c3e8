#include "core/dictation/commit_pacer.h"

#include "base/mutex.h"
#include "base/sync.h"
#include "base/text.h"
#include "core/dictation/stream_timing.h"
#include "log/crash_guard.h"
#include "log/vlog.h"

namespace korvalune::core {

// Shared with the clock's timer callbacks, which may run after the pacer is gone.
struct DictationCommitPacer::State {
  base::Mutex mu;
  base::CondVar cv;
  std::string target KORVALUNE_GUARDED_BY(mu);
  base::SteadyTime deadline KORVALUNE_GUARDED_BY(mu){};
  base::Duration budget KORVALUNE_GUARDED_BY(mu){0};
  bool running KORVALUNE_GUARDED_BY(mu) = false;
  bool flush KORVALUNE_GUARDED_BY(mu) = false;
  bool wake KORVALUNE_GUARDED_BY(mu) = false;
  std::uint64_t generation KORVALUNE_GUARDED_BY(mu) = 0;  // one per run of steps started
  // The typing's turn: only the step posted for the current turn runs; a wake or the session's
  // end during a wait moves it on, so the step of the wait's timer finds itself superseded.
  std::uint64_t turn KORVALUNE_GUARDED_BY(mu) = 0;
  bool waiting KORVALUNE_GUARDED_BY(mu) = false;  // between two steps, on the timer
  std::shared_ptr<base::Timer> step_timer KORVALUNE_GUARDED_BY(mu);
  std::uint64_t timer_seq KORVALUNE_GUARDED_BY(mu) = 0;    // Flush's bound
  std::uint64_t timer_fired KORVALUNE_GUARDED_BY(mu) = 0;  // the last bound that fired
};

DictationCommitPacer::DictationCommitPacer(std::uint64_t session, Writer& writer,
                                           const base::Context& ctx, base::Clock& clock)
    : session_(session),
      writer_(writer),
      clock_(clock),
      ctx_(base::WithCancel(ctx)),
      state_(std::make_shared<State>()),
      sequence_("dictation-pacer", clock) {
  end_watch_ = ctx_.first.OnDone([this] { Interrupt(); });
}

DictationCommitPacer::~DictationCommitPacer() {
  ctx_.second();  // a wait in progress ends; the sequence runs that step as it goes
}

void DictationCommitPacer::SetBudget(base::Duration budget) {
  base::MutexLock lock(state_->mu);
  state_->budget = budget;
}

void DictationCommitPacer::Enqueue(std::string target) {
  bool start = false;
  {
    base::MutexLock lock(state_->mu);
    state_->target = std::move(target);
    const base::Duration budget =
        state_->budget > base::Duration{0} ? state_->budget : kDictationPaceDefaultBudget;
    state_->deadline = clock_.Now() + budget;
    if (!state_->running) {
      state_->running = true;
      state_->flush = false;
      state_->wake = false;
      ++state_->generation;
      start = true;
    } else {
      state_->wake = true;
    }
  }
  state_->cv.NotifyAll();
  if (start) {
    std::uint64_t turn = 0;
    std::uint64_t generation = 0;
    {
      base::MutexLock lock(state_->mu);
      turn = ++state_->turn;
      generation = state_->generation;
    }
    PostStep(turn, generation, true);
  } else {
    Interrupt();
  }
}

void DictationCommitPacer::Interrupt() {
  std::shared_ptr<base::Timer> timer;
  std::uint64_t turn = 0;
  std::uint64_t generation = 0;
  {
    base::MutexLock lock(state_->mu);
    if (!state_->waiting) return;  // a step is typing: it looks at the wake and the end itself
    state_->waiting = false;
    turn = ++state_->turn;
    generation = state_->generation;
    timer = std::move(state_->step_timer);
  }
  if (timer) timer->Stop();
  PostStep(turn, generation, false);
}

void DictationCommitPacer::PostStep(std::uint64_t turn, std::uint64_t generation, bool due) {
  sequence_.Post([this, turn, generation, due] {
    log::RunGuarded("语音输入节拍器", [&] { Step(turn, generation, due); });
  });
}

void DictationCommitPacer::End(std::uint64_t generation, const std::string* written) {
  {
    base::MutexLock lock(state_->mu);
    if (written != nullptr) state_->target = *written;
    if (state_->generation == generation) state_->running = false;
  }
  state_->cv.NotifyAll();
}

void DictationCommitPacer::Step(std::uint64_t turn, std::uint64_t generation, bool due) {
  {
    base::MutexLock lock(state_->mu);
    if (turn != state_->turn) return;  // superseded by a wake or the end during the wait
    state_->waiting = false;
    state_->step_timer.reset();
    // The first step and the timer's go on typing; after an interrupted wait, a wake goes on
    // and the session's end stops it.
    const bool go_on = due || state_->wake || !ctx_.first.Done();
    if (!go_on) {
      if (state_->generation == generation) state_->running = false;
      state_->cv.NotifyAll();
      return;
    }
  }
  while (true) {
    // The writer's state first, outside our lock: the writer has locks of its own.
    const std::string written = writer_.WrittenText();
    const bool failed = writer_.InputFailed();
    std::string next;
    DictationPaceStep step;
    {
      base::MutexLock lock(state_->mu);
      if (failed || written.size() >= state_->target.size() ||
          !state_->target.starts_with(written)) {
        // Reached, or a correction the pacer cannot type: the next direct commit handles it.
        if (state_->generation == generation) state_->running = false;
        state_->cv.NotifyAll();
        return;
      }
      const auto have = static_cast<std::int64_t>(base::RuneCount(written));
      const auto want = static_cast<std::int64_t>(base::RuneCount(state_->target));
      step = DictationPaceStepFor(want - have, state_->deadline - clock_.Now(), state_->flush);
      next = std::string(
          base::TruncateRunes(state_->target, static_cast<std::size_t>(have + step.runes)));
      state_->wake = false;
    }
    if (base::Error err = writer_.WriteCommitText(next)) {
      log::Debug("语音输入节拍器写入失败", "session", session_, "err", err);
      const std::string now_written = writer_.WrittenText();
      End(generation, &now_written);
      return;
    }
    if (step.wait <= base::Duration{0}) continue;
    // The wait for the next step: a wake that came while typing goes on at once; the session's
    // end stops here; else the timer (or a later wake or end) posts the next step.
    base::MutexLock lock(state_->mu);
    if (state_->wake) continue;
    if (ctx_.first.Done()) {
      if (state_->generation == generation) state_->running = false;
      state_->cv.NotifyAll();
      return;
    }
    state_->waiting = true;
    const std::uint64_t next_turn = ++state_->turn;
    state_->step_timer = sequence_.PostDelayed(step.wait, [this, next_turn, generation] {
      log::RunGuarded("语音输入节拍器", [&] { Step(next_turn, generation, true); });
    });
    return;
  }
}

void DictationCommitPacer::Flush() {
  std::uint64_t generation = 0;
  {
    base::MutexLock lock(state_->mu);
    if (!state_->running) return;
    state_->flush = true;
    state_->wake = true;
    generation = state_->generation;
  }
  state_->cv.NotifyAll();
  Interrupt();

  std::uint64_t seq = 0;
  {
    base::MutexLock lock(state_->mu);
    seq = ++state_->timer_seq;
  }
  const std::shared_ptr<base::Timer> timer = clock_.AfterFunc(kFlushWait, [state = state_, seq] {
    {
      base::MutexLock lock(state->mu);
      state->timer_fired = seq;
    }
    state->cv.NotifyAll();
  });
  bool ended = false;
  {
    base::MutexLock lock(state_->mu);
    state_->cv.Wait(state_->mu, [&]() KORVALUNE_REQUIRES(state_->mu) {
      return !state_->running || state_->generation != generation || state_->timer_fired == seq;
    });
    ended = !state_->running || state_->generation != generation;
  }
  timer->Stop();
  if (ended) return;
  // The typing is stuck in a write: it stops at its next step, and the caller's next write
  // starts from what is written.
  const std::string written = writer_.WrittenText();
  {
    base::MutexLock lock(state_->mu);
    state_->target = written;
  }
  writer_.AwaitWriteIdle();
  log::Warn("语音输入节拍器收尾补写超时", "session", session_);
}

std::string DictationCommitPacer::Target() const {
  base::MutexLock lock(state_->mu);
  return state_->target;
}

void DictationCommitPacer::ClearTarget() {
  base::MutexLock lock(state_->mu);
  state_->target.clear();
}

bool DictationCommitPacer::Running() const {
  base::MutexLock lock(state_->mu);
  return state_->running;
}

}  // namespace korvalune::core
