// The voice recording session: at most one recording at a time turns the mouse's microphone
// audio into one of the three voice actions (a spoken task for the agent, dictation at the
// cursor, spoken translation).
//
// Start runs the start checks in order, numbers the session, opens the dictation stream
// session when the device streams, starts the device capture with its chunk handler, and shows
// the recording card (deferred on a streaming device until the first audio arrives, or cancelled
// with a card when none arrives within the first-audio time-out). Stop hands the recording to
// its finaliser (voice_recording_routing.cpp): tail hold, device stop, the stream's result or one
// batch recognition, then the text's route by mode. Cancel drops the recording and its capture.
//
// Every outside effect goes through its collaborators (recording_collaborators.h), so the
// session runs and is tested without the App. Stop and cancel name the session they act on, checked
// under the recording lock in the same critical section as the action: a late time-out, release or
// Escape never touches a newer recording. The capture device the recording started on is kept with
// it, so a device switch meanwhile never stops or cancels the wrong device.
//
// Threads: start, stop and cancel from any thread (key callbacks, timers, shutdown); the chunk
// handler on the device's worker, taking only the level meter's lock and the first-audio
// signal's; the first-audio watch, the finaliser, the device stop, the batch recognition and
// the level delivery on workers the component owns and joins when it goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/dictation/stream_session.h"
#include "core/keys/key_binding.h"
#include "core/shared/lock_order.h"
#include "core/trace/recording_timing.h"
#include "core/trace/voice_recording_mode.h"
#include "core/trace/voice_trace.h"
#include "core/translation/translation.h"
#include "core/translation/translation_text_channel.h"
#include "core/voice/active_recording.h"
#include "core/voice/recording_collaborators.h"
#include "device/mouse_device.h"
#include "notification/card_option.h"
#include "product/copy.h"
#include "stt/stt.h"

namespace korvalune::core {

inline constexpr std::string_view kRecordingAgentOwner = "korvalune:recording:agent";
inline constexpr std::string_view kPrepareAgentOwner = "korvalune:recording:prepare:agent";
inline constexpr std::string_view kPrepareTranslateOwner = "korvalune:recording:prepare:translate";

// ---- Level meter -----------------------------------------------------------------------

// The RMS of 16-bit little-endian samples; 0 for fewer than two bytes.
double PCMChunkRMS(std::string_view pcm);
// 0 at -50 dBFS and below, 1 at -10 dBFS and above, linear in dB between.
double VoiceLevelFromRMS(double rms);

// The microphone level shown on the recording card: at most one push per interval, each the
// peak since the previous push, delivered outside the meter's lock by at most one worker.
class VoiceLevelMeter : public std::enable_shared_from_this<VoiceLevelMeter> {
 public:
  struct Options {
    std::function<void(double level)> push;
    base::Duration interval = std::chrono::milliseconds(50);
    base::Clock* clock = nullptr;                      // the real clock when null
    std::function<void(std::function<void()>)> spawn;  // runs on a new worker; required
  };
  explicit VoiceLevelMeter(Options options);

  // Called on the device's worker; never waits for the delivery.
  void AddPCM(std::string_view chunk);
  // No level goes out after this returns except one being pushed now; later chunks are
  // ignored. The owner then waits for its spawned workers.
  void Stop();

 private:
  void Deliver();

  const Options options_;
  base::Clock& clock_;
  base::Mutex mu_;  // a leaf lock
  base::SteadyTime last_push_at_ KORVALUNE_GUARDED_BY(mu_){};
  double window_peak_ KORVALUNE_GUARDED_BY(mu_) = 0;
  double pending_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool has_pending_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool delivering_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool stopped_ KORVALUNE_GUARDED_BY(mu_) = false;
};

// ---- Failure texts ---------------------------------------------------------------------

// The reason shown after a failed recognition: the time-out or the connection text, else "".
std::string SpeechFailureReason(const base::Error& err);
// The trimmed base (or the generic text when blank), with "\n原因：" and the reason when known.
std::string SpeechFailureBodyForError(std::string_view base, const base::Error& err);
bool IsNoSpeechRecognitionError(const base::Error& err);

// ---- Options ---------------------------------------------------------------------------

// The session's plain settings.
struct VoiceRecordingOptions {
  base::Clock* clock = nullptr;  // the real clock when null; also sleeps the pauses below
  base::Duration first_audio_timeout = std::chrono::seconds(1);
  base::Duration tail_hold = std::chrono::milliseconds(300);
  base::Duration batch_insert_pause = std::chrono::milliseconds(80);
  base::Duration level_interval = std::chrono::milliseconds(50);
};

class VoiceRecording final : public KeyRecording, public DeviceSwitchRecording {
 public:
  VoiceRecording(const VoiceRecordingCollaborators& with, VoiceRecordingOptions options = {});
  // Waits for the workers (finalisers, recognitions, watches) still running.
  ~VoiceRecording();
  VoiceRecording(const VoiceRecording&) = delete;
  VoiceRecording& operator=(const VoiceRecording&) = delete;

  // KeyRecording: the calls of the keys, each on the recording it names.
  void NotePress() override;
  void PressOver() override;
  bool StartRecording(VoiceRecordingMode mode, const RecordingTiming& timing) override;
  void StopRecordingAt(std::uint64_t session, base::SteadyTime at) override;
  void CancelRecording(std::uint64_t session) override;
  std::uint64_t CurrentSession() override;
  void ShowPreparingCard(VoiceRecordingMode mode, std::string_view label) override;
  void DismissPreparingCard(VoiceRecordingMode mode) override;

  // True when a recording started.
  bool StartVoiceRecordingWithTiming(VoiceRecordingMode mode, const RecordingTiming& timing);
  // Ends the running recording (when it is `session`; 0: whichever runs) and hands it to the
  // finaliser. A zero time means now.
  void StopVoiceRecordingAt(base::SteadyTime released_at, std::uint64_t session = 0);
  // Cancels the running recording (when it is `session`; 0: whichever runs); true when one was
  // cancelled.
  bool CancelVoiceRecording(std::uint64_t session = 0);
  // The running recording's session number and whether one runs.
  std::pair<std::uint64_t, bool> CurrentVoiceRecordingSession() const;
  bool Recording() const { return CurrentVoiceRecordingSession().second; }
  // A previous stop still waits for the device's answer.
  bool VoiceStopInFlight() const;
  // Whether a recording runs and whether the previous stop still waits, read together.
  std::pair<bool, bool> RecordingAndStopInFlight() const;
  // A continuous dictation runs as `session`.
  bool ContinuousDictationSessionActive(std::uint64_t session) const;
  // Cancels the continuous dictation `session` when it still runs, in one critical section
  // with the check; true when it did.
  bool CancelContinuousDictationSession(std::uint64_t session);

  void ShowVoicePressPreparingCard(VoiceRecordingMode mode, std::string_view button_label);
  void DismissVoicePressPreparingCard(VoiceRecordingMode mode);
  // Cancels a running recording before a permission guide is shown.
  void ReleaseActiveRecordingForPermission(std::string_view source);
  // The recording side of a device switch: a running recording is cancelled and a stop still
  // waiting for the old device's answer no longer holds new recordings back. Logs the reason.
  void ResetForDeviceSwitch(std::string_view reason) override;

  // The pending transcript: sends it (a local command or the agent) when one waits; true
  // when one was sent. A Send click racing this sends once.
  bool HandleConfirm();
  // Clears the pending transcript, then the connected-mouse check and the agent send.
  void SendToAgent(std::string_view text);
  std::string PendingText() const;

  // Batch dictation (also a stream's that brought no text): dismiss the card, pause, type into
  // the target in front at the start. When that target is not in front any more, or there was
  // none, the copy fallback.
  enum class BatchInsert { kTyped, kCopied, kFailed };
  // The text typed into target through gate; a target gone from the front or a gate that
  // refuses puts it on the clipboard (kCopied, with the reason in *reason).
  BatchInsert InsertDictationText(std::string_view text, const std::optional<TextTarget>& target,
                                  const text::WriteGate& gate, DictationFallbackReason* reason);

  // Waits for the component's workers that have ended their work (tests).
  void WaitIdle();

  // Card texts.
  notification::CardOption VoiceRecordingCardOption(VoiceRecordingMode mode, std::string_view owner,
                                                    std::string_view complete_owner,
                                                    bool continuous) const;
  std::pair<std::string, std::string> VoicePressPreparingCopy(VoiceRecordingMode mode,
                                                              std::string_view label) const;

  // What the stop hands to the finaliser.
  struct Finalize {
    explicit Finalize(text::WriteGate press_gate) : gate(std::move(press_gate)) {}

    VoiceRecordingMode mode = VoiceRecordingMode::kAgent;
    std::uint64_t session = 0;
    std::string owner;
    VoiceTranslationDeliveryContext delivery;
    std::optional<TextTarget> press_target;
    // The gate of what the recording types after the release: an agent recording's from its
    // press, a dictation's noted again at its release.
    text::WriteGate gate;
    // The watch of the user's input into the press's target while a text is not written yet:
    // an agent recording's from its press, a dictation recognised in one piece from its release.
    text::InputWatchHandle input_watch;
    std::shared_ptr<DictationStreamSession> stream;
    VoiceInputLatencyTrace trace;
    bool card_shown = false;  // a processing card counts as shown
    std::shared_ptr<device::PCMVoiceCaptureDevice> capture;
  };

 private:
  bool RequireConnectedMouse();
  bool EnsureVoiceRecordingPermissionsReady(VoiceRecordingMode mode);
  std::string ModeLabel(VoiceRecordingMode mode) const;
  product::CopySet Copy() const;
  void ShowCard(const notification::CardOption& opt);

  void CancelVoiceRecordingLocked() KORVALUNE_REQUIRES(mu_);
  // Takes the running recording out, closes its first-audio watch and stops its level meter.
  ActiveRecording EndActiveRecordingLocked() KORVALUNE_REQUIRES(mu_);
  // Ends the recording's level meter and waits for its delivery.
  void StopLevelMeterLocked(ActiveRecording& r) KORVALUNE_REQUIRES(mu_);
  // Ends the deferred card's first-audio watch.
  void StopStreamingRecordingCardStateLocked(ActiveRecording& r) KORVALUNE_REQUIRES(mu_);
  bool StreamingAudioArrivedLocked() KORVALUNE_REQUIRES(mu_);
  void WatchStreamingFirstAudio(std::uint64_t session, std::shared_ptr<RecordingFirstAudio> signal);
  void RevealStreamingRecordingCard(std::uint64_t session, TraceTime first_audio_at);
  void HandleStreamingRecordingNoAudioTimeout(std::uint64_t session);

  // voice_recording_routing.cpp
  bool ShowVoiceProcessingCard(VoiceRecordingMode mode, const std::string& owner);
  void ShowNoSpeechCard(bool update_active, std::string_view owner);
  void ShowMouseAudioUnavailableCard(std::string_view body, bool update_active,
                                     std::string_view owner);
  void ShowSTTUnavailableCard(std::string_view owner, bool update_active);
  // answered turns true once the device's stop outcome has been taken.
  // `answered` is set once the device's stop is under way (its worker ends the stop in flight).
  void FinalizeStoppedPCMRecording(Finalize f, bool& answered);
  // The refusal checks of a start, in their order, each logging its refusal.
  bool StartChecksLocked(VoiceRecordingMode mode, const std::string& label) KORVALUNE_REQUIRES(mu_);
  void ProcessVoiceWithTrace(std::string wav, VoiceRecordingMode mode, std::string owner,
                             VoiceTranslationDeliveryContext delivery,
                             std::optional<TextTarget> press_target, text::WriteGate gate,
                             VoiceInputLatencyTrace trace);
  // A spoken task: a local command (typing into press_target through gate), else the agent,
  // after the confirmation card when the preview is on.
  void RouteAgentText(const std::string& text, const std::string& owner,
                      const std::optional<TextTarget>& press_target, const text::WriteGate& gate);
  // Ends the wait for `session`'s stop; a wait for a newer stop stays.
  void ClearVoiceStopInFlight(std::uint64_t session);
  // Clears the pending transcript only while it is still `text` of `owner`.
  void ClearPendingIfOwn(const std::string& text, const std::string& owner);
  // The transcript waiting for its confirmation, with its recording's card owner and press
  // target.
  struct Pending {
    std::string text;
    std::string owner;
    std::optional<TextTarget> target;
  };
  std::optional<Pending> TakePending();

  const VoiceRecordingCollaborators with_;
  const VoiceRecordingOptions options_;
  base::Clock& clock_;

  mutable base::Mutex mu_{base::LockRank::kVoiceRecording, "VoiceRecording::mu_"};
  // The recording under way: the start emplaces it, the stop or the cancel takes it whole.
  std::optional<ActiveRecording> active_ KORVALUNE_GUARDED_BY(mu_);
  // The last session number given out; numbers are never reused.
  std::uint64_t last_session_id_ KORVALUNE_GUARDED_BY(mu_) = 0;
  // The stopped recording whose device has not answered its stop yet (0: none). It outlives
  // the recording; only that stop's own answer, or a device switch, ends the wait.
  std::uint64_t stop_in_flight_session_ KORVALUNE_GUARDED_BY(mu_) = 0;

  mutable base::Mutex pending_mu_{base::LockRank::kLeaf, "VoiceRecording::pending_mu_"};
  std::string pending_text_ KORVALUNE_GUARDED_BY(pending_mu_);
  std::string pending_owner_ KORVALUNE_GUARDED_BY(pending_mu_);
  std::optional<TextTarget> pending_target_ KORVALUNE_GUARDED_BY(pending_mu_);

  base::BlockingPool workers_;  // last: joined before the fields above go away
};

}  // namespace korvalune::core
