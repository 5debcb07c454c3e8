/*
 * Holds the rules for choosing between the Bluetooth link and the receiver, without touching a
 * device itself. The caller reports events through the On... methods, asks the Check... methods
 * what to do, and carries out the answer. The events leave behind two flags and two times, which
 * decide when a receiver or Bluetooth probe is due. Steady time measures waits and spacing, while
 * wall time is compared with the times of replies and key events.
 */
#include "core/link/device_arbitration.h"

namespace korvalune::core {

// Bluetooth comes before the receiver, and the current kind is left out: a current receiver gives
// only Bluetooth, Bluetooth gives only the receiver, and any other kind gives both.
std::vector<DeviceArbitration::Kind> DeviceArbitration::ReplacementOrder(Kind current) {
  std::vector<Kind> order;
  if (current != Kind::kBLE) order.push_back(Kind::kBLE);
  if (current != Kind::kDongle24G) order.push_back(Kind::kDongle24G);
  return order;
}

void DeviceArbitration::OnBluetoothAdopted() {
  probe_after_reconnect_ = false;
  adoption_probe_done_ = false;
  bluetooth_adopted_at_ = clock_.Now();
}

void DeviceArbitration::OnReceiverAdopted() {
  probe_after_reconnect_ = false;
  // An empty time means no probe yet, so the spacing rule does not delay the first idle probe of a
  // newly adopted receiver.
  last_idle_probe_at_ = {};
}

void DeviceArbitration::OnCurrentLinkLost(Kind kind) {
  if (kind == Kind::kBLE) probe_after_reconnect_ = true;
}

DeviceArbitration::ReceiverProbe DeviceArbitration::CheckReceiverProbe() const {
  // Tested first, so a lost Bluetooth link asks for a probe even when the adoption probe is done
  // or the quiet period has not passed.
  if (probe_after_reconnect_) return ReceiverProbe::kAfterReconnect;
  if (adoption_probe_done_) return ReceiverProbe::kNone;
  if (bluetooth_adopted_at_ == base::SteadyTime{}) return ReceiverProbe::kNone;
  if (clock_.Now() - bluetooth_adopted_at_ < kQuietBluetoothAfter) return ReceiverProbe::kNone;
  return ReceiverProbe::kAskMouseInput;
}

// Second half of the kAskMouseInput answer. Verified input settles the question until the next
// Bluetooth adoption; without it the flag stays unset, so the question returns until
// OnReceiverProbed is called.
DeviceArbitration::ReceiverProbe DeviceArbitration::AnswerMouseInput(bool verified_mouse_input) {
  if (verified_mouse_input) {
    adoption_probe_done_ = true;
    return ReceiverProbe::kNone;
  }
  return ReceiverProbe::kNoMouseInput;
}

// One probe settles both reasons, the reconnect and the quiet adoption.
void DeviceArbitration::OnReceiverProbed() {
  probe_after_reconnect_ = false;
  adoption_probe_done_ = true;
}

base::SteadyTime DeviceArbitration::ReceiverProofDeadline() const {
  return clock_.Now() + kReceiverProofWindow;
}

DeviceArbitration::ReceiverProof DeviceArbitration::CheckReceiverProof(
    bool answers_polls, base::WallTime last_poll_reply, base::SteadyTime deadline) const {
  // A receiver that does not answer polls has no reply to wait for and counts as proved at once.
  // The reply is tested before the deadline, so one seen late still proves the receiver.
  if (!answers_polls || last_poll_reply != base::WallTime{}) return ReceiverProof::kProved;
  if (clock_.Now() >= deadline) return ReceiverProof::kDisproved;
  return ReceiverProof::kWait;
}

bool DeviceArbitration::PollReplyFresh(base::WallTime last_poll_reply) const {
  return last_poll_reply != base::WallTime{} &&
         clock_.WallNow() - last_poll_reply < kPollReplyFresh;
}

base::Duration DeviceArbitration::IdleFor(base::WallTime last_key_event) const {
  // Without a key event yet, the idle time is zero rather than the whole span since the clock's
  // starting point.
  if (last_key_event == base::WallTime{}) return base::Duration::zero();
  return clock_.WallNow() - last_key_event;
}

// A probe needs all four conditions: no fresh poll reply, enough idle time, no standby held, and
// enough time since the previous idle probe.
DeviceArbitration::IdleReceiver DeviceArbitration::CheckIdleReceiver(const ReceiverReport& report,
                                                                     bool standby_held) const {
  if (PollReplyFresh(report.last_poll_reply)) return IdleReceiver::kKeep;
  if (IdleFor(report.last_key_event) < kReceiverIdleBeforeProbe) return IdleReceiver::kKeep;
  if (standby_held) return IdleReceiver::kKeep;
  if (last_idle_probe_at_ != base::SteadyTime{} &&
      clock_.Now() - last_idle_probe_at_ < kIdleProbeSpacing) {
    return IdleReceiver::kKeep;
  }
  return IdleReceiver::kProbeBluetooth;
}

void DeviceArbitration::OnIdleReceiverProbed() { last_idle_probe_at_ = clock_.Now(); }

bool DeviceArbitration::HoldsStandbyBeside(Kind current) { return current == Kind::kDongle24G; }

DeviceArbitration::Demotion DeviceArbitration::Demote(Kind kind) {
  return kind == Kind::kBLE ? Demotion::kHoldAsStandby : Demotion::kRetire;
}

bool DeviceArbitration::InstallsStandby(std::optional<Kind> current, bool standby_held) {
  // The presence test must come first, as it guards the dereference of current.
  return current && HoldsStandbyBeside(*current) && !standby_held;
}

// The current device's events are processed whatever connected says. A standby's event promotes it
// only while connected, and events from any other source are dropped.
DeviceArbitration::KeyRoute DeviceArbitration::RouteKeyEvent(bool from_current, bool from_standby,
                                                             bool connected) {
  if (from_current) return KeyRoute::kProcess;
  if (from_standby && connected) return KeyRoute::kPromoteStandby;
  return KeyRoute::kDrop;
}

}  // namespace korvalune::core
