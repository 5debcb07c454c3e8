/*
 * Translates the control calls of continuous dictation into calls on a voice recording and adds no
 * state. Starts use dictation mode.
 */
#include "core/app/continuous_recording_adapter.h"

namespace korvalune::core {

bool ContinuousRecordingAdapter::ContinuousDictationSessionActive(std::uint64_t session) {
  return recording_.ContinuousDictationSessionActive(session);
}

// Both flags come from one call, so they are a pair read together and not two separate queries.
RecordingActivity ContinuousRecordingAdapter::Activity() {
  auto [recording, stop_in_flight] = recording_.RecordingAndStopInFlight();
  return RecordingActivity{recording, stop_in_flight};
}

bool ContinuousRecordingAdapter::StartDictation(const RecordingTiming& timing) {
  return recording_.StartVoiceRecordingWithTiming(VoiceRecordingMode::kDictation, timing);
}

void ContinuousRecordingAdapter::StopRecording() { recording_.StopVoiceRecordingAt({}); }

void ContinuousRecordingAdapter::StopSession(std::uint64_t session) {
  recording_.StopVoiceRecordingAt({}, session);
}

bool ContinuousRecordingAdapter::CancelSession(std::uint64_t session) {
  return recording_.CancelContinuousDictationSession(session);
}

}  // namespace korvalune::core
