/*
 * Owns the current mouse device and decides, step by step, when another link takes its place. A
 * monitor step or an adoption request looks at the current device, connects a candidate under the
 * single-flight failover scope and activates it, which swaps the device, informs the arbitration,
 * resets the input and then retires or demotes the old one. The current device, the failover facts
 * and the worker state each have their own lock, and device calls are mostly made outside them.
 * Shutdown is ordered: the context is cancelled, the monitor and workers end, the handlers' gate
 * closes, and the queued device calls run last.
 */
#include "core/link/device_session.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "core/link/device_health.h"
#include "device/ble0601_device.h"
#include "device/ble0601_transport.h"
#include "device/dongle24g_device.h"
#include "device/dongle24g_transport.h"
#include "device/native_button_isolation.h"
#include "log/crash_guard.h"
#include "log/plain.h"

namespace korvalune::core {

using device::ConnectionKind;
using device::MouseDevice;

namespace {

// Used when the options give no positive interval: a device that is not ready is looked at about
// four times a second, a ready one every two seconds.
constexpr base::Duration kDefaultMonitorInterval = std::chrono::milliseconds(250);
constexpr base::Duration kDefaultReadyMonitorInterval = std::chrono::seconds(2);
constexpr base::Duration kWaitingCardDelay = std::chrono::milliseconds(1200);

// The device whose handler runs on this thread, or null. It serves as an identity to compare and
// is never dereferenced here, so it does not keep the device alive.
thread_local const MouseDevice* tls_handler_device = nullptr;
// The receiver probe's answer within one monitor step (empty until first asked), shared by the
// step's users; null outside a step.
thread_local std::optional<bool>* tls_step_dongle = nullptr;

}  // namespace

// Calls that run only while the gate is open; Close waits for those running. The devices'
// handlers pass one (closed with the session), a device switch's reset of the recording another
// (closed when the App lets go of the recording).
struct DeviceSession::CallGate {
  base::Mutex mu;
  base::CondVar cv;
  int running KORVALUNE_GUARDED_BY(mu) = 0;
  bool closed KORVALUNE_GUARDED_BY(mu) = false;

  // Tests closed and counts the call under one lock, so a call is either refused or seen by Close.
  // A caller that gets true must leave exactly once, which Pass does on every way out of the
  // scope.
  bool Enter() {
    base::MutexLock lock(mu);
    if (closed) return false;
    ++running;
    return true;
  }
  void Leave() {
    base::MutexLock lock(mu);
    if (--running == 0) cv.NotifyAll();
  }
  // Leaves the gate at the end of the scope that entered it.
  struct Pass {
    CallGate& gate;
    ~Pass() { gate.Leave(); }
  };
  // own: the calls running on the closing thread itself, which are not waited for.
  void Close(int own = 0) {
    base::MutexLock lock(mu);
    closed = true;
    cv.Wait(mu, [&]() KORVALUNE_REQUIRES(mu) { return running <= own; });
  }
};

// Fills the gaps in a copy and leaves the given options as they are. An interval of zero or less
// counts as not set: 0 ms becomes 250 ms for monitor_interval, while a given 100 ms stays.
DeviceConnectionRuntime DeviceConnectionRuntime::WithDefaults() const {
  DeviceConnectionRuntime r = *this;
  if (!r.new_command_ble) {
    r.new_command_ble = []() -> std::shared_ptr<MouseDevice> {
      return device::NewCommandBLE0601MouseDevice();
    };
  }
  if (!r.has_command_ble) r.has_command_ble = device::NewCommandBLE0601CandidateProbe();
  if (!r.new_dongle_24g) {
    r.new_dongle_24g = []() -> std::shared_ptr<MouseDevice> {
      return device::NewDongle24GMouseDevice();
    };
  }
  if (!r.has_dongle_24g) r.has_dongle_24g = [] { return device::HasDongle24GCandidate(); };
  if (r.monitor_interval <= base::Duration::zero()) r.monitor_interval = kDefaultMonitorInterval;
  if (r.ready_monitor_interval <= base::Duration::zero()) {
    r.ready_monitor_interval = kDefaultReadyMonitorInterval;
  }
  return r;
}

// The runtime is completed here once, so the rest of the class calls its factories and probes
// without testing for empty functions. A null clock option means the real clock.
DeviceSession::DeviceSession(DeviceSessionOptions options, DeviceSessionParts parts)
    : clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      parts_(parts),
      rt_(options.runtime.WithDefaults()),
      gate_(std::make_shared<CallGate>()),
      recording_gate_(std::make_unique<CallGate>()),
      lifetime_(base::WithCancel(base::Context::Background())),
      device_calls_(std::make_unique<base::Sequence>("device-session")) {}

DeviceSession::~DeviceSession() { Close(); }

// Stores bare addresses, so the bound objects must outlive their use by the session. The pointers
// are null until this runs, which is why readers load them and test for null first.
void DeviceSession::Bind(DeviceSessionBindings bindings) {
  keys_.store(&bindings.keys);
  recording_.store(&bindings.recording);
  bluetooth_.store(&bindings.bluetooth);
}

// Closing the gate waits for a reset already inside it, so once this returns no reset from here
// touches the recording and its owner may let go of it.
void DeviceSession::ForgetRecording() { recording_gate_->Close(); }

// The recording is reached only from inside its gate. With the gate closed or no recording bound,
// the switch still goes on and leaves just the log line.
void DeviceSession::ResetRecordingForDeviceSwitch(std::string_view reason) {
  if (recording_gate_->Enter()) {
    CallGate::Pass leave{*recording_gate_};
    if (DeviceSwitchRecording* recording = recording_.load()) {
      recording->ResetForDeviceSwitch(reason);
      return;
    }
  }
  log::Printf("%s，重置按键状态", reason);
}

bool DeviceSession::ShuttingDown() const {
  return lifetime_.first.Done() || parts_.shutdown.ShuttingDown();
}

// The closed_ test and the post share one lock, so no task is posted after Close has set the flag,
// and the join there covers all those posted before. The body runs guarded under its name. False
// means it will not run, and the caller must undo any flag it set for it.
bool DeviceSession::StartWorker(std::string name, std::function<void()> body) {
  base::MutexLock lock(workers_mu_);
  if (closed_) return false;
  workers_.Post([name = std::move(name), body = std::move(body)] { log::RunGuarded(name, body); },
                 "device-session");
  return true;
}

void DeviceSession::ShowCard(notification::CardOption card) const { parts_.cards.ShowAsync(card); }

// --- Current device.

std::shared_ptr<MouseDevice> DeviceSession::Current() const {
  base::ReaderLock lock(mouse_mu_);
  return mouse_;
}

std::string DeviceSession::CurrentProfile() {
  auto* p = dynamic_cast<device::DeviceProfileProvider*>(Current().get());
  return p ? p->ProfileID() : std::string();
}

bool DeviceSession::DeviceConnected() {
  auto mouse = Current();
  return mouse && mouse->IsConnected();
}

void DeviceSession::SetNativeIsolation(device::Button button, bool enabled) {
  device::SetNativeButtonIsolationEnabled(button, enabled);
}

// Hands the old device back so that its reference is dropped by the caller, after mouse_mu_ is
// released; a device's destructor therefore does not run under this lock.
std::shared_ptr<MouseDevice> DeviceSession::SetCurrent(std::shared_ptr<MouseDevice> mouse) {
  base::WriterLock lock(mouse_mu_);
  return std::exchange(mouse_, std::move(mouse));
}

// Makes the device current but leaves the old one connected: the caller retires it or demotes it.
// Gesture sources are reset for a different object, while gestures are rebound only when the
// profile id differs, so swapping one mouse object for another of the same profile keeps the
// bindings.
void DeviceSession::SetMouseDevice(std::shared_ptr<MouseDevice> mouse) {
  std::shared_ptr<MouseDevice> previous = SetCurrent(mouse);
  if (previous != mouse) ResetButtonGestureSources();
  if (MouseDeviceProfileID(mouse.get()) != MouseDeviceProfileID(previous.get())) {
    if (DeviceSessionKeys* keys = keys_.load()) keys->RebindGestures();
  }
  PrewarmCloudSTTDeviceID(mouse.get());
}

// Automatic reconnection is switched off before the disconnect; in the other order the device
// could take its own disconnect for a lost link and come back. Null is accepted, so callers may
// pass an empty slot.
void DeviceSession::RetireMouseDevice(const std::shared_ptr<MouseDevice>& mouse) {
  if (!mouse) return;
  if (auto* auto_reconnect = dynamic_cast<device::AutoReconnectController*>(mouse.get())) {
    auto_reconnect->DisableAutoReconnect();
  }
  mouse->Disconnect();
}

// Readiness means the transport, as the device's own record tells it, or the connection test for a
// device without a record. It says nothing about the mouse itself: a record with transport_ready
// true and physical_link "unknown" is ready here, yet ShouldAnnounceMouseConnected refuses it.
bool DeviceSession::MouseReady(MouseDevice* mouse) {
  if (mouse == nullptr) return false;
  if (auto* health = dynamic_cast<device::DeviceHealthProvider*>(mouse)) {
    return health->DeviceHealth().transport_ready;
  }
  return mouse->IsConnected();
}

void DeviceSession::SetStandbyBLE(std::shared_ptr<MouseDevice> mouse) {
  base::MutexLock lock(failover_mu_);
  standby_ble_ = std::move(mouse);
}

std::shared_ptr<MouseDevice> DeviceSession::StandbyBLE() const {
  base::MutexLock lock(failover_mu_);
  return standby_ble_;
}

// Empties the slot in the same locked step, so of two threads taking the standby link only one
// receives it.
std::shared_ptr<MouseDevice> DeviceSession::TakeStandbyBLE() {
  base::MutexLock lock(failover_mu_);
  return std::exchange(standby_ble_, nullptr);
}

// --- Single flight.

bool DeviceSession::BeginDeviceFailover() {
  base::MutexLock lock(failover_mu_);
  if (failover_active_) return false;
  failover_active_ = true;
  return true;
}

void DeviceSession::EndDeviceFailover() {
  base::MutexLock lock(failover_mu_);
  failover_active_ = false;
}

// --- Candidates.

std::shared_ptr<MouseDevice> DeviceSession::NewCommandBLEDevice() {
  std::shared_ptr<MouseDevice> mouse = rt_.new_command_ble();
  if (!mouse) return nullptr;
  mouse->EnableAutoReconnect();
  WireMouseCallbacks(mouse);
  return mouse;
}

bool DeviceSession::HasCommandBLEMouse() {
  if (ShuttingDown()) return false;
  // The probe gets the session's context, which Stop cancels, so a probe that heeds it can end
  // early at shutdown.
  return rt_.has_command_ble(lifetime_.first);
}

// An empty Candidate means no mouse was in sight and nothing was tried; attempted with an error
// means a mouse was seen but could not be taken. Every failure after creation retires the device,
// because automatic reconnection is already enabled on it.
DeviceSession::Candidate DeviceSession::ConnectCommandBLECandidate() {
  if (!HasCommandBLEMouse()) return {};
  std::shared_ptr<MouseDevice> mouse = NewCommandBLEDevice();
  if (!mouse) return {nullptr, true, base::Error("zudazuv IZO 0601 factory returned nil")};
  if (MouseDeviceProfileID(mouse.get()) != device::kProfileCommandBLE0601) {
    RetireMouseDevice(mouse);
    return {nullptr, true, base::Error("command BLE factory returned a non-0601 device")};
  }
  if (base::Error err = mouse->Connect()) {
    RetireMouseDevice(mouse);
    return {nullptr, true, std::move(err)};
  }
  return {std::move(mouse), true, {}};
}

bool DeviceSession::InputMonitoringGranted() const {
  return parts_.permissions.Granted(kPermissionInputMonitoring);
}

bool DeviceSession::RecordInputMonitoringIssue() {
  return parts_.permissions.Ensure(kPermissionInputMonitoring, "hid", "Privacy_ListenEvent", true);
}

// Presence is checked before permission, so no permission issue is recorded without a receiver. A
// missing permission gives an empty Candidate, not a failure, and AdoptFirstAvailableDevice then
// goes straight on to Bluetooth.
DeviceSession::Candidate DeviceSession::ConnectDongle24GCandidate() {
  if (!HasDongle24G()) return {};
  if (!InputMonitoringGranted()) {
    if (RecordInputMonitoringIssue()) {
      log::Print("2.4G 接收器在场但输入监视未授权，跳过 HID 打开，等待权限引导");
    }
    return {};
  }
  std::shared_ptr<MouseDevice> mouse = rt_.new_dongle_24g();
  if (!mouse) return {nullptr, true, base::Error("2.4G dongle factory returned nil")};
  mouse->EnableAutoReconnect();
  WireMouseCallbacks(mouse);
  if (base::Error err = mouse->Connect()) {
    RetireMouseDevice(mouse);
    // Opening the receiver can still be denied although the check above passed, so the issue is
    // recorded on this path too.
    if (base::Is(err, device::ErrDongle24GPermissionDenied())) {
      RecordInputMonitoringIssue();  // the answer only decides a log line elsewhere
    }
    return {nullptr, true, std::move(err)};
  }
  return {std::move(mouse), true, {}};
}

bool DeviceSession::Dongle24GAwaitingInputMonitoring() const {
  return HasDongle24G() && !InputMonitoringGranted();
}

// --- First connection and adoption.

void DeviceSession::ConnectInitial() {
  FailoverScope scope(*this);
  if (!scope) return;
  if (MouseReady(Current().get())) {
    log::Print("初连跳过：0601 设备已就绪");
    return;
  }
  if (!AdoptFirstAvailableDevice("初连", false)) ShowWaitingDeviceCardIfStillDisconnected();
}

// Tries the receiver first and Bluetooth second; the caller must hold the failover scope. With
// via_background_probe set, a failed receiver does not lead to a Bluetooth probe here until a
// worker's probe has seen a mouse, so repeated monitor steps are not each held up by one. Without
// a receiver attempt the Bluetooth probe runs directly in either case.
bool DeviceSession::AdoptFirstAvailableDevice(std::string_view source, bool via_background_probe) {
  Candidate dongle = ConnectDongle24GCandidate();
  if (dongle.attempted && !dongle.error && dongle.device) {
    log::Printf("%s，已接管 2.4G 接收器设备", source);
    ActivateDongle24GDevice(dongle.device);
    return true;
  }
  if (dongle.attempted) {
    log::Printf("%s，2.4G 接收器接管失败: %v", source, dongle.error);
    if (via_background_probe && !TakeBackgroundCommandBLECandidate()) return false;
  }
  Candidate ble = ConnectCommandBLECandidate();
  if (!ble.attempted) return false;
  if (ble.error || !ble.device) {
    log::Printf("%s，命令蓝牙 0601 接管失败: %v", source, ble.error);
    return false;
  }
  log::Printf("%s，已接管命令蓝牙 0601 设备", source);
  ActivateInitialDevice(ble.device);
  return true;
}

// True only when an earlier worker probe saw a mouse, and that sighting is used up by the call.
// For example, one step starts the probe and gets false, the probe finds a mouse, the next step
// gets true, and the step after that would start a new probe.
bool DeviceSession::TakeBackgroundCommandBLECandidate() {
  {
    base::MutexLock lock(failover_mu_);
    if (ble_probe_seen_) {
      ble_probe_seen_ = false;
      return true;
    }
    if (ble_probe_in_flight_) return false;
    ble_probe_in_flight_ = true;
  }
  // Called after failover_mu_ is released, since StartWorker takes workers_mu_. If the worker is
  // refused, the in-flight flag is taken back; left set, it would block every later probe.
  if (!StartWorker("蓝牙候选探测", [this] { RunBackgroundCommandBLEProbe(); })) {
    base::MutexLock lock(failover_mu_);
    ble_probe_in_flight_ = false;
  }
  return false;
}

void DeviceSession::RunBackgroundCommandBLEProbe() {
  // The probe runs before the lock is taken; its result and the cleared flag are then published
  // together, so no reader sees the probe ended without its answer.
  const bool seen = !ShuttingDown() && HasCommandBLEMouse();
  base::MutexLock lock(failover_mu_);
  ble_probe_in_flight_ = false;
  ble_probe_seen_ = seen;
}

// The new mouse becomes current before the old one is disconnected, so the old device's lost-link
// report no longer comes from the current device. The arbitration is told in between, which starts
// this adoption's quiet time. Both the previous device and any other standby link are retired.
void DeviceSession::ActivateInitialDevice(const std::shared_ptr<MouseDevice>& mouse) {
  std::shared_ptr<MouseDevice> previous = Current();
  SetMouseDevice(mouse);
  {
    base::MutexLock lock(failover_mu_);
    arbitration_.OnBluetoothAdopted();
  }
  ResetInputForDeviceSwitch("命令蓝牙 0601 已接管");
  if (previous && previous != mouse) RetireMouseDevice(previous);
  std::shared_ptr<MouseDevice> other_standby;
  {
    base::MutexLock lock(failover_mu_);
    // The adopted mouse may be the standby link itself; then the slot is cleared without retiring
    // it. Another standby is picked up here but disconnected after the lock is released.
    if (standby_ble_ && standby_ble_ != mouse) other_standby = standby_ble_;
    standby_ble_.reset();
  }
  RetireMouseDevice(other_standby);
  log::Print("命令蓝牙 0601 型号校验成功，已接管新设备");
  if (ShouldAnnounceMouseConnected(mouse.get())) {
    NotifyMouseConnected(mouse.get(), "命令蓝牙 0601 设备已连接");
  } else {
    UpdateTrayReadinessForDeviceWithSource(mouse.get(), "initial-command-ble");
  }
}

// Follows the order of the Bluetooth activation, except that the previous device is passed to
// demotion and not retired outright, so a Bluetooth link can stay beside the receiver.
void DeviceSession::ActivateDongle24GDevice(const std::shared_ptr<MouseDevice>& mouse) {
  std::shared_ptr<MouseDevice> previous = Current();
  SetMouseDevice(mouse);
  {
    base::MutexLock lock(failover_mu_);
    arbitration_.OnReceiverAdopted();
  }
  ResetInputForDeviceSwitch("2.4G 接收器已接管");
  if (previous && previous != mouse) DemoteBLEToStandby(previous);
  log::Print("2.4G 接收器设备信息查询成功，已接管新设备");
  UpdateTrayReadinessForDeviceWithSource(mouse.get(), "dongle-24g-connected");
}

// The timer is kept in waiting_cards_ so that Stop can cancel it. A callback that already runs is
// caught by the lifetime tests, once on the sequence and once more on the worker.
void DeviceSession::ShowWaitingDeviceCardIfStillDisconnected() {
  base::MutexLock lock(workers_mu_);
  if (closed_) return;
  // The delay on the monitor's sequence; the check asks the devices, so on a worker.
  waiting_cards_.push_back(monitor_sequence_.PostDelayed(kWaitingCardDelay, [this] {
    if (lifetime_.first.Done()) return;
    StartWorker("等待设备提示", [this] {
      if (!lifetime_.first.Done()) ShowWaitingDeviceCardNow();
    });
  }));
}

// Looks again after the delay of 1.2 seconds, as a device may have connected by then. A receiver
// held back by the permission changes the tray state and shows no waiting card.
void DeviceSession::ShowWaitingDeviceCardNow() {
  if (MouseReady(Current().get())) return;
  if (Dongle24GAwaitingInputMonitoring()) {
    UpdateTrayReadinessValueWithSource("permission_blocked", "dongle-24g-input-monitoring-blocked");
    return;
  }
  const product::CopySet copy = parts_.copy.Copy();
  notification::CardOption card = notification::SimpleCard(
      copy.waiting_device_title, copy.waiting_device_body, notification::kCardNeutral, 5);
  ShowCard(std::move(card));
}

bool DeviceSession::ShouldAnnounceMouseConnected(MouseDevice* mouse) {
  if (mouse == nullptr) return false;
  return RuntimeDeviceHealth(*mouse).physical_link == device::kPhysicalLinkOnline &&
         TrayReadinessForDevice(mouse) == "ready";
}

// The online state is read again here, so a link that dropped since the caller's check gets no
// connected card. Both branches update the tray, each with its own source. Before Bind the card
// uses empty key labels.
void DeviceSession::NotifyMouseConnected(MouseDevice* mouse, std::string_view message) {
  const bool online =
      mouse != nullptr && RuntimeDeviceHealth(*mouse).physical_link == device::kPhysicalLinkOnline;
  if (!online) {
    log::Printf("命令蓝牙控制通道可用，但实体鼠标在线状态未验证；不发布已连接提示: %s", message);
    UpdateTrayReadinessForDeviceWithSource(mouse, "device-control-ready");
    return;
  }
  DeviceSessionKeys* keys = keys_.load();
  const DeviceSessionKeys::Labels labels = keys ? keys->KeyLabels() : DeviceSessionKeys::Labels{};
  const product::CopySet copy = parts_.copy.Copy();
  log::Printf("设备已连接（%s）: %s", device::ToString(mouse->ConnectionType()), message);
  notification::CardOption card = notification::SimpleCard(
      copy.mouse_connected_title,
      copy.MouseConnectedBody(labels.voice, labels.dictation, labels.same_key),
      notification::kCardSuccess, 3);
  ShowCard(std::move(card));
  UpdateTrayReadinessForDeviceWithSource(mouse, "device-connected");
}

// --- Monitor.

void DeviceSession::StartMonitor() {
  base::MutexLock lock(workers_mu_);
  // A stopped monitor stays stopped: monitor_stop_ is never cleared here, so a later start does
  // nothing.
  if (monitor_started_ || monitor_stop_ || closed_) return;
  monitor_started_ = true;
  // A run at once reads the first interval, then a step every interval, each step answering
  // the next one. The runs ask the devices and may block: they run on the monitor's own
  // sequence, which serves nothing else that must not wait for them (the waiting card's delay
  // only hands its check to a worker), so a tick wakes that one thread.
  monitor_.Start(monitor_sequence_, base::Duration::zero(),
                 [this, first = true]() mutable -> std::optional<base::Duration> {
                   if (std::exchange(first, false)) return NextDeviceMonitorInterval();
                   return RunMonitorStep();
                 });
}

void DeviceSession::StopMonitor() {
  {
    base::MutexLock lock(workers_mu_);
    if (monitor_stop_) return;
    monitor_stop_ = true;
  }
  // No Start after the flag: the task is this thread's to stop (its step may lock workers_mu_).
  monitor_.Stop();
}

bool DeviceSession::MonitorRunning() const {
  base::MutexLock lock(workers_mu_);
  return monitor_started_ && !monitor_stop_;
}

base::Duration DeviceSession::NextDeviceMonitorInterval() const {
  return TrayReadinessForDevice(Current().get()) == "ready" ? rt_.ready_monitor_interval
                                                            : rt_.monitor_interval;
}

// The optional tells "not asked yet" from "no", so a negative answer is kept for the step as well.
// The pointer is thread-local: a worker asking at the same moment makes its own enumeration.
bool DeviceSession::HasDongle24G() const {
  if (tls_step_dongle == nullptr) return rt_.has_dongle_24g();
  if (!*tls_step_dongle) *tls_step_dongle = rt_.has_dongle_24g();
  return **tls_step_dongle;
}

base::Duration DeviceSession::RunMonitorStep() {
  // One enumeration of the receivers per step, whoever asks.
  std::optional<bool> dongle;
  tls_step_dongle = &dongle;
  log::RunGuarded("设备监听", [this] {
    TryAdoptAvailableDevice("常驻设备监听检测到候选");
    UpdateTrayReadinessForCurrentDevice("command-ble-health-monitor");
  });
  // Read while the step's receiver answer is still in place, so a question about the receiver
  // would reuse it. The pointer must be cleared before returning, because it refers to a local.
  const base::Duration next = NextDeviceMonitorInterval();
  tls_step_dongle = nullptr;
  return next;
}

// A ready device is only weighed against its rival link, no device at all means taking whatever is
// found, and a device that is not ready is replaced by the other link if that connects. True means
// the current device was switched.
bool DeviceSession::TryAdoptAvailableDevice(std::string_view source) {
  if (ShuttingDown()) return false;
  std::shared_ptr<MouseDevice> current = Current();
  if (MouseReady(current.get())) {
    if (TryBLEZombieDongleSwitchover(current, source)) return true;
    if (DeviceArbitration::HoldsStandbyBeside(current->ConnectionType())) EnsureStandbyBLE();
    return TryDongle24GIdleSwitchover(current, source);
  }
  if (!current) return TryAdoptAnyDevice(source);

  const ConnectionKind kind = current->ConnectionType();
  FailoverScope scope(*this);
  if (!scope) return false;
  // Checked again inside the scope: the device may have recovered, or another failover may have
  // ended, since the first look, and a ready link must not be replaced here.
  if (MouseReady(current.get())) return false;
  // The device's own kind is not in the order: a lost receiver is followed by a Bluetooth attempt,
  // a lost Bluetooth mouse by a receiver attempt.
  for (ConnectionKind next : DeviceArbitration::ReplacementOrder(kind)) {
    if (next == ConnectionKind::kBLE) {
      Candidate ble = ConnectCommandBLECandidate();
      if (ble.attempted && !ble.error && ble.device) {
        log::Printf("%s，已从 %s 切换到命令蓝牙 0601", source, device::ToString(kind));
        ActivateInitialDevice(ble.device);
        return true;
      }
    } else {
      Candidate dongle = ConnectDongle24GCandidate();
      if (dongle.attempted && !dongle.error && dongle.device) {
        log::Printf("%s，已从 %s 切换到 2.4G 接收器", source, device::ToString(kind));
        ActivateDongle24GDevice(dongle.device);
        return true;
      }
    }
  }
  // Reached when no other link connected; the current device keeps its slot and tries to come back
  // by itself.
  current->StartReconnect();
  return false;
}

bool DeviceSession::TryAdoptAnyDevice(std::string_view source) {
  FailoverScope scope(*this);
  if (!scope) return false;
  if (MouseReady(Current().get())) return false;
  return AdoptFirstAvailableDevice(source, true);
}

// Requests that arrive before the worker begins are merged into the one waiting, and the source of
// the first is the one logged.
void DeviceSession::RequestAdoption(std::string source) {
  {
    base::MutexLock lock(failover_mu_);
    if (adoption_requested_) return;
    adoption_requested_ = true;
  }
  const bool started = StartWorker("设备接管", [this, source = std::move(source)] {
    {
      base::MutexLock lock(failover_mu_);
      // Cleared before the attempt, not after it, so a request made while the attempt runs queues
      // another and its news is not lost.
      adoption_requested_ = false;
    }
    TryAdoptAvailableDevice(source);
  });
  if (!started) {
    base::MutexLock lock(failover_mu_);
    adoption_requested_ = false;
  }
}

// --- Life cycle.

void DeviceSession::Stop() {
  lifetime_.second();
  StopMonitor();
  std::vector<std::shared_ptr<base::Timer>> waiting_cards;
  {
    base::MutexLock lock(workers_mu_);
    waiting_cards.swap(waiting_cards_);
  }
  for (const auto& timer : waiting_cards) timer->Stop();
}

// The order matters: closed_ refuses new workers, then the monitor and the running workers end,
// then the handlers, which can still queue device calls, and the queue itself goes last. A second
// call returns at once.
void DeviceSession::Close() {
  {
    base::MutexLock lock(workers_mu_);
    if (closed_) return;
    closed_ = true;
  }
  Stop();
  workers_.Join();
  // A handler running on this thread (a session closed from inside one) is not waited for.
  gate_->Close(tls_handler_device != nullptr ? 1 : 0);
  std::unique_ptr<base::Sequence> calls;
  {
    base::MutexLock lock(workers_mu_);
    // Moved out under the lock but destroyed outside it, so queued calls do not run with
    // workers_mu_ held. From here on CancelCapture finds no sequence and calls the device
    // directly.
    calls = std::move(device_calls_);
  }
  calls.reset();  // runs the device calls already queued, then joins
}

// --- Capture devices.

std::shared_ptr<device::PCMVoiceCaptureDevice> DeviceSession::PCMVoiceCaptureController() const {
  return std::dynamic_pointer_cast<device::PCMVoiceCaptureDevice>(Current());
}

// Null unless the current device is connected and supports capture. An audio channel reported as
// not ready is no refusal: it is logged and the capture is still offered, so starting it is the
// test.
std::shared_ptr<device::PCMVoiceCaptureDevice> DeviceSession::PCMVoiceCaptureDevice() const {
  std::shared_ptr<MouseDevice> mouse = Current();
  auto capture = std::dynamic_pointer_cast<device::PCMVoiceCaptureDevice>(mouse);
  if (!capture || !mouse->IsConnected() || !capture->SupportsPCMVoiceCapture()) return nullptr;
  if (auto* provider = dynamic_cast<device::DeviceHealthProvider*>(mouse.get())) {
    const device::DeviceHealth health = provider->DeviceHealth();
    if (health.transport_ready && !health.audio_ready) {
      log::Printf("命令蓝牙 PCM 音频通道尚未验证，尝试启动鼠标录音: connection=%s state=%s",
                  device::ToString(mouse->ConnectionType()), health.recovery_state);
    }
  }
  return capture;
}

// Null asks whether this thread runs the handler of any device; otherwise the address must be that
// of the MouseDevice part, since plain addresses are compared.
bool DeviceSession::InDeviceHandler(const void* mouse) {
  if (mouse == nullptr) return tls_handler_device != nullptr;
  return tls_handler_device == mouse;
}

void DeviceSession::CancelCapture(const std::shared_ptr<device::PCMVoiceCaptureDevice>& capture) {
  if (!capture) return;
  // With several base classes the capture part and the MouseDevice part of one object can have
  // different addresses, so the cast comes before the comparison with the handler mark.
  const auto* mouse = dynamic_cast<const MouseDevice*>(capture.get());
  if (mouse != nullptr && InDeviceHandler(mouse)) {
    base::MutexLock lock(workers_mu_);
    if (device_calls_) {
      // Called from the device's own handler, the cancel goes to the device sequence and does not
      // re-enter the device from its callback. The lambda holds a reference, so the device lives
      // until the call has run.
      device_calls_->Post([capture] { capture->CancelPCMVoiceCapture(); });
      return;
    }
  }
  capture->CancelPCMVoiceCapture();
}

// Marks the thread as running a handler of one device for the life of the object.
class HandlerMark {
 public:
  explicit HandlerMark(const MouseDevice* mouse) : saved_(tls_handler_device) {
    tls_handler_device = mouse;
  }
  ~HandlerMark() { tls_handler_device = saved_; }
  HandlerMark(const HandlerMark&) = delete;
  HandlerMark& operator=(const HandlerMark&) = delete;

 private:
  // Put back at the end and not reset to null, so a handler that runs inside another on the same
  // thread leaves the outer mark intact.
  const MouseDevice* saved_;
};

// The device stores these handlers, so they hold it weakly; a shared pointer would keep it alive
// through itself. They share ownership of the gate, which therefore still exists when a handler
// fires after the session is gone and turns it away before the session is touched.
void DeviceSession::WireMouseCallbacks(const std::shared_ptr<MouseDevice>& mouse) {
  if (!mouse) return;
  // Each handler passes the session's gate (none once the session is closing), finds the device
  // still alive and marks its thread as that device's handler thread while it runs.
  auto guarded = [weak = std::weak_ptr<MouseDevice>(mouse), gate = gate_](auto handle) {
    return [weak, gate, handle](auto... args) {
      if (!gate->Enter()) return;
      // Declared first and so destroyed last: the mark is undone and the device reference dropped
      // while the call still counts as running.
      CallGate::Pass leave{*gate};
      std::shared_ptr<MouseDevice> self = weak.lock();
      if (!self) return;
      HandlerMark mark(self.get());
      handle(self, args...);
    };
  };
  mouse->OnConnectionState(
      guarded([this](const std::shared_ptr<MouseDevice>& self, device::ConnectionState state,
                     const std::string& message) { HandleConnectionState(self, state, message); }));
  mouse->OnButtonEvent(
      guarded([this](const std::shared_ptr<MouseDevice>& self, device::ButtonEvent event) {
        HandleDeviceButtonEvent(self, event);
      }));
}

}  // namespace korvalune::core
