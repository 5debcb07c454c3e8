/*
 * Implements the eight roles a voice recording depends on in one object, which passes calls on to
 * the App, the services the App owns, the card presenter and the global notification functions. It
 * holds no recording state here: sessions and owners arrive as arguments and are handed through.
 * Settings are read at the time of the call under the App's config_mu_, so a change made during a
 * recording shows at the next query. Where a method needs both the texts and the config, it
 * fetches the texts first and locks afterwards.
 */
#include "core/app/app_recording_collaborators.h"

#include <utility>

#include "core/app/app.h"
#include "core/keys/key_binding.h"
#include "core/text/typing.h"
#include "notification/cards.h"

namespace korvalune::core {

// Fills each role with this same object, so the recording sees eight narrow interfaces that share
// one App and one card presenter. A role given its own class later needs only its entry here
// changed.
VoiceRecordingCollaborators AppRecordingCollaborators::All() {
  return {.settings = *this,
          .cards = *this,
          .checks = *this,
          .audio = *this,
          .dictation = *this,
          .continuous = *this,
          .translation = *this,
          .agent = *this};
}

// ---- Settings ----------------------------------------------------------------------------

product::CopySet AppRecordingCollaborators::Copy() { return app_.Copy(); }

std::string AppRecordingCollaborators::Redact(std::string_view text) {
  return app_.RedactText(text);
}

bool AppRecordingCollaborators::TranscriptionPreview() {
  base::ReaderLock lock(app_.config_mu_);
  return app_.cfg_.ui.show_transcription_preview;
}

// The texts are fetched before config_mu_ is taken, which keeps App::Copy from running under a
// lock it might need itself. The label is made while the lock is held because it is worked out
// from the live button settings.
std::string AppRecordingCollaborators::VoiceKeyLabel() {
  const product::CopySet copy = app_.Copy();
  base::ReaderLock lock(app_.config_mu_);
  return ButtonLabel(VoiceButton(app_.cfg_.button), copy);
}

// ---- Cards -------------------------------------------------------------------------------

void AppRecordingCollaborators::Show(const notification::CardOption& opt) { cards_.ShowAsync(opt); }

// Passes the presenter's string result back to the caller, unlike Show, which only queues the card
// through ShowAsync and returns nothing.
std::string AppRecordingCollaborators::ShowWithActions(const notification::CardOption& opt) {
  return cards_.ShowWithActions(opt);
}

// Names no owner and bypasses cards_, so it is aimed at whichever card is active. DismissForOwner
// is the call for a recording that should touch only its own card.
void AppRecordingCollaborators::DismissActive() { notification::DismissActiveCard(); }

void AppRecordingCollaborators::DismissForOwner(std::string_view owner) {
  cards_.DismissForOwner(owner);
}

// Goes to the active card directly, with the owner passed along so that the level can be matched
// to the card it belongs to.
void AppRecordingCollaborators::UpdateLevel(std::string_view owner, double level) {
  notification::UpdateActiveCardLevel(owner, level);
}

// ---- Start checks ------------------------------------------------------------------------

bool AppRecordingCollaborators::IsConnected() { return app_.IsConnected(); }

// Sends a fixed readiness value together with the source that names this check, so the device
// session can tell it from other reports of the same value.
void AppRecordingCollaborators::ReportDisconnected() {
  app_.Devices().UpdateTrayReadinessValueWithSource("disconnected", "require-connected-mouse");
}

bool AppRecordingCollaborators::BluetoothVoicePermissionReady() {
  return app_.EnsureBluetoothVoicePermissionReady();
}

bool AppRecordingCollaborators::TextInputPermissionReady() {
  return text::TextInputPermissionHook();
}

// The key must be the one under which the issue was recorded, or the entry stays.
void AppRecordingCollaborators::ClearAccessibilityIssue() {
  app_.Permissions().Clear("accessibility");
}

void AppRecordingCollaborators::OpenAccessibilityGuide() {
  app_.Dictation().OpenAccessibilityPermissionGuide();
}

bool AppRecordingCollaborators::CloudDeviceIDReady(std::string_view source,
                                                   VoiceRecordingMode mode) {
  return app_.EnsureCloudSTTDeviceIDReady(source, mode);
}

// ---- Audio -------------------------------------------------------------------------------

std::shared_ptr<device::PCMVoiceCaptureDevice> AppRecordingCollaborators::CaptureDevice() {
  return app_.Devices().PCMVoiceCaptureDevice();
}

// Takes the device that CaptureDevice returned instead of asking for the current one again, so a
// cancel still refers to the capture that was started if the device has changed since.
void AppRecordingCollaborators::CancelCapture(
    const std::shared_ptr<device::PCMVoiceCaptureDevice>& capture) {
  app_.Devices().CancelCapture(capture);
}

std::shared_ptr<stt::STT> AppRecordingCollaborators::SpeechClient() { return app_.STT(); }

// Same order as VoiceKeyLabel: texts first, then the lock, which is held while the configured
// provider is turned into a message.
std::string AppRecordingCollaborators::STTUnavailableMessage() {
  const product::CopySet copy = app_.Copy();
  base::ReaderLock lock(app_.config_mu_);
  return copy.STTUnavailableMessage(app_.cfg_.stt.provider);
}

// Does two separate things: it records the issue under its own key, then shows the card. The owner
// is copied into a string for the card call, and update_active is passed on unchanged.
void AppRecordingCollaborators::CloudDeviceIDMissing(std::string_view owner, bool update_active) {
  app_.DeviceIssues().Record("cloudDeviceIdMissing", "stt", "鼠标语音还没准备好");
  app_.Devices().ShowCloudDeviceIDMissingCard(std::string(owner), update_active);
}

// ---- Dictation ---------------------------------------------------------------------------

void AppRecordingCollaborators::HandOffEarlierDictations() {
  app_.Handoff().HandOffForNewRecording();
}

void AppRecordingCollaborators::CancelEditObservation() {
  app_.EditObserver().CancelVoiceEditObservation();
}

// The error decides: when the capture carries one, it alone is returned and any sink beside it is
// dropped. Otherwise the sink is moved out to the caller.
base::Result<std::shared_ptr<DictationTextSink>> AppRecordingCollaborators::OpenTextChannel(
    std::uint64_t session) {
  DictationTextCapture capture = app_.Dictation().CaptureDictationTextSession(session);
  if (capture.err) return std::unexpected(std::move(capture.err));
  return std::move(capture.sink);
}

// Takes the sink and the error as separate arguments, so a caller whose OpenTextChannel failed can
// still create a session and pass that error into it.
std::shared_ptr<DictationStreamSession> AppRecordingCollaborators::NewStreamSession(
    std::uint64_t session, std::shared_ptr<DictationTextSink> sink, base::Error sink_err,
    VoiceInputLatencyTrace trace) {
  return app_.Dictation().NewDictationStreamSessionWithTrace(session, std::move(sink),
                                                             std::move(sink_err), std::move(trace));
}

base::Error AppRecordingCollaborators::InsertTextDelta(std::string_view text) {
  return app_.Dictation().InsertDictationTextDelta(text);
}

void AppRecordingCollaborators::ShowCopyFallback(std::string_view text) {
  app_.Dictation().ShowDictationCopyFallback(text);
}

// ---- Continuous dictation ----------------------------------------------------------------

void AppRecordingCollaborators::StartExitWatchers(
    std::uint64_t session, VoiceRecordingMode mode, bool with_pcm_device,
    std::shared_ptr<std::atomic<std::int64_t>> last_chunk) {
  // The atomic is shared by pointer, so values stored through other copies of last_chunk after
  // this call are visible to the watchers.
  app_.Continuous().StartContinuousVoiceExitWatchersLocked({session, true, mode, with_pcm_device},
                                                           std::move(last_chunk));
}

// ---- Translation -------------------------------------------------------------------------

VoiceTranslationDeliveryContext AppRecordingCollaborators::BeginDelivery() {
  return app_.TranslationText().BeginVoiceTranslationDelivery();
}

// The id is built from the source and the App's clock, so a replaced clock also governs the ids.
std::string AppRecordingCollaborators::NewActionID(std::string_view source) {
  return NewMavlinTranslationActionID(source, app_.Clock());
}

void AppRecordingCollaborators::Run(MavlinTranslationRequest req) {
  app_.Translations().RunMavlinTranslation(std::move(req));
}

// ---- Agent -------------------------------------------------------------------------------

bool AppRecordingCollaborators::TryLocalCommand(std::string_view text) {
  return app_.SpokenCommands().TryExecute(text);
}

void AppRecordingCollaborators::SendToAgent(std::string_view text) {
  app_.Agents().SendToAgent(text);
}

// The default agent is looked up at the time of the call, so the card follows a change of agent
// made during the recording. ClearThinkingCard takes back a card shown this way.
bool AppRecordingCollaborators::ShowThinkingCard(std::string_view owner) {
  return app_.Agents().Cards().ShowPreTaskThinkingCardCompletingOwner(app_.GetDefaultAgent(),
                                                                      std::string(owner));
}

void AppRecordingCollaborators::ClearThinkingCard() {
  app_.Agents().Cards().ClearPreShownThinkingCard();
}

std::string AppRecordingCollaborators::DefaultAgent() { return app_.GetDefaultAgent(); }

}  // namespace korvalune::core
