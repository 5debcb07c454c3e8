// The voice recording session as continuous dictation drives it (ContinuousRecordingControl
// over VoiceRecording).
#pragma once

#include <cstdint>

#include "core/voice/continuous_dictation.h"
#include "core/voice/voice_recording.h"

namespace korvalune::core {

class ContinuousDictationAdapter final : public ContinuousRecordingControl {
 public:
  // recording outlives the continuous dictation that uses this adapter.
  explicit ContinuousDictationAdapter(VoiceRecording& recording) : recording_(recording) {}

  bool ContinuousDictationSessionActive(std::uint64_t session) override;
  RecordingActivity Activity() override;
  bool StartDictation(const RecordingTiming& timing) override;
  void StopRecording() override;
  void StopSession(std::uint64_t session) override;
  bool CancelSession(std::uint64_t session) override;

 private:
  VoiceRecording& recording_;
};

}  // namespace korvalune::core
