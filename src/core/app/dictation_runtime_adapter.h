// What the dictation runtime uses of the App besides the write lease, the cards, the texts and
// the permission registry: the speech client, the hand-off of the dictation target, and the
// Accessibility guide with the release of the recording before it opens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/voice/dictation_runtime.h"
#include "core/voice/voice_recording.h"

namespace korvalune::core {

class App;

class DictationRuntimeAdapter final : public SpeechClientSource,
                                      public DictationHandoffSignals,
                                      public AccessibilityGuideHost {
 public:
  // app outlives the adapter. recording is the App's recording member, read at each release:
  // it is built after the dictation runtime and taken down before it, and nothing is released
  // while it is absent.
  DictationRuntimeAdapter(App& app, const std::unique_ptr<VoiceRecording>& recording)
      : app_(app), recording_(recording) {}

  std::shared_ptr<stt::STT> SpeechClient() const override;

  std::uint64_t HandoffEpoch() const override;
  std::uint64_t SupersedeEpoch() const override;
  void StartUserInputWatch(std::uint64_t session, const TextTarget& target,
                           const base::Context& ctx, base::Duration timeout,
                           bool after_own_input) override;

  std::function<void()> TextInputGuide() const override;
  void ReleaseRecordingForPermission(std::string_view source) override;

 private:
  App& app_;
  const std::unique_ptr<VoiceRecording>& recording_;
};

}  // namespace korvalune::core
