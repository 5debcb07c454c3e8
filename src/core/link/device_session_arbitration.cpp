// Arbitration between the Bluetooth link and the receiver while a mouse is ready: the Bluetooth
// link that delivers no mouse input (proved against the receiver), the idle receiver (replaced
// by a Bluetooth mouse that connects), and the standby Bluetooth link held beside a receiver.
// The session reads the devices, asks its DeviceArbitration and carries out what it decides.
#include <optional>

#include "core/link/device_session.h"
#include "log/plain.h"

namespace korvalune::core {

using device::ConnectionKind;
using device::MouseDevice;

namespace {

using Arbitration = DeviceArbitration;

// These two texts serve as both log wording and signal: PeekBLEDongleProbeTrigger hands them out,
// and TryBLEZombieDongleSwitchover probes the receiver only when the text is not empty. An empty
// text here would switch that probe off.
constexpr std::string_view kReasonReconnected = "断开后恢复";
constexpr std::string_view kReasonNoInput = "接管后无鼠标输入实证";

// Any other answer, including a kAskMouseInput that is still open, gives "" and so reads as no
// probe due.
std::string ProbeReasonText(Arbitration::ReceiverProbe probe) {
  switch (probe) {
    case Arbitration::ReceiverProbe::kAfterReconnect:
      return std::string(kReasonReconnected);
    case Arbitration::ReceiverProbe::kNoMouseInput:
      return std::string(kReasonNoInput);
    default:
      return {};
  }
}

// A default WallTime means no input has been verified. A device that offers no health report, or a
// null one, counts as without input too.
bool BLEHasVerifiedMouseInput(MouseDevice* mouse) {
  auto* provider = dynamic_cast<device::DeviceHealthProvider*>(mouse);
  return provider != nullptr &&
         provider->DeviceHealth().last_verified_mouse_input_at != base::WallTime{};
}

base::WallTime LastPollReply(MouseDevice* receiver) {
  auto* prover = dynamic_cast<device::PollReplyReporter*>(receiver);
  return prover != nullptr ? prover->LastPollReplyAt() : base::WallTime{};
}

// The last key event of a receiver ({} for none, or for any other device).
base::WallTime LastReceiverKeyEvent(MouseDevice* receiver) {
  // The cast of a null receiver gives null, so the test of provider has to come before the call to
  // ConnectionType.
  auto* provider = dynamic_cast<device::DeviceHealthProvider*>(receiver);
  if (provider == nullptr || receiver->ConnectionType() != ConnectionKind::kDongle24G) return {};
  return provider->DeviceHealth().last_button_event_at;
}

}  // namespace

void DeviceSession::ArmBLEDongleProbe() {
  base::MutexLock lock(failover_mu_);
  arbitration_.OnCurrentLinkLost(ConnectionKind::kBLE);
}

void DeviceSession::ConsumeBLEDongleProbeTrigger() {
  base::MutexLock lock(failover_mu_);
  arbitration_.OnReceiverProbed();
}

// Works in two rounds, because the arbitration may need an answer only the device can give. The
// lock is released for that question, so the state can change meanwhile; AnswerMouseInput
// therefore makes the final choice under the lock again.
std::string DeviceSession::PeekBLEDongleProbeTrigger(MouseDevice* mouse) {
  Arbitration::ReceiverProbe probe;
  {
    base::MutexLock lock(failover_mu_);
    probe = arbitration_.CheckReceiverProbe();
  }
  if (probe == Arbitration::ReceiverProbe::kAskMouseInput) {
    // The device is asked without the lock.
    const bool input = BLEHasVerifiedMouseInput(mouse);
    base::MutexLock lock(failover_mu_);
    probe = arbitration_.AnswerMouseInput(input);
  }
  return ProbeReasonText(probe);
}

// Polls the arbitration until it decides either way. The deadline is taken once before the loop,
// so the pauses do not extend it, and the reply time is read anew in each round before the lock is
// taken.
bool DeviceSession::DongleProvesMousePresence(MouseDevice* receiver) {
  const bool answers_polls = dynamic_cast<device::PollReplyReporter*>(receiver) != nullptr;
  base::SteadyTime deadline;
  {
    base::MutexLock lock(failover_mu_);
    deadline = arbitration_.ReceiverProofDeadline();
  }
  for (;;) {
    const base::WallTime last = LastPollReply(receiver);
    Arbitration::ReceiverProof proof;
    {
      base::MutexLock lock(failover_mu_);
      proof = arbitration_.CheckReceiverProof(answers_polls, last, deadline);
    }
    if (proof == Arbitration::ReceiverProof::kProved) return true;
    if (proof == Arbitration::ReceiverProof::kDisproved) return false;
    // Sleep fails once the session's lifetime context is cancelled; a stopping session then counts
    // the receiver as not proved and the caller rolls back.
    if (!clock().Sleep(Arbitration::kReceiverProofPause, lifetime_.first)) return false;
  }
}

bool DeviceSession::Dongle24GPollReplyFresh(MouseDevice* receiver) const {
  const base::WallTime last = LastPollReply(receiver);
  base::MutexLock lock(failover_mu_);
  return arbitration_.PollReplyFresh(last);
}

base::Duration DeviceSession::Dongle24GIdleFor(MouseDevice* receiver) const {
  const base::WallTime last = LastReceiverKeyEvent(receiver);
  base::MutexLock lock(failover_mu_);
  return arbitration_.IdleFor(last);
}

bool DeviceSession::TryBLEZombieDongleSwitchover(const std::shared_ptr<MouseDevice>& current,
                                                 std::string_view source) {
  if (!current || current->ConnectionType() != ConnectionKind::kBLE) return false;
  const std::string reason = PeekBLEDongleProbeTrigger(current.get());
  if (reason.empty()) return false;
  FailoverScope scope(*this);
  if (!scope) return false;
  // The trigger was read before the switch flag was held, so another switch may have replaced the
  // device since then.
  if (Current() != current) return false;
  Candidate dongle = ConnectDongle24GCandidate();
  if (!dongle.attempted) return false;  // the trigger stays for the next step
  // Used up as soon as a connection was attempted, whatever its result, so a failing receiver is
  // not tried again on the same trigger.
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
  // The opened receiver never became current, so it is disconnected here and the Bluetooth mouse
  // stays in place.
  RetireMouseDevice(dongle.device);
  log::Printf("BLE %s，接收器可打开但 %v 内无 B5 32 轮询应答，回滚探测并保持 BLE", reason,
              Arbitration::kReceiverProofWindow);
  return false;
}

bool DeviceSession::TryDongle24GIdleSwitchover(const std::shared_ptr<MouseDevice>& current,
                                               std::string_view source) {
  if (!current || current->ConnectionType() != ConnectionKind::kDongle24G) return false;
  const Arbitration::ReceiverReport report{.last_poll_reply = LastPollReply(current.get()),
                                           .last_key_event = LastReceiverKeyEvent(current.get())};
  {
    base::MutexLock lock(failover_mu_);
    if (arbitration_.CheckIdleReceiver(report, standby_ble_ != nullptr) !=
        Arbitration::IdleReceiver::kProbeBluetooth) {
      return false;
    }
  }
  FailoverScope scope(*this);
  if (!scope) return false;
  // Checked again under the switch flag: a poll reply that arrived after the report was taken
  // shows the receiver is in use, and the switch is dropped.
  if (Current() != current || Dongle24GPollReplyFresh(current.get())) return false;
  Candidate ble = ConnectCommandBLECandidate();
  if (!ble.attempted) return false;
  {
    // The arbitration is told about failed attempts too, but not about a candidate that was never
    // attempted, which returns above.
    base::MutexLock lock(failover_mu_);
    arbitration_.OnIdleReceiverProbed();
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
  if (Arbitration::Demote(mouse->ConnectionType()) != Arbitration::Demotion::kHoldAsStandby) {
    RetireMouseDevice(mouse);
    return;
  }
  std::shared_ptr<MouseDevice> replaced;
  {
    base::MutexLock lock(failover_mu_);
    // The slot is swapped under the lock and the old device retired after it, since retiring calls
    // the device. Example: with A on standby, demoting B retires A; demoting A again returns A
    // itself, and the comparison below keeps it connected.
    replaced = std::exchange(standby_ble_, mouse);
  }
  if (replaced != mouse) RetireMouseDevice(replaced);
  log::Print("BLE 设备降级为 standby：保持后台监听，按键事件到达即切回蓝牙");
}

bool DeviceSession::PromoteStandbyBLE(const std::shared_ptr<MouseDevice>& mouse) {
  // The switch flag is taken before the standby slot is touched, so when another switch is running
  // the link stays on standby.
  FailoverScope scope(*this);
  if (!scope) return false;
  {
    base::MutexLock lock(failover_mu_);
    // A key event from a device that has since been replaced or taken out of the slot must not
    // cause a switch.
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
    // Set in the same locked section as the check, so two callers cannot both start a connect.
    standby_connect_in_flight_ = true;
  }
  // When the session is closed the worker never runs, so its ClearFlag cannot reset the flag and
  // it is done here.
  if (!StartWorker("standby BLE", [this] { RunStandbyConnect(); })) {
    base::MutexLock lock(failover_mu_);
    standby_connect_in_flight_ = false;
  }
}

void DeviceSession::RunStandbyConnect() {
  // Resets the in-flight flag on every return path; otherwise EnsureStandbyBLE would never start
  // another connect.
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
  // Read after the connect, because the current device may have changed while it ran, and before
  // failover_mu_, which ranks after the mouse lock.
  std::shared_ptr<MouseDevice> current = Current();
  const std::optional<ConnectionKind> current_kind =
      current ? std::optional(current->ConnectionType()) : std::nullopt;
  bool installed = false;
  if (!ShuttingDown()) {  // a link made during shutdown would outlive its clean-up
    base::MutexLock lock(failover_mu_);
    // The decision and the store share one lock, so a device demoted to standby during the connect
    // is seen here and not overwritten unnoticed.
    if (Arbitration::InstallsStandby(current_kind, standby_ble_ != nullptr)) {
      standby_ble_ = ble.device;
      installed = true;
    }
  }
  if (installed) {
    log::Print("standby BLE 已建立：按键事件到达即切回蓝牙");
  } else {
    // A link that was not installed has no other owner in the session, so it is disconnected,
    // outside the lock.
    RetireMouseDevice(ble.device);
  }
}

}  // namespace korvalune::core
