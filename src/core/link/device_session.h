// The device session: at most one current mouse (the Bluetooth 0601 mouse or the 2.4 GHz
// receiver), the standby Bluetooth link held beside a current receiver, the first connection,
// the resident monitor that re-adopts a mouse and fails over between the two links, the
// handlers installed on every device (connection reports, key events and their acceptance), the
// readiness word shown by the tray and the status, and the mouse's cloud device id.
//
// Threads. Every operation may be called from any thread. Device switches are single flight: a
// caller that finds a switch running gives up instead of waiting. No lock of the session is held
// across a device call, a factory, a probe or a hook. The rules between the two links are a
// DeviceArbitration held under the failover lock; the devices are read before it is taken. The
// monitor is a blocking repeating task on the session's monitor sequence (on the session's
// clock): its timer and each step run on that sequence's own thread, each step answering the
// interval before the next; the waiting card's delay is a delayed task of that sequence too,
// which hands its check to a worker. Stop stops the monitor and waits for a step that has
// started. The session's worker pool runs the background Bluetooth probe, the waiting card's
// check, the standby connect and adoption requests; Close joins it. The Bluetooth probes end
// early once the session stops.
//
// Device handlers never wait for their own device: a capture cancel asked for on the thread of
// one of the device's handlers runs on the session's device-call sequence instead
// (CancelCapture).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/blocking_pool.h"
#include "base/blocking_repeating_task.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/sequence.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "config/actions.h"
#include "core/link/device_arbitration.h"
#include "core/link/device_issue_registry.h"
#include "core/link/key_device.h"
#include "core/link/mouse_adoption.h"
#include "core/shared/card_service.h"
#include "core/shared/copy_source.h"
#include "core/shared/lock_order.h"
#include "core/shared/permission_registry.h"
#include "core/shared/shutdown_flag.h"
#include "core/trace/voice_recording_mode.h"
#include "device/mouse_device.h"
#include "notification/card_option.h"
#include "product/copy.h"

namespace korvalune::core {

// The platform seam of the session; an empty entry takes its default (the product devices,
// their probes, 250 ms and 2 s).
struct DeviceConnectionRuntime {
  std::function<std::shared_ptr<device::MouseDevice>()> new_command_ble;
  // The Bluetooth candidate probe (about 5 s); ends early when the context ends.
  std::function<bool(const base::Context&)> has_command_ble;
  std::function<std::shared_ptr<device::MouseDevice>()> new_dongle_24g;
  std::function<bool()> has_dongle_24g;
  base::Duration monitor_interval{0};
  base::Duration ready_monitor_interval{0};

  DeviceConnectionRuntime WithDefaults() const;
};

// The plain values of the session.
struct DeviceSessionOptions {
  base::Clock* clock = nullptr;  // the real clock
  DeviceConnectionRuntime runtime;
};

// The speech side of the mouse's cloud id.
class CloudSpeechSettings {
 public:
  virtual ~CloudSpeechSettings() = default;
  // The configured recogniser is the cloud one (which needs the mouse's cloud id).
  virtual bool RequiresCloudDeviceID() = 0;
  virtual bool HasSpeechClient() = 0;
  // A new translation action id for a source ("voice").
  virtual std::string NewTranslationActionID(std::string_view source) = 0;
};

// The tray's readiness word, shown with the default agent.
class ReadinessDisplay {
 public:
  virtual ~ReadinessDisplay() = default;
  virtual void ShowReadiness(const std::string& readiness, const std::string& agent) = 0;
  virtual std::string DefaultAgent() = 0;
};

// What the session uses of the rest of the runtime; each outlives the session. They are called
// with no lock of the session held.
struct DeviceSessionParts {
  PermissionRegistry& permissions;
  DeviceIssueRegistry& issues;
  // The runtime's shutdown flag (the dictation write lease's).
  const ShutdownFlag& shutdown;
  // The texts of the configured locale.
  const CopySource& copy;
  CloudSpeechSettings& speech;
  // The session's cards, shown without waiting.
  CardService& cards;
  ReadinessDisplay& tray;
};

// The parts built after the session, which they hold: the key binding, the recording and the
// Bluetooth permission. Without them the running program would take every key, keep the voice
// key unisolated after a reconnect, name the wrong keys on the connected card or keep a stopped
// recording's wait across a device switch: the composition hands them over with Bind before
// the first device is adopted. Each outlives the session's workers; called with no lock of the
// session held.
struct DeviceSessionBindings {
  DeviceSessionKeys& keys;
  DeviceSwitchRecording& recording;
  BluetoothAuthorizationState& bluetooth;
};

class DeviceSession final : public MouseAdoption, public KeyDevice {
 public:
  DeviceSession(DeviceSessionOptions options, DeviceSessionParts parts);
  // Close.
  ~DeviceSession() override;
  // Hands over the parts built after the session; once, before Start. Until then a key event
  // finds no actions (and is ignored), a connection syncs no isolation, a device switch's reset
  // of the recording is only logged and the Bluetooth authorization reads as not denied.
  void Bind(DeviceSessionBindings bindings);
  // Lets go of the bound recording before it goes away: a device switch from then on only logs
  // its reset, and one already calling the recording is waited for. Any thread but a caller of
  // the recording's reset.
  void ForgetRecording();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // --- Current device and adoption.
  std::shared_ptr<device::MouseDevice> Current() const override;
  // KeyDevice: the current device's profile and connection, the native-button isolation.
  std::string CurrentProfile() override;
  bool DeviceConnected() override;
  void SetNativeIsolation(device::Button button, bool enabled) override;
  // Swaps the current device and returns the previous one; nothing else (for tests and the
  // status of a device made elsewhere).
  std::shared_ptr<device::MouseDevice> SetCurrent(std::shared_ptr<device::MouseDevice> mouse);
  // Makes `mouse` current: gesture owners cleared for a new object, the gestures rebound for a
  // new profile, the cloud id prewarmed.
  void SetMouseDevice(std::shared_ptr<device::MouseDevice> mouse);
  // Automatic reconnection off (when the device offers it), then disconnect; nothing for none.
  static void RetireMouseDevice(const std::shared_ptr<device::MouseDevice>& mouse);
  // Transport ready (health) or connected.
  static bool MouseReady(device::MouseDevice* mouse);

  // The first connection; runs on the caller's thread (App::Start gives it a worker).
  void ConnectInitial();
  // One monitor step; true when a device was adopted.
  bool TryAdoptAvailableDevice(std::string_view source) override;
  bool TryAdoptAnyDevice(std::string_view source);
  bool AdoptFirstAvailableDevice(std::string_view source, bool via_background_probe);
  // Runs TryAdoptAvailableDevice on a worker of the session (at most one waits at a time).
  void RequestAdoption(std::string source) override;
  // A receiver is present but Input Monitoring is not granted.
  bool Dongle24GAwaitingInputMonitoring() const;

  void SetStandbyBLE(std::shared_ptr<device::MouseDevice> mouse);
  std::shared_ptr<device::MouseDevice> StandbyBLE() const;
  // Takes the standby Bluetooth device out of the session (nullptr when there is none).
  std::shared_ptr<device::MouseDevice> TakeStandbyBLE();

  // --- Monitor.
  // Starts the monitor once: a step every NextDeviceMonitorInterval, the first one interval from
  // now; a start after StopMonitor does nothing.
  void StartMonitor();
  // Stops the monitor and waits for a step that has started; later calls do nothing.
  void StopMonitor();
  bool MonitorRunning() const;
  base::Duration NextDeviceMonitorInterval() const;
  // One monitor step as the monitor runs it, on the calling thread (the monitor's sequence, or
  // a test); returns the interval before the next one.
  base::Duration RunMonitorStep();

  // Ends the session's probes and waits and stops the monitor; returns at once.
  void Stop();
  // Stop, then joins every worker of the session and detaches from the devices' handlers;
  // nothing afterwards starts a worker. At most once; later calls return at once.
  void Close();

  // --- Handlers, acceptance and readiness.
  void WireMouseCallbacks(const std::shared_ptr<device::MouseDevice>& mouse);
  void HandleConnectionState(const std::shared_ptr<device::MouseDevice>& mouse,
                             device::ConnectionState state, const std::string& message);
  void HandleDeviceButtonEvent(const std::shared_ptr<device::MouseDevice>& mouse,
                               device::ButtonEvent event);
  bool AcceptControlButtonEvent(std::string_view source, device::ButtonEvent event);
  bool AcceptButtonGestureSource(std::string_view source, device::ButtonEvent event);
  void ResetButtonGestureSources();
  // Gesture owners cleared, key machines reset, a running recording cancelled.
  void ResetInputForDeviceSwitch(std::string_view reason);
  // The bound recording's reset, or only its log line before Bind or once it is let go.
  void ResetRecordingForDeviceSwitch(std::string_view reason);

  std::string TrayReadinessForDevice(device::MouseDevice* mouse) const;
  void UpdateTrayReadinessForDeviceWithSource(device::MouseDevice* mouse, std::string_view source);
  void UpdateTrayReadinessForCurrentDevice(std::string_view source);
  void UpdateTrayReadinessValueWithSource(const std::string& readiness, std::string_view source);
  // The readiness word last logged ("" before the first).
  std::string LastTrayReadiness() const;

  // --- Capture devices.
  // The current device when it offers capture (for stop and cancel), else none.
  std::shared_ptr<device::PCMVoiceCaptureDevice> PCMVoiceCaptureController() const;
  // The current device when it is connected and can capture now, else none.
  std::shared_ptr<device::PCMVoiceCaptureDevice> PCMVoiceCaptureDevice() const;
  // Cancels a capture on the given device (the one the recording started on): at once, or on
  // the session's device-call sequence when called on a thread of that device's handlers.
  void CancelCapture(const std::shared_ptr<device::PCMVoiceCaptureDevice>& capture);
  // True on a thread running one of the handlers of `mouse` (any device for nullptr).
  static bool InDeviceHandler(const void* mouse = nullptr);

  // --- Arbitration between the two links (the rules are DeviceArbitration's).
  // As after a lost Bluetooth link: the next ready step probes the receiver.
  void ArmBLEDongleProbe();
  // Why a ready Bluetooth mouse is due a receiver probe ("" for none); `mouse` is asked for its
  // input without a lock held.
  std::string PeekBLEDongleProbeTrigger(device::MouseDevice* mouse);
  void ConsumeBLEDongleProbeTrigger();
  bool TryBLEZombieDongleSwitchover(const std::shared_ptr<device::MouseDevice>& current,
                                    std::string_view source);
  bool TryDongle24GIdleSwitchover(const std::shared_ptr<device::MouseDevice>& current,
                                  std::string_view source);
  bool DongleProvesMousePresence(device::MouseDevice* receiver);
  bool Dongle24GPollReplyFresh(device::MouseDevice* receiver) const;
  base::Duration Dongle24GIdleFor(device::MouseDevice* receiver) const;
  void DemoteBLEToStandby(std::shared_ptr<device::MouseDevice> mouse);
  bool PromoteStandbyBLE(const std::shared_ptr<device::MouseDevice>& mouse);
  void EnsureStandbyBLE();

  // --- Cloud device id.
  void PrewarmCloudSTTDeviceID(device::MouseDevice* mouse);
  std::string ResolveCloudSTTDeviceID(std::string_view source);
  // The id handed to the speech client: "" unless the cloud recogniser is configured.
  std::string CurrentSTTDeviceID();
  // The current mouse's id normalized to 32 characters, or "".
  std::string RuntimeCloudDeviceID() const;
  // A voice start check: false (with its card) when the cloud recogniser lacks the mouse's id.
  // `mode` is the recording mode: 0 agent, 1 dictation, 2 translation.
  bool EnsureCloudSTTDeviceIDReady(std::string_view source, VoiceRecordingMode mode);
  void ShowCloudDeviceIDMissingCard(const std::string& owner, bool update_active_window);

 private:
  struct CallGate;

  base::Clock& clock() const { return clock_; }
  bool ShuttingDown() const;
  // The bound Bluetooth authorization is "denied" or "restricted"; false before Bind.
  bool BluetoothDenied() const;
  // False (nothing started) once the session is closed.
  bool StartWorker(std::string name, std::function<void()> body);
  void RunStandbyConnect();
  void ShowCard(notification::CardOption card) const;

  bool BeginDeviceFailover();
  void EndDeviceFailover();
  // Holds the single-flight switch flag for one scope; false when another switch runs.
  struct FailoverScope {
    explicit FailoverScope(DeviceSession& s) : session(s), held(s.BeginDeviceFailover()) {}
    ~FailoverScope() {
      if (held) session.EndDeviceFailover();
    }
    FailoverScope(const FailoverScope&) = delete;
    FailoverScope& operator=(const FailoverScope&) = delete;
    explicit operator bool() const { return held; }
    DeviceSession& session;
    const bool held;
  };

  std::shared_ptr<device::MouseDevice> NewCommandBLEDevice();
  bool HasCommandBLEMouse();
  struct Candidate {
    std::shared_ptr<device::MouseDevice> device;
    bool attempted = false;
    base::Error error;
  };
  Candidate ConnectCommandBLECandidate();
  Candidate ConnectDongle24GCandidate();
  bool InputMonitoringGranted() const;
  // The receiver probe; within a monitor step its first answer serves the whole step.
  bool HasDongle24G() const;
  bool RecordInputMonitoringIssue();
  void ActivateInitialDevice(const std::shared_ptr<device::MouseDevice>& mouse);
  void ActivateDongle24GDevice(const std::shared_ptr<device::MouseDevice>& mouse);
  bool TakeBackgroundCommandBLECandidate();
  void RunBackgroundCommandBLEProbe();
  void ShowWaitingDeviceCardIfStillDisconnected();
  void ShowWaitingDeviceCardNow();
  bool ShouldAnnounceMouseConnected(device::MouseDevice* mouse);
  void NotifyMouseConnected(device::MouseDevice* mouse, std::string_view message);
  void RecordTrayReadinessTransition(const std::string& readiness, std::string_view source);

  base::Clock& clock_;
  const DeviceSessionParts parts_;
  // Bind's parts; null before it.
  std::atomic<DeviceSessionKeys*> keys_{nullptr};
  std::atomic<DeviceSwitchRecording*> recording_{nullptr};
  std::atomic<BluetoothAuthorizationState*> bluetooth_{nullptr};
  const DeviceConnectionRuntime rt_;
  const std::shared_ptr<CallGate> gate_;
  // Passed by a device switch's reset of the bound recording; closed by ForgetRecording.
  const std::unique_ptr<CallGate> recording_gate_;

  // Ends the probes, sleeps and waits of the session; cancelled by Stop.
  const std::pair<base::Context, base::CancelFunc> lifetime_;

  mutable base::SharedMutex mouse_mu_{base::LockRank::kDeviceMouse, "DeviceSession::mouse_mu_"};
  std::shared_ptr<device::MouseDevice> mouse_ KORVALUNE_GUARDED_BY(mouse_mu_);

  // Switch flags, the background probe, the arbitration and the standby link; a leaf lock.
  mutable base::Mutex failover_mu_ KORVALUNE_ACQUIRED_AFTER(mouse_mu_){
      base::LockRank::kDeviceFailover, "DeviceSession::failover_mu_"};
  bool failover_active_ KORVALUNE_GUARDED_BY(failover_mu_) = false;
  bool ble_probe_in_flight_ KORVALUNE_GUARDED_BY(failover_mu_) = false;
  bool ble_probe_seen_ KORVALUNE_GUARDED_BY(failover_mu_) = false;
  bool adoption_requested_ KORVALUNE_GUARDED_BY(failover_mu_) = false;
  DeviceArbitration arbitration_ KORVALUNE_GUARDED_BY(failover_mu_){clock_};
  std::shared_ptr<device::MouseDevice> standby_ble_ KORVALUNE_GUARDED_BY(failover_mu_);
  bool standby_connect_in_flight_ KORVALUNE_GUARDED_BY(failover_mu_) = false;

  // The key owners.
  mutable base::Mutex gesture_mu_{base::LockRank::kLeaf, "DeviceSession::gesture_mu_"};
  std::map<device::Button, std::string> gesture_sources_ KORVALUNE_GUARDED_BY(gesture_mu_);

  // The readiness word last logged.
  mutable base::Mutex readiness_mu_{base::LockRank::kLeaf, "DeviceSession::readiness_mu_"};
  std::string last_readiness_ KORVALUNE_GUARDED_BY(readiness_mu_);

  // The monitor's state and the worker start.
  mutable base::Mutex workers_mu_{base::LockRank::kLeaf, "DeviceSession::workers_mu_"};
  bool monitor_started_ KORVALUNE_GUARDED_BY(workers_mu_) = false;
  bool monitor_stop_ KORVALUNE_GUARDED_BY(workers_mu_) = false;
  bool closed_ KORVALUNE_GUARDED_BY(workers_mu_) = false;
  // Idle threads wait a while, so the workers a step starts (a probe, an adoption) reuse one.
  base::BlockingPool workers_{"device-session", std::chrono::seconds(5)};
  // Device calls moved off the devices' handler threads; emptied by Close.
  std::unique_ptr<base::Sequence> device_calls_ KORVALUNE_GUARDED_BY(workers_mu_);
  // The monitor's sequence and its steps, which run on it. Started and stopped under the
  // once-rules of Start/StopMonitor; declared after what it runs on, so it stops before it goes.
  base::Sequence monitor_sequence_{"device-monitor", clock_};
  base::BlockingRepeatingTask monitor_;
  // The waiting cards' delays on the monitor's sequence; stopped by Stop.
  std::vector<std::shared_ptr<base::Timer>> waiting_cards_ KORVALUNE_GUARDED_BY(workers_mu_);
};

}  // namespace korvalune::core
