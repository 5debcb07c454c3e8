// The commit pacer of a dictation: types committed text into a keyboard-event target in small
// steps spread over a short budget, so that text arrives at the speed of speech instead of in
// whole windows. A paced commit sets a target text and a deadline; steps on the pacer's own
// sequence move the written text towards the target through the session's write entry. A new
// target retargets the running typing; a flush types the rest at once.
//
// Threads: Enqueue, Flush, Target and ClearTarget are called by the session's run and its
// release path; the pacer's own sequence calls the Writer (its writes block that sequence
// only). The pacer never calls the Writer while holding its own lock, so the Writer may take
// the session's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sequence.h"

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

  // ctx is the session's: its end stops the typing.
  DictationCommitPacer(std::uint64_t session, Writer& writer, const base::Context& ctx,
                       base::Clock& clock = base::RealClock());
  ~DictationCommitPacer();  // stops the typing after the write in progress
  DictationCommitPacer(const DictationCommitPacer&) = delete;
  DictationCommitPacer& operator=(const DictationCommitPacer&) = delete;

  // The time one paced commit may take; 0 or less means the default of 1.2 s.
  void SetBudget(base::Duration budget);
  // Types towards target by now + budget; starts or wakes the typing.
  void Enqueue(std::string target);
  // Makes the running typing type the rest at once and waits for it to end, at most 3 s (then
  // the written text becomes the target and the write in progress is waited for).
  void Flush();
  // The text the pacer types towards; empty when no paced commit is pending.
  std::string Target() const;
  // An unpaced write replaced what the pacer was typing towards.
  void ClearTarget();
  bool Running() const;

 private:
  struct State;
  // The typing, as steps on sequence_: one step types towards the target until it must wait,
  // then arms the next on the clock. `due`: the first step and the timer's; a step posted by
  // Interrupt goes on only after a wake (else the session's end stops the typing).
  void PostStep(std::uint64_t turn, std::uint64_t generation, bool due);
  void Step(std::uint64_t turn, std::uint64_t generation, bool due);
  // Ends a wait in progress at once (a wake, a flush or the session's end).
  void Interrupt();
  void End(std::uint64_t generation, const std::string* written);

  const std::uint64_t session_;
  Writer& writer_;
  base::Clock& clock_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  const std::shared_ptr<State> state_;
  // The typing; after what its steps use, so a step queued at the end still finds it.
  base::Sequence sequence_;
  base::Context::Registration end_watch_;  // ends a wait at the session's end
};

}  // namespace korvalune::core
