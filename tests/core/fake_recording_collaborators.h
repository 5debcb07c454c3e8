// A voice recording's collaborators for tests: one fake implementing every interface, each
// method answering through its function when the test set one, else with a fixed answer (no
// mouse, checks that pass, no devices or speech client, cards and routes that do nothing).
// Copies share nothing but what the functions capture, so a case may copy the fixture's fake
// and change a few answers. The fake must outlive the recording made from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "core/link/device_session.h"
#include "core/shared/testing/fake_cards.h"
#include "core/text/text_target.h"
#include "core/voice/voice_recording.h"
#include "support/sleep_hook_clock.h"

namespace korvalune::test {

// Stands in for the services a voice recording talks to, so that a test steers the recording by
// filling in public function members. A call comes in through an overridden method, which passes
// it to the matching function or gives a default answer on the spot. Text insertion is stricter:
// the target and the write gate must pass before the test's function sees the text. Watches and
// hand-offs are kept as counts that the test reads or moves, and these sit behind shared pointers,
// so copies of one fake see the same numbers. Options and All hand out pointers or references into
// this object, so set the clock, sleep and cards first.
class FakeRecordingCollaborators final : public core::RecordingSettings,
                                         public core::RecordingStartChecks,
                                         public core::RecordingAudioSource,
                                         public core::DictationOutput,
                                         public core::ContinuousDictationWatch,
                                         public core::TranslationRoute,
                                         public core::AgentRoute {
 public:
  using Capture = std::shared_ptr<device::PCMVoiceCaptureDevice>;

  // The choice between the two card services is made at this call, so a `cards` set later does not
  // reach collaborators already handed out.
  core::VoiceRecordingCollaborators All() {
    return core::CollaboratorsOf(*this, cards ? *cards : *no_cards_);
  }
  // The options with `clock`, whose sleeps go to `sleep` when set.
  core::VoiceRecordingOptions Options() {
    // Both members are passed on at this call. A `clock` or `sleep` set afterwards takes effect
    // only through another call of Options.
    sleep_clock_.inner = clock;
    sleep_clock_.sleep = sleep;
    // The options point at this object's own clock member. Options taken from the original go on
    // using the original's clock, whatever is changed in a copy.
    return {.clock = &sleep_clock_};
  }

  // Not owned. While it is null, NewActionID uses the real clock.
  base::Clock* clock = nullptr;
  std::function<void(base::Duration)> sleep;  // the pauses; the clock's when unset

  std::function<product::CopySet()> copy;
  std::function<std::string(std::string_view)> redact;
  std::function<bool()> transcription_preview;
  std::function<std::string()> voice_key_label;

  // The recording's cards; when null they go to a FakeCards of the fake's own (copies share
  // it), whose cards close at once.
  core::CardService* cards = nullptr;

  std::function<bool()> is_connected;
  std::function<void()> report_disconnected;
  std::function<bool()> bluetooth_voice_permission_ready;
  std::function<bool()> text_input_permission_ready;
  std::function<void()> clear_accessibility_issue;
  std::function<void()> open_accessibility_guide;
  std::function<bool(std::string_view source, core::VoiceRecordingMode mode)> cloud_device_id_ready;

  std::function<Capture()> capture_device;
  std::function<void(const Capture&)> cancel_capture;
  std::function<std::shared_ptr<stt::STT>()> speech_client;
  std::function<std::string()> stt_unavailable_message;
  std::function<void(std::string_view owner, bool update_active)> cloud_device_id_missing;

  std::function<void()> hand_off_earlier_dictations;
  std::function<void()> cancel_edit_observation;
  std::function<base::Result<std::shared_ptr<core::DictationTextSink>>(std::uint64_t)>
      open_text_channel;
  std::function<std::shared_ptr<core::DictationStreamSession>(
      std::uint64_t session, std::shared_ptr<core::DictationTextSink> sink, base::Error sink_err,
      core::VoiceInputLatencyTrace trace)>
      new_stream_session;
  // Setting this is not enough to receive text: InsertTextDelta calls it only with a target
  // present and the gate's check passed.
  std::function<base::Error(std::string_view text)> insert_dictation_text_delta;
  // The hand-off counters the gates compare with: a test moves them as the user's input (or a
  // newer recording) would.
  void HandOff(bool new_recording) {
    // The supersede count moves first, so a thread that reads the new epoch and then the supersede
    // count finds both moved.
    if (new_recording) counters_->superseded.fetch_add(1);
    counters_->epoch.fetch_add(1);
  }
  // The watches of the user's input asked for, and how many still run.
  int input_watches() const { return input_watches_->load(); }
  // Rises in WatchUserInput and falls when a handle's release callback runs, so 0 at the end of a
  // case means that no watch was left behind.
  int input_watches_running() const { return *running_watches_; }
  // The process of the target the last watch was given; 0 for none.
  int watched_pid() const {
    // The pid is a plain int, so this read and the write in WatchUserInput share one mutex.
    std::lock_guard lock(*watched_mu_);
    return *watched_pid_;
  }
  std::function<std::optional<core::TextTarget>()> capture_press_target;
  std::function<void(std::string_view text)> show_copy_fallback;
  std::function<void(std::uint64_t session, core::VoiceRecordingMode mode, bool with_pcm_device,
                     std::shared_ptr<std::atomic<std::int64_t>> last_chunk)>
      start_continuous_watchers;

  std::function<core::VoiceTranslationDeliveryContext()> begin_translation_delivery;
  std::function<std::string(std::string_view source)> new_translation_action_id;
  std::function<void(core::MavlinTranslationRequest)> run_translation;

  std::function<std::optional<core::text::TextTarget>()> capture_command_target;
  std::function<bool(std::string_view text, const std::optional<core::text::TextTarget>& target,
                     const core::text::WriteGate& gate)>
      try_local_command;
  std::function<void(std::string_view text)> send_to_agent;
  std::function<bool(std::string_view owner)> show_thinking_card;
  std::function<void()> clear_thinking_card;
  std::function<std::string()> default_agent;

  // RecordingSettings
  product::CopySet Copy() override { return copy ? copy() : product::Copy(""); }
  // With no function set the text comes back unchanged, as a string of its own that does not
  // depend on the caller's view.
  std::string Redact(std::string_view text) override {
    return redact ? redact(text) : std::string(text);
  }
  bool TranscriptionPreview() override { return transcription_preview && transcription_preview(); }
  // Falls back to Copy(), as STTUnavailableMessage does, so a case that sets only `copy` gets its
  // own wording in both.
  std::string VoiceKeyLabel() override {
    return voice_key_label ? voice_key_label() : Copy().voice_key_label;
  }

  // RecordingStartChecks
  bool IsConnected() override { return is_connected && is_connected(); }
  void ReportDisconnected() override {
    if (report_disconnected) report_disconnected();
  }
  // The form `!f || f()` passes when nothing is set, while the `f && f()` of IsConnected fails.
  // Keep them apart when adding a check, since swapping one for the other flips its default.
  bool BluetoothVoicePermissionReady() override {
    return !bluetooth_voice_permission_ready || bluetooth_voice_permission_ready();
  }
  bool TextInputPermissionReady() override {
    return !text_input_permission_ready || text_input_permission_ready();
  }
  void ClearAccessibilityIssue() override {
    if (clear_accessibility_issue) clear_accessibility_issue();
  }
  void OpenAccessibilityGuide() override {
    if (open_accessibility_guide) open_accessibility_guide();
  }
  bool CloudDeviceIDReady(std::string_view source, core::VoiceRecordingMode mode) override {
    return !cloud_device_id_ready || cloud_device_id_ready(source, mode);
  }

  // RecordingAudioSource
  Capture CaptureDevice() override { return capture_device ? capture_device() : nullptr; }
  // With no function set, a real capture is still cancelled through its own method, and a null one
  // is skipped. A function that is set takes over completely: it also receives null captures, and
  // must cancel the device itself if the case needs that.
  void CancelCapture(const Capture& capture) override {
    if (cancel_capture) {
      cancel_capture(capture);
    } else if (capture) {
      capture->CancelPCMVoiceCapture();
    }
  }
  std::shared_ptr<stt::STT> SpeechClient() override {
    return speech_client ? speech_client() : nullptr;
  }
  std::string STTUnavailableMessage() override {
    return stt_unavailable_message ? stt_unavailable_message() : Copy().STTUnavailableMessage("");
  }
  void CloudDeviceIDMissing(std::string_view owner, bool update_active) override {
    if (cloud_device_id_missing) cloud_device_id_missing(owner, update_active);
  }

  // DictationOutput
  void HandOffEarlierDictations() override {
    if (hand_off_earlier_dictations) hand_off_earlier_dictations();
  }
  void CancelEditObservation() override {
    if (cancel_edit_observation) cancel_edit_observation();
  }
  // These two have no function behind them. The default of CapturePressTarget is the same whether
  // or not a press was noted.
  void NotePress() override {}
  void ForgetPress() override {}
  base::Result<std::shared_ptr<core::DictationTextSink>> OpenTextChannel(
      std::uint64_t session) override {
    if (open_text_channel) return open_text_channel(session);
    // A success holding a null sink, not an error, so the caller has to test the sink as well as
    // the result.
    return std::shared_ptr<core::DictationTextSink>();
  }
  std::shared_ptr<core::DictationStreamSession> NewStreamSession(
      std::uint64_t session, std::shared_ptr<core::DictationTextSink> sink, base::Error sink_err,
      core::VoiceInputLatencyTrace trace) override {
    if (!new_stream_session) return nullptr;
    // The arguments came in by value and are moved on, so this method keeps no reference to the
    // sink once the function has it.
    return new_stream_session(session, std::move(sink), std::move(sink_err), std::move(trace));
  }
  std::optional<core::TextTarget> CapturePressTarget() override {
    if (capture_press_target) return capture_press_target();
    // A present target by default, because InsertTextDelta refuses an absent one. Given to
    // WatchUserInput, it makes watched_pid() 1, distinct from the 0 of no target.
    core::text::TextTarget t;
    t.platform = "darwin";
    t.process_id = 1;
    t.process_creation_time = 1;
    return t;
  }
  core::text::WriteGate WriteGateFromNow() override {
    // Each gate is built on the one lease and counter set that copies share, so HandOff on a copy
    // moves the counters behind the original's gates too.
    return core::text::WriteGate(*gate_lease_, *counters_);
  }
  core::text::InputWatchHandle WatchUserInput(
      std::uint64_t, const std::optional<core::TextTarget>& target) override {
    {
      // Only the latest watch's process is kept: after two watches, watched_pid() gives the second
      // one's.
      std::lock_guard lock(*watched_mu_);
      *watched_pid_ = target ? static_cast<int>(target->process_id) : 0;
    }
    // The total only rises, while the running count falls on release. Two watches with one
    // released read 2 and 1.
    input_watches_->fetch_add(1);
    ++*running_watches_;
    // The callback holds its own reference to the count, so a handle released after the fake is
    // gone still has a live count to lower.
    return core::text::InputWatchUntilReleased([running = running_watches_] { --*running; });
  }
  base::Error InsertTextDelta(std::string_view text, const std::optional<core::TextTarget>& target,
                              const core::text::WriteGate& gate) override {
    // Comes before the target and gate checks, so its error hides theirs. A case about a lost
    // target or a closed gate must set the function, even if it expects no call.
    if (!insert_dictation_text_delta) return base::Error("no dictation output");
    if (!target) return core::text::ErrDictationFrozenTargetChanged();
    // Checked at the write and not when the gate was made, so a HandOff in between comes before
    // this check.
    if (base::Error err = gate.Check()) return err;
    return insert_dictation_text_delta(text);
  }
  std::function<void()> show_password_field_refusal;
  std::function<void(std::string_view)> show_password_field_unknown_copy;
  void ShowCopyFallback(std::string_view text) override {
    if (show_copy_fallback) show_copy_fallback(text);
  }
  void ShowPasswordFieldUnknownCopy(std::string_view text) override {
    if (show_password_field_unknown_copy) show_password_field_unknown_copy(text);
  }
  void ShowPasswordFieldRefusal() override {
    if (show_password_field_refusal) show_password_field_refusal();
  }

  // ContinuousDictationWatch
  void StartExitWatchers(std::uint64_t session, core::VoiceRecordingMode mode, bool with_pcm_device,
                         std::shared_ptr<std::atomic<std::int64_t>> last_chunk) override {
    if (start_continuous_watchers) {
      start_continuous_watchers(session, mode, with_pcm_device, std::move(last_chunk));
    }
  }

  // TranslationRoute
  core::VoiceTranslationDeliveryContext BeginDelivery() override {
    return begin_translation_delivery ? begin_translation_delivery()
                                      : core::VoiceTranslationDeliveryContext{};
  }
  std::string NewActionID(std::string_view source) override {
    if (new_translation_action_id) return new_translation_action_id(source);
    // Takes `clock` itself, not the wrapper that Options hands out. A case that compares IDs
    // should set the clock or the function, or real time goes in.
    return core::NewMavlinTranslationActionID(source, clock ? *clock : base::RealClock());
  }
  void Run(core::MavlinTranslationRequest req) override {
    if (run_translation) run_translation(std::move(req));
  }

  // AgentRoute
  std::optional<core::text::TextTarget> CaptureCommandTarget() override {
    return capture_command_target ? capture_command_target() : std::nullopt;
  }
  bool TryLocalCommand(std::string_view text, const std::optional<core::text::TextTarget>& target,
                       const core::text::WriteGate& gate) override {
    return try_local_command && try_local_command(text, target, gate);
  }
  void SendToAgent(std::string_view text) override {
    if (send_to_agent) send_to_agent(text);
  }
  bool ShowThinkingCard(std::string_view owner) override {
    return show_thinking_card && show_thinking_card(owner);
  }
  void ClearThinkingCard() override {
    if (clear_thinking_card) clear_thinking_card();
  }
  std::string DefaultAgent() override { return default_agent ? default_agent() : std::string(); }

 private:
  // Atomic because a test may move the counts while a recording on another thread reads them. They
  // start at 0 and only rise: HandOff(true) followed by HandOff(false) leaves epoch at 2 and
  // superseded at 1.
  struct Counters final : core::text::HandoffCounters {
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::uint64_t> superseded{0};
    std::uint64_t HandoffEpoch() const override { return epoch.load(); }
    std::uint64_t SupersedeEpoch() const override { return superseded.load(); }
  };
  // Shared by copies, as the cards are.
  std::shared_ptr<core::DictationWriteLease> gate_lease_ =
      std::make_shared<core::DictationWriteLease>();
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  // The count covers the fake and its copies together, so a copy made after one watch starts at 1,
  // not 0.
  std::shared_ptr<std::atomic<int>> input_watches_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> running_watches_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::mutex> watched_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<int> watched_pid_ = std::make_shared<int>(0);
  SleepHookClock sleep_clock_;
  std::shared_ptr<FakeCards> no_cards_ =
      std::make_shared<FakeCards>(FakeCards::Blocking::kCloseAtOnce);
};

// A recording wired to a device session's capture devices and to nothing else: the mouse
// counts as connected, every check passes, cards go nowhere.
inline FakeRecordingCollaborators CaptureOnlyRecording(
    std::function<core::DeviceSession&()> session, base::Clock* clock) {
  FakeRecordingCollaborators fake;
  fake.clock = clock;
  fake.is_connected = [] { return true; };
  // The session is looked up at each call, so the fake follows a test that replaces its device
  // session. Whatever `session` refers to must stay valid as long as the fake is used.
  fake.capture_device = [session] { return session().PCMVoiceCaptureDevice(); };
  // Sends the cancel through the session. Left unset, the default would call the capture's own
  // cancel and go past the session.
  fake.cancel_capture = [session](const FakeRecordingCollaborators::Capture& capture) {
    session().CancelCapture(capture);
  };
  return fake;
}

}  // namespace korvalune::test
