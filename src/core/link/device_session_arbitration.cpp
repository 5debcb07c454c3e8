// Arbitration between the Bluetooth link and the receiver while a mouse is ready: the Bluetooth
// link that delivers no mouse input (proved against the receiver), the idle receiver (replaced
// by a Bluetooth mouse that connects), and the standby Bluetooth link held beside a receiver.
#include "core/link/device_session.h"
#include "log/plain.h"

namespace korvalune::core {

using device::ConnectionKind;
using device::MouseDevice;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kZombieAfter = 15s;
constexpr base::Duration kDongleProofWindow = 2s;
constexpr base::Duration kDongleProofPause = 100ms;
constexpr base::Duration kPollReplyFresh = 3s;
constexpr base::Duration kDongleIdleBeforeProbe = 5s;
constexpr base::Duration kIdleProbeSpacing = 5s;

constexpr std::string_view kReasonReconnected = "断开后恢复";
constexpr std::string_view kReasonNoInput = "接管后无鼠标输入实证";

bool BLEHasVerifiedMouseInput(MouseDevice* mouse) {
  auto* provider = dynamic_cast<device::DeviceHealthProvider*>(mouse);
  return provider != nullptr &&
         provider->DeviceHealth().last_verified_mouse_input_at != base::WallTime{};
}

}  // namespace

void DeviceSession::ArmBLEDongleProbe() {
  base::MutexLock lock(failover_mu_);
  ble_dongle_probe_armed_ = true;
}

void DeviceSession::ResetBLEArbitrationForAdoption(base::SteadyTime now) {
  base::MutexLock lock(failover_mu_);
  ble_dongle_probe_armed_ = false;
  ble_adoption_dongle_probe_done_ = false;
  ble_adopted_at_ = now;
}

void DeviceSession::ConsumeBLEDongleProbeTrigger() {
  base::MutexLock lock(failover_mu_);
  ble_dongle_probe_armed_ = false;
  ble_adoption_dongle_probe_done_ = true;
}

std::string DeviceSession::PeekBLEDongleProbeTrigger(MouseDevice* mouse) {
  {
    base::MutexLock lock(failover_mu_);
    if (ble_dongle_probe_armed_) return std::string(kReasonReconnected);
    if (ble_adoption_dongle_probe_done_) return {};
    if (ble_adopted_at_ == base::SteadyTime{}) return {};
    if (clock().Now() - ble_adopted_at_ < kZombieAfter) return {};
  }
  // The device is asked without the lock.
  if (BLEHasVerifiedMouseInput(mouse)) {
    base::MutexLock lock(failover_mu_);
    ble_adoption_dongle_probe_done_ = true;
    return {};
  }
  return std::string(kReasonNoInput);
}

bool DeviceSession::DongleProvesMousePresence(MouseDevice* receiver) {
  auto* prover = dynamic_cast<device::PollReplyReporter*>(receiver);
  if (prover == nullptr) return true;
  const base::SteadyTime deadline = clock().Now() + kDongleProofWindow;
  for (;;) {
    if (prover->LastPollReplyAt() != base::WallTime{}) return true;
    if (clock().Now() >= deadline) return false;
    if (!clock().Sleep(kDongleProofPause, lifetime_.first)) return false;
  }
}

bool DeviceSession::Dongle24GPollReplyFresh(MouseDevice* receiver) const {
  auto* prover = dynamic_cast<device::PollReplyReporter*>(receiver);
  if (prover == nullptr) return false;
  const base::WallTime last = prover->LastPollReplyAt();
  return last != base::WallTime{} && clock().WallNow() - last < kPollReplyFresh;
}

base::Duration DeviceSession::Dongle24GIdleFor(MouseDevice* receiver) const {
  auto* provider = dynamic_cast<device::DeviceHealthProvider*>(receiver);
  if (provider == nullptr || receiver->ConnectionType() != ConnectionKind::kDongle24G) {
    return base::Duration::zero();
  }
  const base::WallTime last = provider->DeviceHealth().last_button_event_at;
  if (last == base::WallTime{}) return base::Duration::zero();
  return clock().WallNow() - last;
}

bool DeviceSession::TryBLEZombieDongleSwitchover(const std::shared_ptr<MouseDevice>& current,
                                                 std::string_view source) {
  if (!current || current->ConnectionType() != ConnectionKind::kBLE) return false;
  const std::string reason = PeekBLEDongleProbeTrigger(current.get());
  if (reason.empty()) return false;
  FailoverScope scope(*this);
  if (!scope) return false;
  if (Current() != current) return false;
  Candidate dongle = ConnectDongle24GCandidate();
  if (!dongle.attempted) return false;  // the trigger stays for the next step
  ConsumeBLEDongleProbeTrigger();
  if (dongle.error || !dongle.device) {
    log::Printf("BLE %s，探测 2.4G 接收器失败，保持 BLE: %v", reason, dongle.error);
    return false;
  }
  if (DongleProvesMousePresence(dongle.device.get())) {
    log::Printf("%s，BLE %s且确认鼠标在 2.4G，切换到接收器", source, reason);
    ActivateDongle24GDevice(dongle.device);
    return true;
  }
  RetireMouseDevice(dongle.device);
  log::Printf("BLE %s，接收器可打开但 %v 内无 B5 32 轮询应答，回滚探测并保持 BLE", reason,
              kDongleProofWindow);
  return false;
}

bool DeviceSession::TryDongle24GIdleSwitchover(const std::shared_ptr<MouseDevice>& current,
                                               std::string_view source) {
  if (!current || current->ConnectionType() != ConnectionKind::kDongle24G) return false;
  if (Dongle24GPollReplyFresh(current.get())) return false;
  if (Dongle24GIdleFor(current.get()) < kDongleIdleBeforeProbe) return false;
  {
    base::MutexLock lock(failover_mu_);
    if (standby_ble_) return false;
    if (dongle_last_stale_probe_at_ != base::SteadyTime{} &&
        clock().Now() - dongle_last_stale_probe_at_ < kIdleProbeSpacing) {
      return false;
    }
  }
  FailoverScope scope(*this);
  if (!scope) return false;
  if (Current() != current || Dongle24GPollReplyFresh(current.get())) return false;
  Candidate ble = ConnectCommandBLECandidate();
  if (!ble.attempted) return false;
  {
    base::MutexLock lock(failover_mu_);
    dongle_last_stale_probe_at_ = clock().Now();
  }
  if (ble.error || !ble.device) {
    log::Printf("2.4G B5 32 应答已停止，探测 BLE 失败，视为鼠标关机或休眠: %v", ble.error);
    return false;
  }
  log::Printf("%s，2.4G B5 32 应答已停止且 BLE 可用，切换到蓝牙", source);
  ActivateInitialDevice(ble.device);
  return true;
}

void DeviceSession::DemoteBLEToStandby(std::shared_ptr<MouseDevice> mouse) {
  if (!mouse) return;
  if (mouse->ConnectionType() != ConnectionKind::kBLE) {
    RetireMouseDevice(mouse);
    return;
  }
  std::shared_ptr<MouseDevice> replaced;
  {
    base::MutexLock lock(failover_mu_);
    replaced = std::exchange(standby_ble_, mouse);
  }
  if (replaced != mouse) RetireMouseDevice(replaced);
  log::Print("BLE 设备降级为 standby：保持后台监听，按键事件到达即切回蓝牙");
}

bool DeviceSession::PromoteStandbyBLE(const std::shared_ptr<MouseDevice>& mouse) {
  FailoverScope scope(*this);
  if (!scope) return false;
  {
    base::MutexLock lock(failover_mu_);
    if (!mouse || standby_ble_ != mouse) return false;
    standby_ble_.reset();
  }
  log::Print("standby BLE 收到按键事件：鼠标已切回蓝牙，事件定路由切换");
  ActivateInitialDevice(mouse);
  return true;
}

void DeviceSession::EnsureStandbyBLE() {
  {
    base::MutexLock lock(failover_mu_);
    if (standby_ble_ || standby_connect_in_flight_) return;
    standby_connect_in_flight_ = true;
  }
  if (!StartWorker("standby BLE", [this] { RunStandbyConnect(); })) {
    base::MutexLock lock(failover_mu_);
    standby_connect_in_flight_ = false;
  }
}

void DeviceSession::RunStandbyConnect() {
  struct ClearFlag {
    DeviceSession& s;
    ~ClearFlag() {
      base::MutexLock lock(s.failover_mu_);
      s.standby_connect_in_flight_ = false;
    }
  } clear{*this};
  if (ShuttingDown()) return;
  Candidate ble = ConnectCommandBLECandidate();
  if (!ble.attempted || ble.error || !ble.device) return;
  std::shared_ptr<MouseDevice> current = Current();
  bool installed = false;
  if (!ShuttingDown()) {  // a link made during shutdown would outlive its clean-up
    base::MutexLock lock(failover_mu_);
    if (current && current->ConnectionType() == ConnectionKind::kDongle24G && !standby_ble_) {
      standby_ble_ = ble.device;
      installed = true;
    }
  }
  if (installed) {
    log::Print("standby BLE 已建立：按键事件到达即切回蓝牙");
  } else {
    RetireMouseDevice(ble.device);
  }
}

}  // namespace korvalune::core
