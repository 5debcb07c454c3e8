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
  std::uint64_t generation KORVALUNE_GUARDED_BY(mu) = 0;  // one per worker started
  std::uint64_t timer_seq KORVALUNE_GUARDED_BY(mu) = 0;
  std::uint64_t timer_fired KORVALUNE_GUARDED_BY(mu) = 0;  // the last timer that fired
};

DictationCommitPacer::DictationCommitPacer(std::uint64_t session, Writer& writer,
                                           const base::Context& ctx, base::Clock& clock)
    : session_(session),
      writer_(writer),
      clock_(clock),
      ctx_(base::WithCancel(ctx)),
      state_(std::make_shared<State>()) {}

DictationCommitPacer::~DictationCommitPacer() {
  ctx_.second();
  workers_.Join();
}

void DictationCommitPacer::SetBudget(base::Duration budget) {
  base::MutexLock lock(state_->mu);
  state_->budget = budget;
}

void DictationCommitPacer::Enqueue(std::string target) {
  std::uint64_t start = 0;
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
      start = ++state_->generation;
    } else {
      state_->wake = true;
    }
  }
  state_->cv.NotifyAll();
  if (start != 0) {
    workers_.Post(
        [this, start] { log::RunGuarded("语音输入节拍器", [this, start] { Loop(start); }); });
  }
}

bool DictationCommitPacer::WaitTimerOrWake(base::Duration d) {
  std::uint64_t seq = 0;
  {
    base::MutexLock lock(state_->mu);
    seq = ++state_->timer_seq;
  }
  const std::shared_ptr<base::Timer> timer = clock_.AfterFunc(d, [state = state_, seq] {
    {
      base::MutexLock lock(state->mu);
      state->timer_fired = seq;
    }
    state->cv.NotifyAll();
  });
  bool ok = false;
  {
    base::ContextWait wait(ctx_.first, state_->mu, state_->cv);
    base::MutexLock lock(state_->mu);
    ok = wait.Until(state_->mu, [&]() KORVALUNE_REQUIRES(state_->mu) {
      return state_->wake || state_->timer_fired == seq;
    });
  }
  timer->Stop();
  return ok;
}

void DictationCommitPacer::Loop(std::uint64_t generation) {
  const auto end = [&](const std::string* written) {
    {
      base::MutexLock lock(state_->mu);
      if (written != nullptr) state_->target = *written;
      if (state_->generation == generation) state_->running = false;
    }
    state_->cv.NotifyAll();
  };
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
      end(&now_written);
      return;
    }
    if (step.wait <= base::Duration{0}) continue;
    if (!WaitTimerOrWake(step.wait)) {
      end(nullptr);
      return;
    }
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
  // The worker is stuck in a write: it stops at its next round, and the caller's next write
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
