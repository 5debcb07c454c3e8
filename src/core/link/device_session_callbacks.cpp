// The handlers installed on every device, the acceptance of key events and the readiness word.
#include "core/link/device_health.h"
#include "core/link/device_session.h"
#include "device/native_button_isolation.h"
#include "log/plain.h"

namespace korvalune::core {

using device::Action;
using device::ConnectionKind;
using device::ConnectionState;
using device::MouseDevice;

namespace {

// Turns device callbacks into session state. Connection changes and key events arrive with the
// mouse that sent them and are compared with the current and standby mouse before they act. A key
// event then has to pass routing, a check that the key has an action and a check that one source
// owns the press, before keys_ feeds it to the key machines. Device health is reduced to one
// readiness word, shown in the tray and remembered when a source is named. The pointers keys_ and
// bluetooth_ may be null, so each use loads them once and tests the result.
std::int64_t Num(device::Button b) { return static_cast<std::int64_t>(b); }
std::int64_t Num(Action a) { return static_cast<std::int64_t>(a); }

constexpr std::string_view kDisabled = "disabled";

}  // namespace

void DeviceSession::HandleConnectionState(const std::shared_ptr<MouseDevice>& mouse,
                                          ConnectionState state, const std::string& message) {
  std::shared_ptr<MouseDevice> current = Current();
  // With no current mouse, an event from any mouse counts as current, so the first connection is
  // not turned away as foreign.
  const bool is_current = !current || current == mouse;
  switch (state) {
    case ConnectionState::kReconnecting:
      device::SetNativeButtonIsolationEnabled(device::Button::kVoice, false);
      log::Print(message);
      return;
    case ConnectionState::kConnected:
      if (!is_current) {
        log::Printf("忽略非当前设备的连接事件: %s", message);
        return;
      }
      // Reconnecting and disconnecting both switch the voice key's isolation off, so a new
      // connection has to bring it back in line with the bindings.
      if (DeviceSessionKeys* keys = keys_.load()) keys->SyncIsolation();
      NotifyMouseConnected(mouse.get(), message);
      return;
    case ConnectionState::kDisconnected:
      break;
    default:
      return;
  }

  if (is_current) {
    // During shutdown a lost link is expected: returning here skips the card, the arbitration and
    // above all the reconnect at the end of this branch.
    if (ShuttingDown()) {
      log::Printf("应用正在退出，忽略断开通知: %s", message);
      return;
    }
    device::SetNativeButtonIsolationEnabled(device::Button::kVoice, false);
    const product::CopySet copy = parts_.copy.Copy();
    notification::CardOption card =
        notification::SimpleCard(copy.mouse_disconnected_title,
                                 copy.DeviceDisconnectedBody(message), notification::kCardError, 5);
    ShowCard(std::move(card));
    UpdateTrayReadinessValueWithSource("disconnected", "command-ble-disconnected");
    // A key held down when the link dropped may never send its release. Clearing the press owners
    // and the key machines keeps that half-finished press from affecting the next device.
    ResetInputForDeviceSwitch("命令蓝牙设备断开");
    {
      // The lock covers the arbitration alone and is gone before StartReconnect is called on the
      // device.
      base::MutexLock lock(failover_mu_);
      arbitration_.OnCurrentLinkLost(mouse->ConnectionType());
    }
    mouse->StartReconnect();
    return;
  }
  // Losing the standby link leaves the current mouse usable, so it reconnects without a card, a
  // readiness change or an input reset.
  if (mouse == StandbyBLE() && !ShuttingDown()) {
    log::Printf("standby BLE 断开，保持后台重连: %s", message);
    mouse->StartReconnect();
    return;
  }
  log::Printf("忽略非当前设备的断开事件: %s", message);
}

void DeviceSession::HandleDeviceButtonEvent(const std::shared_ptr<MouseDevice>& mouse,
                                            device::ButtonEvent event) {
  if (!mouse) return;
  const bool from_current = mouse == Current();
  const bool from_standby = !from_current && mouse == StandbyBLE();
  // The connected flag is worked out for the standby alone: the current mouse gives (true, false,
  // false), a connected standby (false, true, true) and an unrelated mouse three times false.
  const DeviceArbitration::KeyRoute route = DeviceArbitration::RouteKeyEvent(
      from_current, from_standby, from_standby && mouse->IsConnected());
  if (route != DeviceArbitration::KeyRoute::kProcess) {
    // A promoted standby's event carries on below, so the key press that caused the switch is
    // still handled. If the promotion fails, the event is dropped like a foreign one.
    const bool promoted =
        route == DeviceArbitration::KeyRoute::kPromoteStandby && PromoteStandbyBLE(mouse);
    if (!promoted) {
      log::Printf("忽略非当前设备的按键事件: button=%d action=%d", Num(event.button),
                  Num(event.action));
      return;
    }
  }
  // Runs before the two acceptance checks, so the isolation code also sees events that are refused
  // afterwards.
  device::ObserveNativeButtonEvent(event);
  // Checked before the source, so that a press of an unconfigured key never claims ownership in
  // gesture_sources_.
  if (!AcceptControlButtonEvent("device", event)) return;
  if (!AcceptButtonGestureSource("device", event)) return;
  UpdateTrayReadinessForDeviceWithSource(mouse.get(), "command-ble-button-event");
  if (DeviceSessionKeys* keys = keys_.load()) keys->FeedButton(event);
}

bool DeviceSession::AcceptControlButtonEvent(std::string_view source, device::ButtonEvent event) {
  DeviceSessionKeys* keys = keys_.load();
  std::optional<config::MouseGestureActions> actions =
      keys ? keys->GestureActions(event.button) : std::nullopt;
  // One action other than "disabled" is enough: click and double click "disabled" with a long
  // press set still accepts the key. Without keys, or for an unknown key, actions is empty and the
  // event is refused.
  const bool enabled =
      actions && (actions->click_action != kDisabled || actions->double_click_action != kDisabled ||
                  actions->long_press_action != kDisabled);
  if (!enabled) {
    log::Printf("忽略未配置侧键事件 source=%s button=%d action=%d", source, Num(event.button),
                Num(event.action));
    return false;
  }
  log::Printf("接受侧键事件 source=%s button=%d action=%d click=%s double=%s long=%s", source,
              Num(event.button), Num(event.action), actions->click_action,
              actions->double_click_action, actions->long_press_action);
  return true;
}

// Lets one source own a key from press to release, so a press mirrored by a second source is not
// counted twice. A press from "device" on a free key stores "device"; a press from another source
// is then refused, while a repeat from "device" passes. The release from "device" erases the entry
// and frees the key. A release without an owner is refused.
bool DeviceSession::AcceptButtonGestureSource(std::string_view source, device::ButtonEvent event) {
  std::string owner;
  {
    base::MutexLock lock(gesture_mu_);
    auto it = gesture_sources_.find(event.button);
    if (it != gesture_sources_.end()) owner = it->second;
    if (event.action == Action::kPress) {
      if (owner.empty()) {
        gesture_sources_[event.button] = std::string(source);
        return true;
      }
      if (owner == source) return true;
    } else if (event.action == Action::kRelease && !owner.empty() && owner == source) {
      // A non-empty owner was read through this iterator under the same lock, so it points at a
      // real entry and is still valid.
      gesture_sources_.erase(it);
      return true;
    }
  }
  log::Printf("忽略异源镜像按键事件: source=%s owner=%s button=%d action=%d", source, owner,
              Num(event.button), Num(event.action));
  return false;
}

void DeviceSession::ResetButtonGestureSources() {
  base::MutexLock lock(gesture_mu_);
  gesture_sources_.clear();
}

// Press owners are cleared first, then the key machines, then the recording. Each step takes its
// own locks, so no session lock is held across the calls.
void DeviceSession::ResetInputForDeviceSwitch(std::string_view reason) {
  ResetButtonGestureSources();
  if (DeviceSessionKeys* keys = keys_.load()) keys->ResetButtons();
  ResetRecordingForDeviceSwitch(reason);
}

bool DeviceSession::BluetoothDenied() const {
  BluetoothAuthorizationState* bluetooth = bluetooth_.load();
  return bluetooth != nullptr && bluetooth->BluetoothDeniedOrRestricted();
}

std::string DeviceSession::TrayReadinessForDevice(MouseDevice* mouse) const {
  if (mouse == nullptr) {
    const bool blocked =
        Dongle24GAwaitingInputMonitoring() || BluetoothDenied();
    return blocked ? "permission_blocked" : "disconnected";
  }
  if (auto* provider = dynamic_cast<device::DeviceHealthProvider*>(mouse)) {
    const device::DeviceHealth h = provider->DeviceHealth();
    // The order decides the word: a missing permission wins over a dead transport, and a dead
    // transport over unready buttons. A working transport whose buttons are not ready gives
    // "recovering".
    if (h.recovery_state == device::kRecoveryPermissionBlocked) return "permission_blocked";
    if (!h.transport_ready) return "disconnected";
    return h.button_ready ? "ready" : "recovering";
  }
  return mouse->IsConnected() ? "ready" : "disconnected";
}

void DeviceSession::UpdateTrayReadinessForDeviceWithSource(MouseDevice* mouse,
                                                           std::string_view source) {
  UpdateTrayReadinessValueWithSource(TrayReadinessForDevice(mouse), source);
}

void DeviceSession::UpdateTrayReadinessForCurrentDevice(std::string_view source) {
  UpdateTrayReadinessForDeviceWithSource(Current().get(), source);
}

void DeviceSession::UpdateTrayReadinessValueWithSource(const std::string& readiness,
                                                       std::string_view source) {
  // An empty source updates the tray without recording, so LastTrayReadiness keeps the earlier
  // word.
  if (!source.empty()) RecordTrayReadinessTransition(readiness, source);
  parts_.tray.ShowReadiness(readiness, parts_.tray.DefaultAgent());
}

void DeviceSession::RecordTrayReadinessTransition(const std::string& readiness,
                                                  std::string_view source) {
  std::string previous;
  {
    base::MutexLock lock(readiness_mu_);
    if (readiness == last_readiness_) return;
    // Comparing and replacing under one lock means that of two threads reporting the same new
    // word, one logs the change and the other returns early. An empty previous word marks the
    // first report.
    previous = std::exchange(last_readiness_, readiness);
  }
  if (previous.empty()) {
    log::Printf("设备健康状态初始化: %s source=%s", readiness, source);
  } else {
    log::Printf("设备健康状态变化: %s -> %s source=%s", previous, readiness, source);
  }
}

std::string DeviceSession::LastTrayReadiness() const {
  base::MutexLock lock(readiness_mu_);
  return last_readiness_;
}

}  // namespace korvalune::core
