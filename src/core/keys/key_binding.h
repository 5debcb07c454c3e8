// Binding the keys' gestures to actions: for each of the three keys the actions of the current
// device's contract (or of the legacy side-button settings) decide what its press, click,
// double click and long press do. Recording actions start and stop a voice recording; the
// continuous-dictation toggle on a click switches continuous dictation; every other action goes
// to the action dispatcher.
//
// Every (re)binding runs under one lock, so the control API (which answers while the App is
// still being built) and construction never interleave two bindings; the key machines swap
// each callback under their own lock. The configuration is read only through
// KeySettings::ReadConfig, which holds the configuration lock for reading, so no read races an
// update.
//
// Each bound key has its own recording state: a key's release only stops a recording that this
// key started, also when the keys were rebound while it was held. Its start lock comes before the
// recording lock; the recording calls are made without it. Callbacks run on the device's key-event
// worker and on the machines' timer workers; they hold the collaborators and their key's state,
// not this object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/actions.h"
#include "config/config.h"
#include "core/keys/mouse_actions.h"
#include "core/link/key_device.h"
#include "core/shared/live_config.h"
#include "core/shared/lock_order.h"
#include "core/shared/permission_registry.h"
#include "core/trace/recording_timing.h"
#include "core/trace/voice_recording_mode.h"
#include "device/key_state_machine.h"
#include "product/copy.h"

namespace korvalune::core {

// "ai_assistant" → agent, "voice_input" → dictation, "voice_translate" → voice translation.
std::optional<VoiceRecordingMode> RecordingModeForMouseAction(std::string_view action);
// The mode's label in log lines ("语音翻译" in every locale for translation).
std::string VoiceRecordingModeLabel(VoiceRecordingMode mode, const product::CopySet& copy);
std::string ButtonLabel(device::Button button, const product::CopySet& copy);
// A configured key name after trimming and lower-casing: the key and whether it is enabled.
std::pair<device::Button, bool> ParseOptionalButtonName(std::string_view name,
                                                        device::Button fallback);
// The keys named in card texts.
device::Button VoiceButton(const config::ButtonConfig& button);
device::Button DictationButton(const config::ButtonConfig& button);

// The configuration and the texts: the read side of the live configuration the App owns.
using KeySettings = ConfigReader;

// The recording session as the keys drive it. The session calls name the recording they act on,
// so a late one never reaches a newer recording. Called without a key's start lock held, except
// CurrentSession, which takes the recording lock after it.
class KeyRecording {
 public:
  virtual ~KeyRecording() = default;
  // A key went down: what is in front now is where a recording this press starts types, however
  // late its start captures its target. PressOver once the gesture has ended.
  virtual void NotePress() = 0;
  virtual void PressOver() = 0;
  // False when the start was refused.
  virtual bool StartRecording(VoiceRecordingMode mode, const RecordingTiming& timing) = 0;
  virtual void StopRecordingAt(std::uint64_t session, base::SteadyTime at) = 0;
  virtual void CancelRecording(std::uint64_t session) = 0;
  // The running recording's session number; 0 when none runs.
  virtual std::uint64_t CurrentSession() = 0;
  virtual void ShowPreparingCard(VoiceRecordingMode mode, std::string_view label) = 0;
  virtual void DismissPreparingCard(VoiceRecordingMode mode) = 0;
};

// The continuous-dictation toggle on a click.
class ContinuousDictationToggle {
 public:
  virtual ~ContinuousDictationToggle() = default;
  virtual void ToggleContinuousVoiceInput(std::string_view label) = 0;
};

// What the binding and its callbacks use; each outlives the KeyBinding and its callbacks.
struct KeyBindingParts {
  KeyDevice& device;
  KeySettings& settings;
  KeyRecording& recording;
  GestureActionDispatch& actions;
  ContinuousDictationToggle& continuous;
  InputMonitoringPermission& input_monitoring;
  base::Clock* clock = nullptr;  // the real clock when unset
};

class KeyRecorder;

// Also the keys as the device session drives them: the accepted key events go straight into the
// key machines, whose callbacks this binding installs.
class KeyBinding final : public DeviceSessionKeys {
 public:
  KeyBinding(device::ButtonStateMachine& machines, KeyBindingParts parts);
  ~KeyBinding() override;

  // Rebuilds the whole binding from the current configuration and device. Must not be called
  // while the configuration lock is held for writing.
  void SetupButtonHandlers();
  // The same; the settings are read again under the configuration lock, so the copy given
  // here is not used.
  void SetupButtonHandlers(const config::ButtonConfig& /*unused*/) { SetupButtonHandlers(); }
  // Installs one key's callbacks for the actions given (any combination is accepted).
  void BindButtonActions(device::Button button, const config::MouseGestureActions& actions);
  // Removes every gesture handler and forgets the keys' state (at shutdown).
  void Unbind();
  // The key's actions and whether the key is known for the current device.
  std::optional<config::MouseGestureActions> GestureActionsForButton(device::Button button) const;
  void SyncNativeButtonIsolation() const;
  // Bindings made so far.
  std::uint64_t Generation() const;

  // DeviceSessionKeys. RebindGestures is SetupButtonHandlers; the labels read the button
  // settings under the configuration lock.
  void RebindGestures() override { SetupButtonHandlers(); }
  void FeedButton(device::ButtonEvent event) override { machines_.HandleEvent(event); }
  void ResetButtons() override { machines_.Reset(); }
  std::optional<config::MouseGestureActions> GestureActions(device::Button button) override {
    return GestureActionsForButton(button);
  }
  void SyncIsolation() override { SyncNativeButtonIsolation(); }
  Labels KeyLabels() override;

 public:
  struct Shared;  // the collaborators and clock the callbacks hold

 private:
  void ClearButtonHandlersLocked() KORVALUNE_REQUIRES(bind_mu_);
  void BindButtonActionsLocked(device::Button button, const config::MouseGestureActions& actions)
      KORVALUNE_REQUIRES(bind_mu_);

  device::ButtonStateMachine& machines_;
  const std::shared_ptr<const Shared> shared_;
  // One binding at a time.
  mutable base::Mutex bind_mu_{base::LockRank::kKeyBinding, "KeyBinding::bind_mu_"};
  std::uint64_t generation_ KORVALUNE_GUARDED_BY(bind_mu_) = 0;
  // Each key's recorder of the current binding (AI, voice, M).
  std::shared_ptr<KeyRecorder> recorders_[3] KORVALUNE_GUARDED_BY(bind_mu_);
};

}  // namespace korvalune::core
