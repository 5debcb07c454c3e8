/*
 * Forwards the calls of continuous dictation to the one voice recording it was given, keeping no
 * state of its own. Starts are fixed to dictation mode.
 */
#include "core/app/continuous_dictation_adapter.h"

namespace korvalune::core {

bool ContinuousDictationAdapter::ContinuousDictationSessionActive(std::uint64_t session) {
  return recording_.ContinuousDictationSessionActive(session);
}

RecordingActivity ContinuousDictationAdapter::Activity() {
  auto [recording, stop_in_flight] = recording_.RecordingAndStopInFlight();
  return RecordingActivity{recording, stop_in_flight};
}

bool ContinuousDictationAdapter::StartDictation(const RecordingTiming& timing) {
  return recording_.StartVoiceRecordingWithTiming(VoiceRecordingMode::kDictation, timing);
}

void ContinuousDictationAdapter::StopRecording() { recording_.StopVoiceRecordingAt({}); }

// Passes the session on so that the stop is tied to it, whereas StopRecording names none and
// addresses whatever is being recorded.
void ContinuousDictationAdapter::StopSession(std::uint64_t session) {
  recording_.StopVoiceRecordingAt({}, session);
}

bool ContinuousDictationAdapter::CancelSession(std::uint64_t session) {
  return recording_.CancelContinuousDictationSession(session);
}

}  // namespace korvalune::core
