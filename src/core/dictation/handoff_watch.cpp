/*
 * Keeps the baseline gate and the one-time start of the input watch: whichever of the three entry
 * points takes effect first notes the baseline and is told to start the watch, and later calls
 * return false.
 */
#include "core/dictation/handoff_watch.h"

namespace korvalune::core {

void DictationHandoffWatch::NoteBaseline(const text::WriteGate& now) {
  gate_ = now;
  baseline_set_ = true;
}

bool DictationHandoffWatch::BeginAtFirstWrite(bool inserted, const text::WriteGate& now) {
  if (!inserted || watch_started_) return false;
  watch_started_ = true;
  if (!baseline_set_) NoteBaseline(now);
  return true;
}

bool DictationHandoffWatch::BeginBeforeFirstWrite(const text::WriteGate& now) {
  if (watch_started_) return false;
  watch_started_ = true;
  if (!baseline_set_) NoteBaseline(now);
  return true;
}

bool DictationHandoffWatch::NoteRelease(const text::WriteGate& now, base::Clock& clock,
                                        base::Duration after_release) {
  if (!baseline_set_) {
    NoteBaseline(now);
  } else if (gate_.HandedOff()) {
    handed_off_held_ = true;
  }
  const bool start = !watch_started_;
  watch_started_ = true;
  // Without a stored cancel there is nothing to bound, so set_watch_cancel has to come before the
  // release for this timer to be armed.
  if (!start && watch_cancel_) {
    // The watch begun at the first write goes on for the release's bound, or until the
    // session ends.
    watch_end_ = clock.AfterFunc(after_release, watch_cancel_);
  }
  return start;
}

void DictationHandoffWatch::StopWatchBound() {
  if (watch_end_) watch_end_->Stop();
}

}  // namespace korvalune::core
