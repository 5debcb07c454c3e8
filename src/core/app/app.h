// App: the one runtime object of the process and its composition root. It builds the
// components in a fixed order (NewAppWithOptions), starts their workers (Start) and takes them
// down in two stages (BeginShutdown, Shutdown), each at most once whoever calls it. The lock
// order is in core/shared/lock_order.h.
//
// Every operation that the control API can reach is safe on an App whose construction is still
// running: the configuration hook (construction step 7) sees the App with its configuration,
// manager, session store, key machines, components and speech client in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/manager.h"
#include "agent/session_store.h"
#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "config/mouse_contract.h"
#include "config/mouse_control.h"
#include "core/app/agent_runtime_adapter.h"
#include "core/app/continuous_dictation_adapter.h"
#include "core/app/diagnostic_export.h"
#include "core/app/dictation_runtime_adapter.h"
#include "core/app/local_commands_adapter.h"
#include "core/app/mouse_actions_adapter.h"
#include "core/app/permission_registry_adapter.h"
#include "core/app/runtime_status.h"
#include "core/app/runtime_status_adapter.h"
#include "core/app/translation_adapter.h"
#include "core/app/voice_recording_adapter.h"
#include "core/keys/key_binding.h"
#include "core/keys/mouse_actions.h"
#include "core/keys/system_actions.h"
#include "core/link/bluetooth_permission.h"
#include "core/link/device_issue_registry.h"
#include "core/link/device_session.h"
#include "core/shared/card_service.h"
#include "core/shared/copy_source.h"
#include "core/shared/live_config.h"
#include "core/shared/lock_order.h"
#include "core/shared/permission_registry.h"
#include "core/shared/tray_service.h"
#include "core/tasks/agent_runtime.h"
#include "core/tasks/agent_setup.h"
#include "core/text/dictation_write_lease.h"
#include "core/text/edit_observer.h"
#include "core/text/handoff.h"
#include "core/text/voice_translation_delivery.h"
#include "core/translation/translation.h"
#include "core/translation/translation_text_channel.h"
#include "core/voice/continuous_dictation.h"
#include "core/voice/dictation_runtime.h"
#include "core/voice/local_commands.h"
#include "core/voice/voice_recording.h"
#include "device/key_state_machine.h"
#include "product/copy.h"
#include "stt/stt.h"

namespace korvalune::core {

class App;

// The device contract the second-version mouse settings edit.
struct MouseContractIdentity {
  std::string id;
  std::int64_t version = 0;
};

struct AppOptions {
  bool embedded = false;
  // Construction step 7: called with the App after the speech client is built and before the
  // companion start and the agent registration.
  std::function<void(App&)> configure;
  // Removes the pid file at shutdown; set by the process that wrote it, else nothing is removed.
  std::function<void()> remove_pid_file;

  // Seams; an empty one takes the default.
  base::Clock* clock = nullptr;  // the real clock
  // The pauses of typing (between runs, deletions and read-backs) and before a spoken
  // translation or a text command types; null: the real clock.
  base::Clock* text_pause_clock = nullptr;
  std::function<config::Config()> load_config;                          // config::Load
  std::function<std::shared_ptr<agent::SessionStore>()> open_sessions;  // SessionStore::New
  std::function<std::shared_ptr<stt::STT>(const config::STTConfig&, stt::DeviceIDResolver)>
      build_stt;  // stt::BuildSTT
  AgentSeams agents;
  // The task-slot list after every change (the tray's task-slot menu); by default nothing.
  agent::Manager::SessionsCallback on_task_slots;
  // Every task update, after the task cards; by default nothing.
  agent::Manager::TaskCallback on_task_update;
  // Writes the recent logs to a feedback file (notification::ExportRecentLog).
  std::function<base::Result<std::string>()> export_recent_log;
  // The cards of every component; null: the card layer.
  CardService* cards = nullptr;
  // The status-bar menu of the agent runtime; null: the tray.
  TrayService* tray = nullptr;
  // The desktop's services behind the mouse's system actions; null: DefaultSystemServices.
  SystemServices* system = nullptr;
  // Writes the configuration after an agent switch; by default Config::Save.
  std::function<base::Error(const config::Config&)> save_config;
  // The companion bridge's health check; by default agent::MavlinEndpointReachable.
  std::function<bool(std::string_view endpoint)> bridge_reachable;
  // The device factories, probes and monitor intervals (the product devices by default).
  DeviceConnectionRuntime devices;
  base::Duration cleanup_limit = std::chrono::seconds(3);
  base::Duration drain_limit = std::chrono::seconds(10);
};

class App final : public CopySource {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds and wires the runtime; never fails.
  static std::shared_ptr<App> NewAppWithOptions(AppOptions options);

  // Starts the workers; returns at once.
  void Start();
  // The first shutdown stage: new write leases refused, the voice key's isolation off, the
  // recording cancelled. At most once; a caller that arrives meanwhile waits for it.
  void BeginShutdown();
  // BeginShutdown, then once: drains the write leases (bounded), stops the device monitor,
  // removes the pid file and runs the clean-up worker, waiting for it up to the clean-up limit.
  void Shutdown();

  // The dictation write lease (see DictationWriteLease).
  [[nodiscard]] base::Result<DictationWriteLease::Release> AcquireDictationWrite();
  [[nodiscard]] base::Error CheckDictationWriteAllowed() const;
  bool ShuttingDown() const { return lease_.ShuttingDown(); }

  product::CopySet Copy() const override { return live_.Copy(); }
  // The live configuration; its read side is what the components that read the settings hold.
  LiveConfig& LiveConfiguration() { return live_; }
  // fn with the configuration under the configuration lock (read side).
  void ReadConfig(const std::function<void(const config::Config&)>& fn) { live_.ReadConfig(fn); }
  std::string RedactText(std::string_view text) const { return live_.RedactText(text); }
  // The configured spoken commands, copied under the configuration read lock.
  std::optional<std::vector<config::LocalCommandConfig>> ConfiguredLocalCommands() const;
  bool IsConnected() const;
  bool IsPhysicalMouseConnected() const;

  // The status snapshot served to the companion; a zero last_seen_at means now.
  core::RuntimeStatus GetRuntimeStatus(std::string_view version,
                                       base::WallTime last_seen_at = {}) const;
  // The current mouse's cloud device id, normalized; empty when it has none or is not one of
  // the two known profiles.
  std::string RuntimeCloudDeviceID() const;
  // The control API's Bluetooth warm-up request.
  BluetoothWarmupResult RequestBluetoothWarmup();
  // Voice start checks: an authorised Bluetooth link for a Bluetooth mouse, and the mouse's
  // cloud id when the cloud recogniser is configured (each shows its card when it refuses).
  bool EnsureBluetoothVoicePermissionReady();
  bool EnsureCloudSTTDeviceIDReady(std::string_view source, VoiceRecordingMode mode);

  // The mouse settings the companion edits. The first version is one record of side
  // buttons, local commands, speech and translation settings; a successful update is saved,
  // then the speech client is rebuilt (its warm-up started) and the keys are rebound. The
  // second version edits one gesture at a time in the active device contract, checked by
  // revision; a successful change is saved and the keys are rebound. A failed change leaves
  // the live configuration as it was (a save failure restores it from a copy).
  config::MouseControlConfig RuntimeMouseConfig(base::WallTime now) const;
  // The speech settings dialog's answer: applied to the live configuration and saved, then the
  // speech client rebuilt (its warm-up started). A failed save is returned; the new settings
  // and client stay in use all the same.
  [[nodiscard]] base::Error UpdateSTTConfig(std::string_view provider, std::string_view endpoint,
                                            std::string_view api_key, std::string_view model);
  [[nodiscard]] base::Result<config::MouseControlConfig> UpdateRuntimeMouseConfig(
      const config::MouseControlUpdate& update, base::WallTime now);
  [[nodiscard]] base::Result<config::MouseContractSnapshot> RuntimeMouseDeviceConfig();
  [[nodiscard]] base::Result<config::MouseContractSnapshot> UpdateRuntimeMouseDeviceConfig(
      const config::MouseContractPatch& patch);
  [[nodiscard]] base::Result<config::MouseContractSnapshot> ResetRuntimeMouseDeviceConfig(
      const config::MouseContractReset& reset);
  // The contract of the current mouse's profile (no mouse: the Bluetooth one); nothing for a
  // profile without a contract.
  std::optional<MouseContractIdentity> ActiveMouseContractIdentity() const;
  // Device and companion diagnostics into the log, then the recent logs into a feedback file.
  DiagnosticExportResult ExportRuntimeDiagnostics() const;

  // Accessors.
  bool Embedded() const { return embedded_; }
  config::Config GetConfig() const;  // a copy taken under the configuration lock
  // Runs fn with the live configuration under the configuration lock (write side).
  void UpdateConfig(const std::function<void(config::Config&)>& fn);
  std::string GetDefaultAgent() const;
  std::vector<std::string> GetRegisteredAgents() const;
  std::string GetActiveTaskSlotID() const;
  std::shared_ptr<stt::STT> STT() const;
  void SetTextInputPermissionGuideFunc(std::function<void()> f);
  void SetScreenRecordingPermissionGuideFunc(std::function<void()> f);
  std::function<void()> TextInputPermissionGuideFunc() const;
  std::function<void()> ScreenRecordingPermissionGuideFunc() const;

  // The agent runtime and what the tray and the voice side call on it.
  AgentRuntime& Agents() { return *agent_rt_; }
  std::map<std::string, bool> GetAgentStatus() const { return agent_rt_->GetAgentStatus(); }
  std::vector<systray::TaskSlotState> GetTaskSlots() const { return agent_rt_->GetTaskSlots(); }
  [[nodiscard]] base::Error NewTaskSlot() { return agent_rt_->NewTaskSlot(); }
  bool SwitchTaskSlot(const std::string& id) { return agent_rt_->SwitchTaskSlot(id); }
  bool ArchiveTaskSlot(const std::string& id) { return agent_rt_->ArchiveTaskSlot(id); }
  bool TrySwitchAgent(const std::string& name) { return agent_rt_->TrySwitchAgent(name); }
  // A spoken task without a recording of its own (its pending text and mouse checks already
  // done): a configured local command runs instead of going to an agent, a text command typing
  // into the target in front when the task is accepted.
  void SubmitSpokenTask(std::string_view text);
  void OpenLatestCodexTask() { agent_rt_->OpenLatestCodexTask(); }
  // The text channel's runtime parts (core/text/).
  text::DictationHandoff& Handoff() { return handoff_; }
  // The user has taken over the dictation target (the post-release watch, the Return action).
  void HandOffDictationInput() { handoff_.HandOffDictationInput(); }
  text::VoiceTranslationDelivery& TranslationDelivery() { return translation_delivery_; }
  // What the translations use of the text layer (deliveries and the selected text).
  TranslationTextChannel& TranslationText() { return translation_text_; }
  text::VoiceEditObserver& EditObserver() { return edit_observer_; }

  agent::Manager& AgentManager() { return *agent_mgr_; }
  DeviceSession& Devices() { return *devices_; }
  VoiceRecording& Recording() { return *recording_; }
  DictationRuntime& Dictation() { return *dictation_; }
  Translation& Translations() { return *translation_; }
  ContinuousDictation& Continuous() { return *continuous_; }
  KeyBinding& Keys() { return *keys_; }
  MouseActions& Actions() { return *actions_; }
  LocalCommands& SpokenCommands() { return *local_commands_; }
  PermissionRegistry& Permissions() const { return permissions_; }
  DeviceIssueRegistry& DeviceIssues() const { return device_issues_; }
  BluetoothPermission& Bluetooth() { return *bluetooth_; }
  device::ButtonStateMachine& ButtonMachines() { return *btn_sm_; }
  // The App's crash-guarded workers started by Start (joined by the destructor).
  base::Clock& Clock() const { return clock_; }

 private:
  // The adapters that reach the components at the time of each call.
  friend class MouseActionsAdapter;
  friend class TranslationAdapter;
  friend class PermissionRegistryAdapter;  // reaches the Bluetooth permission once it is built

  App(AppOptions options, config::Config cfg, std::shared_ptr<agent::SessionStore> store);
  void RunCleanup();
  void SpawnGuarded(std::string name, std::function<void()> body);
  std::string CurrentSTTDeviceID() const;
  // A speech client for the settings given, with the App's cloud-device-id resolver.
  std::shared_ptr<stt::STT> BuildSTTClient(const config::STTConfig& settings);
  // After a successful first-version update: the new speech client in place (warm-up
  // started) and the keys rebound.
  void RebuildAfterMouseConfigUpdate() KORVALUNE_REQUIRES(settings_mu_);
  // A speech client for the live settings in place of the old one, its warm-up started.
  void RebuildSTTClient() KORVALUNE_REQUIRES(settings_mu_);
  // Rebinds the key gestures from the live button settings.
  void RebindKeys() KORVALUNE_REQUIRES(settings_mu_);
  // Runs change on the live configuration under the configuration lock and saves it; on an
  // error of either the live configuration is restored from a copy taken first.
  template <class T>
  base::Result<T> ChangeMouseContract(
      const std::function<base::Result<T>(config::Config&, const MouseContractIdentity&)>& change);

  AppOptions options_;
  std::weak_ptr<App> weak_self_;  // for resolvers handed to clients that may outlive the App
  base::Clock& clock_;
  const bool embedded_;
  // What the components call in one another; declared before them, so they outlive them.
  MouseActionsAdapter mouse_actions_adapter_{*this};
  TranslationAdapter translation_adapter_{*this};
  PermissionRegistryAdapter permission_registry_adapter_{*this};
  RuntimeStatusAdapter runtime_status_adapter_{*this};

  // One change of the mouse settings at a time, with the speech-client rebuild and the key
  // rebinding that follow it, so a later change is never overtaken by an earlier one's
  // rebuild; taken before config_mu_.
  base::Mutex settings_mu_ KORVALUNE_ACQUIRED_BEFORE(live_.mu){base::LockRank::kAppSettings,
                                                               "App::settings_mu_"};
  // The configuration, and the speech client built from it under the same lock.
  LiveConfig live_;
  std::shared_ptr<stt::STT> stt_ KORVALUNE_GUARDED_BY(live_.mu);

  std::shared_ptr<agent::SessionStore> session_store_;
  // The agent runtime's configuration and bridge check; outlives the runtime.
  std::unique_ptr<AgentRuntimeAdapter> agent_runtime_adapter_;
  // Declared before the manager: the manager's last task reports still reach it.
  std::unique_ptr<AgentRuntime> agent_rt_;
  std::unique_ptr<agent::Manager> agent_mgr_;
  std::unique_ptr<device::ButtonStateMachine> btn_sm_;
  // The device session's speech settings and tray readiness, as the composition answers them;
  // they outlive the session.
  std::unique_ptr<CloudSpeechSettings> device_speech_;
  std::unique_ptr<ReadinessDisplay> device_readiness_;
  std::unique_ptr<DeviceSession> devices_;
  std::unique_ptr<BluetoothPermission> bluetooth_;
  std::unique_ptr<KeyBinding> keys_;
  // The dictation engine's host, the translations, the voice recording session and
  // continuous dictation, taken down in the reverse order by the destructor.
  std::unique_ptr<DictationRuntimeAdapter> dictation_runtime_adapter_;
  std::unique_ptr<DictationRuntime> dictation_;
  std::unique_ptr<Translation> translation_;
  // What the recording works with; outlives it.
  std::unique_ptr<VoiceRecordingAdapter> voice_recording_adapter_;
  std::unique_ptr<VoiceRecording> recording_;
  std::unique_ptr<ContinuousDictationAdapter> continuous_dictation_adapter_;
  std::unique_ptr<ContinuousDictation> continuous_;
  DictationWriteLease lease_;
  // The text layer's typing over the desktop in force when the App is built.
  text::TextInput text_input_{platform::CurrentDesktop(), options_.text_pause_clock
                                                              ? *options_.text_pause_clock
                                                              : base::RealClock()};
  text::DictationHandoff handoff_{lease_, text_input_.Desktop(), clock_};
  text::VoiceTranslationDelivery translation_delivery_{text_input_, lease_, handoff_};
  TextTranslationChannel translation_text_{translation_delivery_};
  text::VoiceEditObserver edit_observer_{text_input_.Desktop()};
  // The key gestures' action dispatch and the spoken local commands; declared after the text
  // channel parts they use, so they go first.
  std::unique_ptr<MouseActions> actions_;
  std::unique_ptr<LocalCommandsAdapter> local_commands_adapter_;
  std::unique_ptr<LocalCommands> local_commands_;
  // The permission problems met and the installed checks; takes its own leaf lock.
  mutable PermissionRegistry permissions_;
  // The device issues (cloud id missing, Bluetooth service unavailable); its own leaf lock.
  mutable DeviceIssueRegistry device_issues_;

  mutable base::Mutex guides_mu_{base::LockRank::kLeaf, "App::guides_mu_"};  // the guides
  std::function<void()> text_input_guide_ KORVALUNE_GUARDED_BY(guides_mu_);
  std::function<void()> screen_recording_guide_ KORVALUNE_GUARDED_BY(guides_mu_);

  // The two shutdown stages, each run once and outside every lock (they join workers and call
  // into the components): the first caller claims a stage and runs it; a caller arriving
  // meanwhile waits until it has run.
  struct ShutdownStage {
    std::atomic<bool> claimed{false};
    base::OneShotEvent done;
  };
  ShutdownStage begin_stage_;  // BeginShutdown
  ShutdownStage stop_stage_;   // the rest of Shutdown

  base::BlockingPool workers_;  // SpawnGuarded's, joined at the end of the destructor
  // The warm-ups of speech clients rebuilt after a settings update (finished ones are reaped
  // at the next start); declared last, so they are joined before anything else goes.
  base::BlockingPool warmups_;
};

}  // namespace korvalune::core
