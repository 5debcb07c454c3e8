// What the voice recording session works with, one interface per collaborator: the settings
// and texts it reads, the card service, the start checks, the capture device and speech
// client, the dictation output, continuous dictation's exit watch, the translation route and
// the agent route. The session takes every one of them (VoiceRecordingCollaborators), so none
// can be missing; the App passes its adapter (core/app/voice_recording_adapter.h).
//
// Threads: every method may be called from any of the session's threads (key callbacks,
// timers, its workers, the level meter's worker). The start checks, the start's set-up and the
// cancel run with the session's recording lock held (the methods that say so, and the cards,
// settings, capture device and speech client they use); such a call must not call back into
// the session nor wait for anything that waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/dictation/stream_session.h"
#include "core/shared/card_service.h"
#include "core/text/handoff.h"
#include "core/trace/voice_recording_mode.h"
#include "core/trace/voice_trace.h"
#include "core/translation/translation.h"
#include "core/translation/translation_text_channel.h"
#include "device/mouse_device.h"
#include "notification/card_option.h"
#include "product/copy.h"
#include "stt/stt.h"

namespace korvalune::core {

// The settings and texts the session reads.
class RecordingSettings {
 public:
  virtual ~RecordingSettings() = default;
  virtual product::CopySet Copy() = 0;
  // Recognised text as the log may show it.
  virtual std::string Redact(std::string_view text) = 0;
  // ui.show_transcription_preview, read under the configuration lock.
  virtual bool TranscriptionPreview() = 0;
  // The voice key's label for the agent recording card.
  virtual std::string VoiceKeyLabel() = 0;
};

// The checks a start runs, in this order, and what a refusal reports. Called with the
// recording lock held.
class RecordingStartChecks {
 public:
  virtual ~RecordingStartChecks() = default;
  // A mouse is connected (also read before the preparing card and the agent send).
  virtual bool IsConnected() = 0;
  // The tray's readiness "disconnected" after a refusal for no mouse.
  virtual void ReportDisconnected() = 0;
  // An authorised Bluetooth link for a Bluetooth mouse (shows its card when it refuses).
  virtual bool BluetoothVoicePermissionReady() = 0;
  // Typing at the cursor is allowed (dictation and translation only).
  virtual bool TextInputPermissionReady() = 0;
  virtual void ClearAccessibilityIssue() = 0;
  virtual void OpenAccessibilityGuide() = 0;
  // The mouse's cloud id when the cloud recogniser is configured (shows its card when it
  // refuses).
  virtual bool CloudDeviceIDReady(std::string_view source, VoiceRecordingMode mode) = 0;
};

// Where the audio comes from and who recognises it.
class RecordingAudioSource {
 public:
  virtual ~RecordingAudioSource() = default;
  // The current device's capture when it can capture now; null otherwise.
  virtual std::shared_ptr<device::PCMVoiceCaptureDevice> CaptureDevice() = 0;
  // Cancels a capture on the device the recording started on (whatever device is current).
  // Called with the recording lock held.
  virtual void CancelCapture(const std::shared_ptr<device::PCMVoiceCaptureDevice>& capture) = 0;
  // The speech client; null when none is configured.
  virtual std::shared_ptr<stt::STT> SpeechClient() = 0;
  // The body of the card shown when no speech client is configured.
  virtual std::string STTUnavailableMessage() = 0;
  // The recogniser refused for a missing cloud id: records the issue and shows its card.
  virtual void CloudDeviceIDMissing(std::string_view owner, bool update_active) = 0;
};

// Where dictated text goes.
class DictationOutput {
 public:
  virtual ~DictationOutput() = default;
  // Hands off every earlier dictation still finalising (waits for its writes in flight);
  // called by a start that passed its checks, with the recording lock released.
  virtual void HandOffEarlierDictations() = 0;
  // Called with the recording lock held.
  virtual void CancelEditObservation() = 0;
  // A key of the mouse went down: the captures of the recording it starts keep to the window in
  // front now (TextInput::NotePress) until ForgetPress. Called without the recording lock.
  virtual void NotePress() = 0;
  virtual void ForgetPress() = 0;
  // Opens the dictation text channel at the start (the target in front); the error when none.
  // Called with the recording lock held.
  virtual base::Result<std::shared_ptr<DictationTextSink>> OpenTextChannel(
      std::uint64_t session) = 0;
  // Makes the stream session; null: the recording goes to the batch path. Called with the
  // recording lock held.
  virtual std::shared_ptr<DictationStreamSession> NewStreamSession(
      std::uint64_t session, std::shared_ptr<DictationTextSink> sink, base::Error sink_err,
      VoiceInputLatencyTrace trace) = 0;
  // The target in front now, which a dictation without a channel types into once it is
  // recognised; none when nothing that can be typed into is in front. Called at the start, with
  // the recording lock held. (A dictation with a channel takes the channel's, WriteTarget.)
  virtual std::optional<TextTarget> CapturePressTarget() = 0;
  // The gate of a writer whose text becomes its own to write now: a dictation recognised in
  // one piece notes it at the key's release, a spoken command at the press.
  virtual text::WriteGate WriteGateFromNow() = 0;
  // Watches the user's own input into the press's target from now on, wherever the user is
  // now, for a writer whose text is not written yet (a key other than Escape or a click into
  // the target's window hands it off); the watch ends when the last copy of the returned handle
  // goes, or after its bound. None without a target (nothing is typed then).
  virtual text::InputWatchHandle WatchUserInput(std::uint64_t session,
                                                const std::optional<TextTarget>& target) = 0;
  // Types a delta into `target` itself under the dictation write lease, through `gate` before
  // every run (failure card included); nothing when it is not in front any more, or is none
  // ("dictation frozen target changed"), or when the gate refuses (its error, no card).
  virtual base::Error InsertTextDelta(std::string_view text,
                                      const std::optional<TextTarget>& target,
                                      const text::WriteGate& gate) = 0;
  // The copy fallback.
  virtual void ShowCopyFallback(std::string_view text) = 0;
  // The copy fallback where whether the focused field is a password field could not be told
  // (nothing typed): its card says so.
  virtual void ShowPasswordFieldUnknownCopy(std::string_view text) = 0;
  // The card of a dictation refused by a password field (nothing typed, nothing copied).
  virtual void ShowPasswordFieldRefusal() = 0;
};

// Continuous dictation's exit watchers.
class ContinuousDictationWatch {
 public:
  virtual ~ContinuousDictationWatch() = default;
  // Starts the watchers of a continuous recording: the session and the time of its last chunk
  // (Unix nanoseconds, 0 before the first). Called with the recording lock held; must not
  // block.
  virtual void StartExitWatchers(std::uint64_t session, VoiceRecordingMode mode,
                                 bool with_pcm_device,
                                 std::shared_ptr<std::atomic<std::int64_t>> last_chunk) = 0;
};

// Where spoken translations go.
class TranslationRoute {
 public:
  virtual ~TranslationRoute() = default;
  // Captures the delivery target at the start. Called with the recording lock held.
  virtual VoiceTranslationDeliveryContext BeginDelivery() = 0;
  virtual std::string NewActionID(std::string_view source) = 0;
  virtual void Run(MavlinTranslationRequest req) = 0;
};

// Where spoken tasks go.
class AgentRoute {
 public:
  virtual ~AgentRoute() = default;
  // The target in front now, where a spoken command that types puts its text: captured when an
  // agent recording starts (the key's press); none when nothing that can be typed into is in
  // front. Called with the recording lock held.
  virtual std::optional<TextTarget> CaptureCommandTarget() = 0;
  // Runs a spoken local command; true when one matched. A command that types goes into
  // `target` (the recording's press target) through `gate` (noted at the press) or, when that
  // is not in front or the gate refuses, to the clipboard.
  virtual bool TryLocalCommand(std::string_view text, const std::optional<TextTarget>& target,
                               const text::WriteGate& gate) = 0;
  // The agent send (the status hint, Codex prefix, thinking card, bridge fallback and task).
  virtual void SendToAgent(std::string_view text) = 0;
  // The thinking card shown at the stop; false when none could be shown.
  virtual bool ShowThinkingCard(std::string_view owner) = 0;
  virtual void ClearThinkingCard() = 0;
  virtual std::string DefaultAgent() = 0;
};

// Every collaborator of a voice recording session; all required.
struct VoiceRecordingCollaborators {
  RecordingSettings& settings;
  // The cards a recording shows (ShowAsync, ShowWithActions, DismissActive, DismissForOwner,
  // and UpdateLevel on the level meter's worker).
  CardService& cards;
  RecordingStartChecks& checks;
  RecordingAudioSource& audio;
  DictationOutput& dictation;
  ContinuousDictationWatch& continuous;
  TranslationRoute& translation;
  AgentRoute& agent;
};

// The collaborators of one object that implements every interface above, with the cards.
template <class All>
VoiceRecordingCollaborators CollaboratorsOf(All& all, CardService& cards) {
  return {.settings = all,
          .cards = cards,
          .checks = all,
          .audio = all,
          .dictation = all,
          .continuous = all,
          .translation = all,
          .agent = all};
}

}  // namespace korvalune::core
