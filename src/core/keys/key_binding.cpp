/*
 * Turns the configured actions of the three keys into callbacks on the key machines and tracks
 * which voice recording each key started. SetupButtonHandlers, under bind_mu_, marks keys that
 * still hold a recording, clears the old callbacks, then looks up and binds each key's actions for
 * the current device profile. A gesture then goes from its callback to the key's KeyRecorder, the
 * continuous toggle or the action dispatcher. start_mu_ is released before a recording is started,
 * stopped or cancelled; only the session query runs under it.
 */
#include "core/keys/key_binding.h"

#include <atomic>

#include "base/text.h"
#include "config/mouse_contract.h"
#include "config/side_buttons.h"
#include "core/shared/lock_order.h"
#include "device/native_button_isolation.h"
#include "log/plain.h"

namespace korvalune::core {

namespace {

// The position here is the key's index in recorders_, as KeyIndex returns it: AI 0, voice 1, M 2.
constexpr device::Button kKeys[] = {device::Button::kAI, device::Button::kVoice,
                                    device::Button::kM};

}  // namespace

// The match is exact. Other actions, "voice_input_toggle" and "disabled" among them, give no
// value, and the callbacks then do not treat them as recordings.
std::optional<VoiceRecordingMode> RecordingModeForMouseAction(std::string_view action) {
  if (action == "ai_assistant") return VoiceRecordingMode::kAgent;
  if (action == "voice_input") return VoiceRecordingMode::kDictation;
  if (action == "voice_translate") return VoiceRecordingMode::kVoiceTranslation;
  return std::nullopt;
}

std::string VoiceRecordingModeLabel(VoiceRecordingMode mode, const product::CopySet& copy) {
  switch (mode) {
    case VoiceRecordingMode::kDictation:
      return copy.dictation_mode_label;
    case VoiceRecordingMode::kVoiceTranslation:
      return "语音翻译";
    default:
      return copy.agent_mode_label;
  }
}

std::string ButtonLabel(device::Button button, const product::CopySet& copy) {
  switch (button) {
    case device::Button::kAI:
      return copy.ai_key_label;
    case device::Button::kVoice:
      return copy.voice_key_label;
    case device::Button::kM:
      return "M 键";
    default:
      return copy.unknown_key_label;
  }
}

// Only the three "off" words give false. An empty or unknown name yields the fallback and still
// counts as enabled: " AI_Key " becomes "ai_key" and gives kAI, while "m" gives the fallback.
std::pair<device::Button, bool> ParseOptionalButtonName(std::string_view name,
                                                        device::Button fallback) {
  const std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n == "ai" || n == "aikey" || n == "ai_key") return {device::Button::kAI, true};
  if (n == "b" || n == "bkey" || n == "b_key") return {device::Button::kVoice, true};
  if (n == "off" || n == "none" || n == "disabled") return {fallback, false};
  return {fallback, true};
}

device::Button VoiceButton(const config::ButtonConfig& button) {
  auto [key, enabled] = ParseOptionalButtonName(button.voice_button, device::Button::kAI);
  return enabled ? key : device::Button::kAI;
}

// Defaults to whichever of AI and voice VoiceButton did not pick: with voice_button "b" and an
// empty dictation_button the result is kAI. An explicit name wins, so both settings can name the
// same key.
device::Button DictationButton(const config::ButtonConfig& button) {
  const device::Button other =
      VoiceButton(button) == device::Button::kAI ? device::Button::kVoice : device::Button::kAI;
  auto [key, enabled] = ParseOptionalButtonName(button.dictation_button, other);
  return enabled ? key : other;
}

struct KeyBinding::Shared {
  KeyBindingParts parts;
  base::Clock& clock;

  product::CopySet Copy() const { return parts.settings.Copy(); }
  base::SteadyTime Now() const { return clock.Now(); }
};

// One key's recording state: which recording the key started, and a start still running with
// what arrived meanwhile. A binding makes a new one for each key, except for a key that holds a
// recording across the rebinding: that key keeps its recorder, so that its release still ends
// the recording it started.
class KeyRecorder {
 public:
  KeyRecorder(std::shared_ptr<const KeyBinding::Shared> shared, std::string label,
              product::CopySet copy)
      : shared_(std::move(shared)),
        recording_(shared_->parts.recording),
        label_(std::move(label)),
        copy_(std::move(copy)) {}

  void SetPressedAt(base::SteadyTime at) {
    base::MutexLock lock(press_mu_);
    pressed_at_ = at;
  }
  base::SteadyTime PressedAt() const {
    base::MutexLock lock(press_mu_);
    return pressed_at_;
  }
  std::string ModeLabel(VoiceRecordingMode mode) const {
    return VoiceRecordingModeLabel(mode, copy_);
  }

  // Marks the start as in flight, starts the recording without start_mu_, then settles what Stop
  // or Cancel noted in the meantime. A release during a slow start therefore neither waits for it
  // nor gets lost.
  void Start(VoiceRecordingMode mode, const RecordingTiming& timing) {
    {
      base::MutexLock lock(start_mu_);
      if (start_in_flight_ || OwnsCurrentLocked()) return;
      start_in_flight_ = true;
      released_during_start_ = false;
      cancelled_during_start_ = false;
      pending_release_at_ = {};
    }
    log::Printf("[%s] 开始录音 (%s)", label_, ModeLabel(mode));
    const bool started = recording_.StartRecording(mode, timing);
    if (!started) {
      log::Printf("[%s] 录音启动被拒绝，保持按键本地状态为空 (%s)", label_, ModeLabel(mode));
      base::MutexLock lock(start_mu_);
      // No recording was started, so a release or cancel noted during the attempt has nothing to
      // end and is dropped with the flags.
      start_in_flight_ = released_during_start_ = cancelled_during_start_ = false;
      return;
    }
    bool released, cancelled;
    base::SteadyTime release_at;
    std::uint64_t session = recording_.CurrentSession();
    {
      base::MutexLock lock(start_mu_);
      owned_mode_ = mode;
      released = released_during_start_;
      cancelled = cancelled_during_start_;
      release_at = pending_release_at_;
      start_in_flight_ = released_during_start_ = cancelled_during_start_ = false;
      // Zero when a release or cancel was noted, because this call ends the session itself below
      // and a later Stop must not end it again.
      owned_session_ = released || cancelled ? 0 : session;
    }
    if (cancelled) {
      // A cancel that came while the start ran drops the recording: it is not processed.
      log::Printf("[%s] 取消录音 (%s)", label_, ModeLabel(mode));
      recording_.CancelRecording(session);
    } else if (released) {
      log::Printf("[%s] 启动完成前已松开，立即结束录音并处理 (%s)", label_, ModeLabel(mode));
      recording_.StopRecordingAt(session, release_at == base::SteadyTime{} ? Now() : release_at);
    }
  }

  void Stop(base::SteadyTime at) {
    std::uint64_t session;
    VoiceRecordingMode mode;
    {
      base::MutexLock lock(start_mu_);
      if (start_in_flight_) {
        released_during_start_ = true;
        // Start passes this time on: with a release 80 ms after the press and a start that takes
        // 300 ms, the recording is stopped as of 80 ms, not 300.
        pending_release_at_ = at;
        return;
      }
      if (!OwnsCurrentLocked()) return;
      // Ownership is given up under the lock before the call, so of two racing stops or cancels
      // only one reaches the recording.
      session = std::exchange(owned_session_, 0);
      mode = owned_mode_;
    }
    log::Printf("[%s] 结束录音并处理 (%s)", label_, ModeLabel(mode));
    recording_.StopRecordingAt(session, at);
  }

  void Cancel() {
    std::uint64_t session;
    VoiceRecordingMode mode;
    {
      base::MutexLock lock(start_mu_);
      if (start_in_flight_) {
        cancelled_during_start_ = true;
        return;
      }
      if (!OwnsCurrentLocked()) return;
      session = std::exchange(owned_session_, 0);
      mode = owned_mode_;
    }
    log::Printf("[%s] 取消录音 (%s)", label_, ModeLabel(mode));
    recording_.CancelRecording(session);
  }

  base::SteadyTime Now() const { return shared_->clock.Now(); }

  // Whether the key started the running recording (or its start still runs).
  bool HoldsRecording() {
    base::MutexLock lock(start_mu_);
    return start_in_flight_ || OwnsCurrentLocked();
  }
  // Carried into a new binding while its key is held: the key's next release belongs to the
  // gesture that started the recording, whatever the new binding says.
  void MarkCarried() { carried_.store(true); }
  bool TakeCarried() { return carried_.exchange(false); }

 private:
  // The recording lock is taken after this key's start lock.
  bool OwnsCurrentLocked() const KORVALUNE_REQUIRES(start_mu_) {
    // The zero test matters because CurrentSession returns 0 when nothing runs: without it, a key
    // that owns nothing would match an idle recording as 0 == 0.
    return owned_session_ != 0 && recording_.CurrentSession() == owned_session_;
  }

  // Must stay declared before recording_: members are initialised in declaration order, and the
  // constructor reads recording_ through this member after moving the parameter into it.
  const std::shared_ptr<const KeyBinding::Shared> shared_;
  KeyRecording& recording_;
  const std::string label_;
  const product::CopySet copy_;
  base::Mutex start_mu_{base::LockRank::kKeyStart, "KeyRecorder::start_mu_"};  // the start lock
  bool start_in_flight_ KORVALUNE_GUARDED_BY(start_mu_) = false;
  bool released_during_start_ KORVALUNE_GUARDED_BY(start_mu_) = false;
  bool cancelled_during_start_ KORVALUNE_GUARDED_BY(start_mu_) = false;
  base::SteadyTime pending_release_at_ KORVALUNE_GUARDED_BY(start_mu_){};
  std::uint64_t owned_session_ KORVALUNE_GUARDED_BY(start_mu_) = 0;
  VoiceRecordingMode owned_mode_ KORVALUNE_GUARDED_BY(start_mu_) = VoiceRecordingMode::kAgent;
  mutable base::Mutex press_mu_{base::LockRank::kLeaf, "KeyRecorder::press_mu_"};
  base::SteadyTime pressed_at_ KORVALUNE_GUARDED_BY(press_mu_){};
  std::atomic<bool> carried_{false};
};

namespace {

std::size_t KeyIndex(device::Button button) {
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (kKeys[i] == button) return i;
  }
  return std::size(kKeys);
}

}  // namespace

KeyBinding::~KeyBinding() = default;

KeyBinding::KeyBinding(device::ButtonStateMachine& machines, KeyBindingParts parts)
    : machines_(machines),
      shared_(std::make_shared<const Shared>(
          Shared{parts, parts.clock ? *parts.clock : base::RealClock()})) {}

// Picks the settings by device profile: the two profiles named here have a three-key contract, any
// other uses the two side buttons, where the M key has no entry and gives no value. Takes no
// bind_mu_, as SetupButtonHandlers calls it with that lock held.
std::optional<config::MouseGestureActions> KeyBinding::GestureActionsForButton(
    device::Button button) const {
  KeySettings& settings = shared_->parts.settings;
  const std::string profile = shared_->parts.device.CurrentProfile();
  std::string contract;
  if (profile == "dongle_24g_v1") contract = "dongle_24g_three_key";
  if (profile == "command_ble_0601_v1") contract = "command_ble_0601_three_key";
  std::optional<config::MouseGestureActions> actions;
  if (!contract.empty()) {
    std::string id;
    if (button == device::Button::kAI) id = "ai_key";
    if (button == device::Button::kVoice) id = "voice_key";
    if (button == device::Button::kM) id = "m_key";
    if (id.empty()) return std::nullopt;
    settings.ReadConfig([&](const config::Config& cfg) {
      actions = config::MouseGestureActionsForContractButton(cfg, contract, 1, id);
    });
    return actions;
  }
  std::string id;
  if (button == device::Button::kAI) id = "side_button_1";
  if (button == device::Button::kVoice) id = "side_button_2";
  if (id.empty()) return std::nullopt;
  settings.ReadConfig([&](const config::Config& cfg) {
    actions = config::MouseGestureActionsForSideButton(cfg, id);
  });
  return actions;
}

void KeyBinding::SetupButtonHandlers() {
  base::MutexLock lock(bind_mu_);
  // A key held with the recording it started keeps its press state and its recorder: its
  // release ends that recording instead of being lost with the old binding.
  for (std::shared_ptr<KeyRecorder>& rec : recorders_) {
    // Decided before the handlers are cleared, since ClearButtonHandlersLocked takes a non-null
    // recorder as the sign of a held key.
    if (rec && rec->HoldsRecording()) {
      rec->MarkCarried();
    } else {
      rec.reset();
    }
  }
  ClearButtonHandlersLocked();
  // Counts whole rebindings; BindButtonActions and Unbind leave it unchanged.
  ++generation_;
  const product::CopySet copy = shared_->Copy();
  for (device::Button button : kKeys) {
    std::optional<config::MouseGestureActions> actions = GestureActionsForButton(button);
    // Such a key is left with its callbacks cleared. An empty action string is not "disabled", so
    // a key that has one is still bound.
    if (!actions ||
        (actions->click_action == "disabled" && actions->double_click_action == "disabled" &&
         actions->long_press_action == "disabled")) {
      log::Printf("%s 已禁用", ButtonLabel(button, copy));
      continue;
    }
    BindButtonActionsLocked(button, *actions);
  }
  SyncNativeButtonIsolation();
}

void KeyBinding::BindButtonActions(device::Button button,
                                   const config::MouseGestureActions& actions) {
  base::MutexLock lock(bind_mu_);
  BindButtonActionsLocked(button, actions);
}

void KeyBinding::Unbind() {
  base::MutexLock lock(bind_mu_);
  // Dropped first, so that no key counts as held and each machine found is reset below.
  for (std::shared_ptr<KeyRecorder>& rec : recorders_) rec.reset();
  ClearButtonHandlersLocked();
}

void KeyBinding::ClearButtonHandlersLocked() {
  for (device::Button button : kKeys) {
    device::KeyStateMachine* key = machines_.Key(button);
    if (!key) continue;
    const bool held = recorders_[KeyIndex(button)] != nullptr;
    key->OnPress(nullptr);
    key->OnClick(nullptr);
    key->OnDoubleClick(nullptr);
    key->OnLongPress(nullptr);
    key->OnLongPressStart(nullptr);
    key->OnLongPressEnd(nullptr);
    key->SetLongPressEnabled(true);
    // Resetting a held key would drop the press state that its coming release depends on.
    if (!held) key->Reset();
  }
}

void KeyBinding::BindButtonActionsLocked(device::Button button,
                                         const config::MouseGestureActions& actions) {
  device::KeyStateMachine* key = machines_.Key(button);
  if (!key) return;
  const product::CopySet copy = shared_->Copy();
  const std::string label = ButtonLabel(button, copy);
  const std::optional<VoiceRecordingMode> click_mode =
      RecordingModeForMouseAction(actions.click_action);
  const std::optional<VoiceRecordingMode> double_mode =
      RecordingModeForMouseAction(actions.double_click_action);
  const std::optional<VoiceRecordingMode> long_mode =
      RecordingModeForMouseAction(actions.long_press_action);

  // True for click "voice_input_toggle" with an empty or "disabled" long press. With click
  // "voice_input" and long press "disabled" it is false: the press has already begun a recording,
  // and OnLongPressStart is what cancels it when the key is held.
  const bool long_press_off =
      actions.click_action == "voice_input_toggle" &&
      (actions.long_press_action.empty() || actions.long_press_action == "disabled");
  key->SetLongPressEnabled(!long_press_off);
  log::Printf(
      "侧键动作绑定: button=%s click=%s clickRecording=%t double=%s doubleRecording=%t long=%s "
      "longRecording=%t",
      label, actions.click_action, click_mode.has_value(), actions.double_click_action,
      double_mode.has_value(), actions.long_press_action, long_mode.has_value());

  const std::shared_ptr<const Shared> shared = shared_;
  std::shared_ptr<KeyRecorder>& slot = recorders_[KeyIndex(button)];
  if (!slot || !slot->HoldsRecording()) slot = std::make_shared<KeyRecorder>(shared, label, copy);
  // A copy of the pointer, not a reference to the slot: a later rebinding may reset or replace the
  // slot while a callback still uses the recorder.
  const std::shared_ptr<KeyRecorder> rec = slot;
  auto execute = [shared, label](const std::string& action, std::string_view gesture) {
    shared->parts.actions.Execute(action, label, gesture);
  };

  // A click recording starts here, before the gesture is known. A click then ends it, and a long
  // press keeps, replaces or cancels it.
  key->OnPress([shared, rec, label, click_mode] {
    // First: the window the user pressed in, before the long press and the recording's start.
    shared->parts.recording.NotePress();
    const base::SteadyTime now = shared->Now();
    rec->TakeCarried();  // a new press: the held one is over
    rec->SetPressedAt(now);
    if (!click_mode) return;
    log::Printf("[%s] 按下 → 准备单击录音 (%s)", label, rec->ModeLabel(*click_mode));
    rec->Start(*click_mode, RecordingTiming{now, {}, false});
  });
  // The carried mark is tested first: if the key was rebound from "voice_input" to
  // "voice_input_toggle" while held, its release stops the old recording and does not toggle.
  key->OnClick([shared, rec, label, click_mode, action = actions.click_action, execute] {
    if (rec->TakeCarried()) {
      rec->Stop(shared->Now());
    } else if (click_mode) {
      log::Printf("[%s] 单击 → %s", label, rec->ModeLabel(*click_mode));
      rec->Stop(shared->Now());
    } else if (action == "voice_input_toggle") {
      shared->parts.continuous.ToggleContinuousVoiceInput(label);
    } else {
      execute(action, "单击");
    }
    // Reached from each branch, so the NotePress made at the press is matched whatever the action
    // was.
    shared->parts.recording.PressOver();
  });
  if (actions.double_click_action != "disabled") {
    key->OnDoubleClick(
        [shared, rec, label, double_mode, action = actions.double_click_action, execute] {
          if (rec->TakeCarried()) {
            rec->Stop(shared->Now());
          } else if (double_mode) {
            log::Printf("[%s] 双击 → %s", label, rec->ModeLabel(*double_mode));
            rec->Stop(shared->Now());
          } else {
            execute(action, "双击");
          }
          shared->parts.recording.PressOver();
        });
  }
  // With click "voice_input" and long press "ai_assistant", the dictation begun at the press is
  // cancelled before the agent recording is started. With the same mode for both, Start finds the
  // key's own session and the first recording goes on. Without a long-press mode, the click's
  // recording is just cancelled.
  key->OnLongPressStart([shared, rec, label, click_mode, long_mode] {
    if (long_mode) {
      log::Printf("[%s] 长按开始 → %s", label, rec->ModeLabel(*long_mode));
      if (click_mode && *click_mode != *long_mode) rec->Cancel();
      shared->parts.recording.ShowPreparingCard(*long_mode, label);
      rec->Start(*long_mode, RecordingTiming{rec->PressedAt(), shared->Now(), false});
    } else if (click_mode) {
      rec->Cancel();
    }
  });
  // An action that is not a recording runs here, at the release, not when the hold is recognised.
  key->OnLongPressEnd([shared, rec, label, long_mode, action = actions.long_press_action, execute] {
    if (rec->TakeCarried()) {
      log::Printf("[%s] 长按松开 → 结束重新绑定前开始的录音", label);
      rec->Stop(shared->Now());
    } else if (long_mode) {
      log::Printf("[%s] 长按松开 → %s", label, rec->ModeLabel(*long_mode));
      shared->parts.recording.DismissPreparingCard(*long_mode);
      rec->Stop(shared->Now());
    } else {
      execute(action, "长按");
    }
    shared->parts.recording.PressOver();
  });
}

// Copies the button settings inside ReadConfig and works on the copy afterwards. The last field is
// true when one key serves both roles, as when both settings name "ai".
DeviceSessionKeys::Labels KeyBinding::KeyLabels() {
  KeySettings& settings = shared_->parts.settings;
  const product::CopySet copy = settings.Copy();
  config::ButtonConfig buttons;
  settings.ReadConfig([&](const config::Config& cfg) { buttons = cfg.button; });
  const device::Button voice = VoiceButton(buttons);
  const device::Button dictation = DictationButton(buttons);
  return Labels{ButtonLabel(voice, copy), ButtonLabel(dictation, copy), voice == dictation};
}

// Isolation is wanted only for the one profile below, with the device connected and a voice key
// that has some action other than "disabled". The device is told either way, so false withdraws an
// earlier request.
void KeyBinding::SyncNativeButtonIsolation() const {
  KeyDevice& mouse = shared_->parts.device;
  bool wanted = false;
  const std::string profile = mouse.CurrentProfile();
  if (profile == "command_ble_0601_v1" && mouse.DeviceConnected()) {
    std::optional<config::MouseGestureActions> voice =
        GestureActionsForButton(device::Button::kVoice);
    wanted =
        voice && (voice->click_action != "disabled" || voice->double_click_action != "disabled" ||
                  voice->long_press_action != "disabled");
  }
  mouse.SetNativeIsolation(device::Button::kVoice, wanted);
  InputMonitoringPermission& permission = shared_->parts.input_monitoring;
  // Tested left to right: the issue is reported only when isolation is wanted and the permission
  // is missing, and logged only if the report returns true.
  if (wanted && !permission.InputMonitoringGranted() && permission.ReportInputMonitoringIssue()) {
    log::Printf("语音键原生点击隔离缺输入监视权限，已上报权限引导");
  }
}

std::uint64_t KeyBinding::Generation() const {
  base::MutexLock lock(bind_mu_);
  return generation_;
}

}  // namespace korvalune::core
