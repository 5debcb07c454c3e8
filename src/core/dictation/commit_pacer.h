// The commit pacer of a dictation: types committed text into a keyboard-event target in small
// steps spread over a short budget, so that text arrives at the speed of speech instead of in
// whole windows. A paced commit sets a target text and a deadline; one worker moves the written
// text towards the target through the session's write entry. A new target retargets the
// running worker; a flush types the rest at once.
//
// Threads: Enqueue, Flush, Target and ClearTarget are called by the session's run worker and
// its release path; the pacer's own worker calls the Writer. The pacer never calls the Writer
// while holding its own lock, so the Writer may take the session's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/blocking_pool.h"

namespace korvalune::core {

class DictationCommitPacer {
 public:
  // The session's side.
  class Writer {
   public:
    virtual ~Writer() = default;
    // The text written into the target so far.
    virtual std::string WrittenText() = 0;
    // A write failed elsewhere: nothing more is typed.
    virtual bool InputFailed() = 0;
    // Makes the target show `text` (typed without boundary appends, as window 0).
    virtual base::Error WriteCommitText(std::string_view text) = 0;
    // Returns once no write is in progress.
    virtual void AwaitWriteIdle() = 0;
  };

  static constexpr base::Duration kFlushWait = std::chrono::seconds(3);

  // ctx is the session's: its end stops the worker.
  DictationCommitPacer(std::uint64_t session, Writer& writer, const base::Context& ctx,
                       base::Clock& clock = base::RealClock());
  ~DictationCommitPacer();  // stops and joins the worker
  DictationCommitPacer(const DictationCommitPacer&) = delete;
  DictationCommitPacer& operator=(const DictationCommitPacer&) = delete;

  // The time one paced commit may take; 0 or less means the default of 1.2 s.
  void SetBudget(base::Duration budget);
  // Types towards target by now + budget; starts or wakes the worker.
  void Enqueue(std::string target);
  // Makes a running worker type the rest at once and waits for it to end, at most 3 s (then
  // the written text becomes the target and the write in progress is waited for).
  void Flush();
  // The text the pacer types towards; empty when no paced commit is pending.
  std::string Target() const;
  // An unpaced write replaced what the pacer was typing towards.
  void ClearTarget();
  bool Running() const;

 private:
  struct State;
  void Loop(std::uint64_t generation);
  // Waits for the flag or the end of ctx, with a timer on the clock after d; false when ctx
  // ended.
  bool WaitTimerOrWake(base::Duration d);

  const std::uint64_t session_;
  Writer& writer_;
  base::Clock& clock_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  const std::shared_ptr<State> state_;
  base::BlockingPool workers_;  // last: joined first
};

}  // namespace korvalune::core
