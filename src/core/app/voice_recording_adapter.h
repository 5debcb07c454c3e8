// The voice recording session's collaborators as the App provides them: its settings and
// texts, the cards (the App's card service, else the card layer), the start checks, the
// device session's capture and the speech client, continuous dictation,
// the translations and the agent runtime with the spoken local commands. Every method
// forwards to the App's part at the time of the call, so the adapter may be made before the
// parts it reaches (the session is built before continuous dictation).
#pragma once

#include "core/shared/card_service.h"
#include "core/voice/recording_collaborators.h"

namespace korvalune::core {

class App;

class VoiceRecordingAdapter final : public RecordingSettings,
                                    public RecordingStartChecks,
                                    public RecordingAudioSource,
                                    public ContinuousDictationWatch,
                                    public TranslationRoute,
                                    public AgentRoute {
 public:
  VoiceRecordingAdapter(App& app, CardService& cards) : app_(app), cards_(cards) {}

  // All of them with the dictation output given, for the session's constructor.
  VoiceRecordingCollaborators All(DictationOutput& dictation);

  // RecordingSettings
  product::CopySet Copy() override;
  std::string Redact(std::string_view text) override;
  bool TranscriptionPreview() override;
  std::string VoiceKeyLabel() override;

  // RecordingStartChecks
  bool IsConnected() override;
  void ReportDisconnected() override;
  bool BluetoothVoicePermissionReady() override;
  bool TextInputPermissionReady() override;
  void ClearAccessibilityIssue() override;
  void OpenAccessibilityGuide() override;
  bool CloudDeviceIDReady(std::string_view source, VoiceRecordingMode mode) override;

  // RecordingAudioSource
  std::shared_ptr<device::PCMVoiceCaptureDevice> CaptureDevice() override;
  void CancelCapture(const std::shared_ptr<device::PCMVoiceCaptureDevice>& capture) override;
  std::shared_ptr<stt::STT> SpeechClient() override;
  std::string STTUnavailableMessage() override;
  void CloudDeviceIDMissing(std::string_view owner, bool update_active) override;

  // ContinuousDictationWatch
  void StartExitWatchers(std::uint64_t session, VoiceRecordingMode mode, bool with_pcm_device,
                         std::shared_ptr<std::atomic<std::int64_t>> last_chunk) override;

  // TranslationRoute
  VoiceTranslationDeliveryContext BeginDelivery() override;
  std::string NewActionID(std::string_view source) override;
  void Run(MavlinTranslationRequest req) override;

  // AgentRoute
  std::optional<TextTarget> CaptureCommandTarget() override;
  bool TryLocalCommand(std::string_view text, const std::optional<TextTarget>& target,
                       const text::WriteGate& gate) override;
  void SendToAgent(std::string_view text) override;
  bool ShowThinkingCard(std::string_view owner) override;
  void ClearThinkingCard() override;
  std::string DefaultAgent() override;

 private:
  App& app_;
  CardService& cards_;
};

}  // namespace korvalune::core
