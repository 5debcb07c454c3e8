// The hand-off side of a dictation stream session: its write gate, whose baseline is noted at
// the first write (or at release when nothing was written), whether the gate refused while the
// key was held, and the watch of the user's own input that the host runs for this dictation
// (begun at the first write or at release, bounded to 15 s after release).
//
// A plain value without a lock of its own: the session keeps it under its state lock and
// calls it only while holding that lock. A gate is made by the host before the lock is taken;
// the watch is started by the host outside it.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "core/text/handoff.h"

namespace korvalune::core {

class DictationHandoffWatch {
 public:
  // `gate`: a gate of the session's making; the baseline is noted again at the first write.
  explicit DictationHandoffWatch(text::WriteGate gate) : gate_(std::move(gate)) {}

  // At a write that typed something: notes the baseline (`now`) unless one is noted and starts
  // the watch once; true when the watch is to start now.
  bool BeginAtFirstWrite(bool inserted, const text::WriteGate& now);
  // Just before the first write: notes the baseline unless one is noted and starts the watch
  // once (it counts only the input after this program's first key); true when it is to start
  // now.
  bool BeginBeforeFirstWrite(const text::WriteGate& now);
  // At release: notes the baseline unless one is noted (a gate refusing since then means the
  // text was handed off while the key was held). A watch already running is bounded to
  // `after_release` on the clock; true when the watch is to start now.
  bool NoteRelease(const text::WriteGate& now, base::Clock& clock, base::Duration after_release);
  // The cancel of the running watch (which ends with it).
  void set_watch_cancel(base::CancelFunc cancel) { watch_cancel_ = std::move(cancel); }
  // Stops the bound of the watch (the session is going away).
  void StopWatchBound();

  // The gate every write of the dictation passes.
  const text::WriteGate& gate() const { return gate_; }
  // The user or a newer recording took over since the baseline: the dictation is handed off.
  bool HandedOff() const { return baseline_set_ && gate_.HandedOff(); }
  // Handed off while the key was held.
  bool handed_off_held() const { return handed_off_held_; }
  // A new recording superseded this dictation since the baseline.
  bool Superseded() const { return baseline_set_ && gate_.Superseded(); }

 private:
  void NoteBaseline(const text::WriteGate& now);

  text::WriteGate gate_;
  bool baseline_set_ = false;
  // Handed off before the release (the user's own key press into the target, say).
  bool handed_off_held_ = false;
  bool watch_started_ = false;
  base::CancelFunc watch_cancel_;
  std::shared_ptr<base::Timer> watch_end_;
};

}  // namespace korvalune::core
