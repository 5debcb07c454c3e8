#include "core/dictation/handoff_watch.h"

namespace korvalune::core {

void DictationHandoffWatch::NoteBaseline(std::uint64_t epoch, std::uint64_t superseded) {
  baseline_ = epoch;
  supersede_baseline_ = superseded;
  baseline_set_ = true;
}

bool DictationHandoffWatch::BeginAtFirstWrite(bool inserted, std::uint64_t epoch,
                                              std::uint64_t superseded) {
  if (!inserted || watch_started_) return false;
  watch_started_ = true;
  if (!baseline_set_) NoteBaseline(epoch, superseded);
  return true;
}

bool DictationHandoffWatch::BeginBeforeFirstWrite(std::uint64_t epoch, std::uint64_t superseded) {
  if (watch_started_) return false;
  watch_started_ = true;
  if (!baseline_set_) NoteBaseline(epoch, superseded);
  return true;
}

bool DictationHandoffWatch::NoteRelease(std::uint64_t epoch, std::uint64_t superseded,
                                        base::Clock& clock, base::Duration after_release) {
  if (!baseline_set_) {
    NoteBaseline(epoch, superseded);
  } else if (epoch != baseline_) {
    handed_off_held_ = true;
  }
  const bool start = !watch_started_;
  watch_started_ = true;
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
