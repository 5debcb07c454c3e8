// App: the one runtime object of the process and its composition root. It builds the
// components in a fixed order (NewAppWithOptions), starts their workers (Start) and takes them
// down in two stages (BeginShutdown, Shutdown), each at most once whoever calls it. The lock
// order is in core/lock_order.h.
//
// Every operation that the control API can reach is safe on an App whose construction is still
// running: the configuration hook (construction step 7) sees the App with its configuration,
// manager, session store, key machines, components and speech client in place.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/manager.h"
#include "agent/session_store.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "core/agent_setup.h"
#include "core/bluetooth_permission.h"
#include "core/device_issues.h"
#include "core/device_session.h"
#include "core/key_binding.h"
#include "core/permission_registry.h"
#include "core/runtime_status.h"
#include "core/voice_recording.h"
#include "core/write_lease.h"
#include "device/key_state_machine.h"
#include "product/copy.h"
#include "stt/stt.h"

namespace korvalune::core {

class App;

struct AppOptions {
  bool embedded = false;
  // Construction step 7: called with the App after the speech client is built and before the
  // companion start and the agent registration.
  std::function<void(App&)> configure;
  // Removes the pid file at shutdown; set by the process that wrote it, else nothing is removed.
  std::function<void()> remove_pid_file;

  // Seams; an empty one takes the default.
  base::Clock* clock = nullptr;                                         // the real clock
  std::function<config::Config()> load_config;                          // config::Load
  std::function<std::shared_ptr<agent::SessionStore>()> open_sessions;  // SessionStore::New
  std::function<std::shared_ptr<stt::STT>(const config::STTConfig&, stt::DeviceIDResolver)>
      build_stt;  // stt::BuildSTT
  AgentSeams agents;
  // The task-slot list after every change (the tray's task-slot menu); by default nothing.
  agent::Manager::SessionsCallback on_task_slots;
  // Every task update (the task cards); by default nothing.
  agent::Manager::TaskCallback on_task_update;
  // The device factories, probes and monitor intervals (the product devices by default).
  DeviceConnectionRuntime devices;
  base::Duration cleanup_limit = std::chrono::seconds(3);
  base::Duration drain_limit = std::chrono::seconds(10);
};

class App {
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

  product::CopySet Copy() const;
  std::string RedactText(std::string_view text) const;
  bool IsConnected() const;
  bool IsPhysicalMouseConnected() const;

  // The status snapshot served to the companion; a zero last_seen_at means now.
  core::RuntimeStatus GetRuntimeStatus(std::string_view version,
                                       base::WallTime last_seen_at = {}) const;
  // What the status snapshot reads from this App.
  RuntimeStatusSources StatusSources() const;
  // The current mouse's cloud device id, normalized; empty when it has none or is not one of
  // the two known profiles.
  std::string RuntimeCloudDeviceID() const;
  // The control API's Bluetooth warm-up request.
  BluetoothWarmupResult RequestBluetoothWarmup();
  // Voice start checks: an authorised Bluetooth link for a Bluetooth mouse, and the mouse's
  // cloud id when the cloud recogniser is configured (each shows its card when it refuses).
  bool EnsureBluetoothVoicePermissionReady();
  bool EnsureCloudSTTDeviceIDReady(std::string_view source, VoiceRecordingMode mode);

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

  agent::Manager& AgentManager() { return *agent_mgr_; }
  DeviceSession& Devices() { return *devices_; }
  VoiceRecording& Recording() { return recording_; }
  KeyBinding& Keys() { return *keys_; }
  PermissionRegistry& Permissions() const { return permissions_; }
  DeviceIssueRegistry& DeviceIssues() const { return device_issues_; }
  BluetoothPermission& Bluetooth() { return *bluetooth_; }
  device::ButtonStateMachine& ButtonMachines() { return *btn_sm_; }
  // The App's crash-guarded workers started by Start (joined by the destructor).
  base::Clock& Clock() const { return clock_; }

 private:
  App(AppOptions options, config::Config cfg, std::shared_ptr<agent::SessionStore> store);
  void SetupEventHandlers();
  void RunCleanup();
  void SpawnGuarded(std::string name, std::function<void()> body);
  std::string CurrentSTTDeviceID() const;
  DeviceSessionEnv DeviceEnv();

  AppOptions options_;
  base::Clock& clock_;
  const bool embedded_;

  mutable base::SharedMutex config_mu_;  // the live configuration; first in the lock order
  config::Config cfg_ KORVALUNE_GUARDED_BY(config_mu_);
  std::shared_ptr<stt::STT> stt_ KORVALUNE_GUARDED_BY(config_mu_);

  std::shared_ptr<agent::SessionStore> session_store_;
  std::unique_ptr<agent::Manager> agent_mgr_;
  std::unique_ptr<device::ButtonStateMachine> btn_sm_;
  std::unique_ptr<DeviceSession> devices_;
  std::unique_ptr<BluetoothPermission> bluetooth_;
  std::unique_ptr<KeyBinding> keys_;
  VoiceRecording recording_;
  DictationWriteLease lease_;
  // The permission problems met and the installed checks; takes its own leaf lock.
  mutable PermissionRegistry permissions_;
  // The device issues (cloud id missing, Bluetooth service unavailable); its own leaf lock.
  mutable DeviceIssueRegistry device_issues_;

  mutable base::Mutex guides_mu_;  // the permission guides; a leaf lock
  std::function<void()> text_input_guide_ KORVALUNE_GUARDED_BY(guides_mu_);
  std::function<void()> screen_recording_guide_ KORVALUNE_GUARDED_BY(guides_mu_);

  base::Mutex begin_mu_;  // BeginShutdown at most once; late callers wait on it; a leaf lock
  bool begun_ KORVALUNE_GUARDED_BY(begin_mu_) = false;
  base::Mutex stop_mu_;  // the clean-up of Shutdown at most once; taken before begin_mu_
  bool stopped_ KORVALUNE_GUARDED_BY(stop_mu_) = false;

  mutable base::Mutex workers_mu_;  // the App's own workers; a leaf lock
  std::vector<std::thread> workers_ KORVALUNE_GUARDED_BY(workers_mu_);
};

}  // namespace korvalune::core
