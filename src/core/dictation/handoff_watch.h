// The hand-off side of a dictation stream session: the hand-off counter's values noted at the
// first write (or at release when nothing was written), whether the counter moved while the
// key was held, and the watch of the user's own input that the host runs for this dictation
// (begun at the first write or at release, bounded to 15 s after release).
//
// A plain value without a lock of its own: the session keeps it under its state lock and
// calls it only while holding that lock. The counters are read from the host before the lock
// is taken; the watch is started by the host outside it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace korvalune::core {

class DictationHandoffWatch {
 public:
  // At a write that typed something: notes the baseline unless one is noted and starts the
  // watch once; true when the watch is to start now.
  bool BeginAtFirstWrite(bool inserted, std::uint64_t epoch, std::uint64_t superseded);
  // Just before the first write: notes the baseline unless one is noted and starts the watch
  // once (it counts only the input after this program's first key); true when it is to start
  // now.
  bool BeginBeforeFirstWrite(std::uint64_t epoch, std::uint64_t superseded);
  // At release: notes the baseline unless one is noted (a counter moved since then means the
  // text was handed off while the key was held). A watch already running is bounded to
  // `after_release` on the clock; true when the watch is to start now.
  bool NoteRelease(std::uint64_t epoch, std::uint64_t superseded, base::Clock& clock,
                   base::Duration after_release);
  // The cancel of the running watch (which ends with it).
  void set_watch_cancel(base::CancelFunc cancel) { watch_cancel_ = std::move(cancel); }
  // Stops the bound of the watch (the session is going away).
  void StopWatchBound();

  // The counter moved since the baseline: the dictation is handed off.
  bool HandedOff(std::uint64_t epoch) const { return baseline_set_ && epoch != baseline_; }
  // Handed off while the key was held.
  bool handed_off_held() const { return handed_off_held_; }
  // A new recording superseded this dictation since the baseline.
  bool Superseded(std::uint64_t supersede_epoch) const {
    return baseline_set_ && supersede_epoch != supersede_baseline_;
  }

 private:
  void NoteBaseline(std::uint64_t epoch, std::uint64_t superseded);

  std::uint64_t baseline_ = 0;
  std::uint64_t supersede_baseline_ = 0;
  bool baseline_set_ = false;
  // Handed off before the release (the user's own key press into the target, say).
  bool handed_off_held_ = false;
  bool watch_started_ = false;
  base::CancelFunc watch_cancel_;
  std::shared_ptr<base::Timer> watch_end_;
};

}  // namespace korvalune::core
