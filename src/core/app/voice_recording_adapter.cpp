/*
 * Lets a voice recording session reach the App through small interfaces, with one object playing
 * six of the eight roles that All fills in. Most calls are single forwards that look the App's
 * part up afresh. Configuration values are picked out inside a ReadConfig callback into a local,
 * and any text is built from that local afterwards. The adapter remembers nothing between calls,
 * so the target from CaptureCommandTarget is for the caller to keep and pass to TryLocalCommand.
 */
#include "core/app/voice_recording_adapter.h"

#include <utility>

#include "core/app/app.h"
#include "core/keys/key_binding.h"
#include "core/text/typing.h"

namespace korvalune::core {

VoiceRecordingCollaborators VoiceRecordingAdapter::All(DictationOutput& dictation) {
  // Only the cards and the dictation output come from elsewhere. Designated initializers must
  // follow the order in which the fields are declared, so a new collaborator goes at the matching
  // place.
  return {.settings = *this,
          .cards = cards_,
          .checks = *this,
          .audio = *this,
          .dictation = dictation,
          .continuous = *this,
          .translation = *this,
          .agent = *this};
}

// ---- Settings ----------------------------------------------------------------------------

product::CopySet VoiceRecordingAdapter::Copy() { return app_.Copy(); }

std::string VoiceRecordingAdapter::Redact(std::string_view text) { return app_.RedactText(text); }

bool VoiceRecordingAdapter::TranscriptionPreview() {
  bool preview = false;
  app_.ReadConfig([&](const config::Config& cfg) { preview = cfg.ui.show_transcription_preview; });
  return preview;
}

std::string VoiceRecordingAdapter::VoiceKeyLabel() {
  const product::CopySet copy = app_.Copy();
  // A starting value only; the callback replaces it with the button that the configuration assigns
  // to voice.
  device::Button voice = device::Button::kAI;
  app_.ReadConfig([&](const config::Config& cfg) { voice = VoiceButton(cfg.button); });
  // The label is made after ReadConfig returns, so the callback does no more than read the button
  // and calls nothing else on the App.
  return ButtonLabel(voice, copy);
}

// ---- Start checks ------------------------------------------------------------------------

bool VoiceRecordingAdapter::IsConnected() { return app_.IsConnected(); }

void VoiceRecordingAdapter::ReportDisconnected() {
  // Changes the readiness word alone and shows no card; the second argument names this check as
  // the source of the change.
  app_.Devices().UpdateTrayReadinessValueWithSource("disconnected", "require-connected-mouse");
}

bool VoiceRecordingAdapter::BluetoothVoicePermissionReady() {
  return app_.EnsureBluetoothVoicePermissionReady();
}

bool VoiceRecordingAdapter::TextInputPermissionReady() { return text::TextInputPermissionReady(); }

void VoiceRecordingAdapter::ClearAccessibilityIssue() { app_.Permissions().Clear("accessibility"); }

void VoiceRecordingAdapter::OpenAccessibilityGuide() {
  app_.Dictation().OpenAccessibilityPermissionGuide();
}

bool VoiceRecordingAdapter::CloudDeviceIDReady(std::string_view source, VoiceRecordingMode mode) {
  return app_.EnsureCloudSTTDeviceIDReady(source, mode);
}

// ---- Audio -------------------------------------------------------------------------------

std::shared_ptr<device::PCMVoiceCaptureDevice> VoiceRecordingAdapter::CaptureDevice() {
  return app_.Devices().PCMVoiceCaptureDevice();
}

void VoiceRecordingAdapter::CancelCapture(
    const std::shared_ptr<device::PCMVoiceCaptureDevice>& capture) {
  app_.Devices().CancelCapture(capture);
}

std::shared_ptr<stt::STT> VoiceRecordingAdapter::SpeechClient() { return app_.STT(); }

std::string VoiceRecordingAdapter::STTUnavailableMessage() {
  const product::CopySet copy = app_.Copy();
  std::string provider;
  app_.ReadConfig([&](const config::Config& cfg) { provider = cfg.stt.provider; });
  // The wording depends on the configured provider's name, not on the state of the speech client.
  return copy.STTUnavailableMessage(provider);
}

void VoiceRecordingAdapter::CloudDeviceIDMissing(std::string_view owner, bool update_active) {
  // The issue is recorded whatever the card does: owner and update_active reach only the card.
  app_.DeviceIssues().Record("cloudDeviceIdMissing", "stt", "鼠标语音还没准备好");
  app_.Devices().ShowCloudDeviceIDMissingCard(std::string(owner), update_active);
}

// ---- Continuous dictation ----------------------------------------------------------------

void VoiceRecordingAdapter::StartExitWatchers(
    std::uint64_t session, VoiceRecordingMode mode, bool with_pcm_device,
    std::shared_ptr<std::atomic<std::int64_t>> last_chunk) {
  // The second field is fixed to true for watchers started from here. The shared pointer gives the
  // watchers a share in the same atomic, so a value stored through another copy of it is visible
  // to them.
  app_.Continuous().StartContinuousVoiceExitWatchersLocked({session, true, mode, with_pcm_device},
                                                           std::move(last_chunk));
}

// ---- Translation -------------------------------------------------------------------------

VoiceTranslationDeliveryContext VoiceRecordingAdapter::BeginDelivery() {
  return app_.TranslationText().BeginVoiceTranslationDelivery();
}

std::string VoiceRecordingAdapter::NewActionID(std::string_view source) {
  // The App's clock is passed in, so the id is made against the same clock as the App uses.
  return NewMavlinTranslationActionID(source, app_.Clock());
}

void VoiceRecordingAdapter::Run(MavlinTranslationRequest req) {
  app_.Translations().RunMavlinTranslation(std::move(req));
}

// ---- Agent -------------------------------------------------------------------------------

std::optional<TextTarget> VoiceRecordingAdapter::CaptureCommandTarget() {
  return app_.SpokenCommands().CaptureTarget();
}

bool VoiceRecordingAdapter::TryLocalCommand(std::string_view text,
                                            const std::optional<TextTarget>& target,
                                            const text::WriteGate& gate) {
  // An empty target is passed on as it is; TryExecute decides what to do without one, and its
  // result is returned unchanged.
  return app_.SpokenCommands().TryExecute(text, target, gate);
}

void VoiceRecordingAdapter::SendToAgent(std::string_view text) { app_.Agents().SendToAgent(text); }

bool VoiceRecordingAdapter::ShowThinkingCard(std::string_view owner) {
  // The agent is read when the card is shown, so a switch made during the recording is reflected
  // in the card.
  return app_.Agents().Cards().ShowPreTaskThinkingCardCompletingOwner(app_.GetDefaultAgent(),
                                                                      std::string(owner));
}

void VoiceRecordingAdapter::ClearThinkingCard() {
  app_.Agents().Cards().ClearPreShownThinkingCard();
}

std::string VoiceRecordingAdapter::DefaultAgent() { return app_.GetDefaultAgent(); }

}  // namespace korvalune::core
