// The routing of the mouse's notifications: key reports become key events, voice frames go to
// the voice handler, command replies to the command in flight. Keys and voice pass only while
// the link is verified; the handlers run on the bridge's queue thread, outside the lock.
#include "device/ble0601_transport.h"

namespace korvalune::device {

void CommandBLE0601BluetoothTransport::OnButtonEvent(ButtonEventHandler handler) {
  base::MutexLock lock(mu_);
  on_button_ = std::move(handler);
}

void CommandBLE0601BluetoothTransport::OnEncodedVoiceData(
    std::function<void(const Bytes&)> handler) {
  base::MutexLock lock(mu_);
  on_voice_ = std::move(handler);
}

void CommandBLE0601BluetoothTransport::OnValue(int characteristic, const Bytes& value) {
  switch (characteristic) {
    case kBLE0601ButtonChar: {
      std::vector<ButtonEvent> events;
      ButtonEventHandler handler;
      {
        base::MutexLock lock(mu_);
        if (!connected_) return;
        auto applied = button_tracker_.ApplyNotification(value);
        if (!applied) return;
        events = std::move(*applied);
        handler = on_button_;
      }
      if (!handler) return;
      for (const ButtonEvent& e : events) handler(e);
      return;
    }
    case kBLE0601VoiceChar: {
      if (value.empty() || value.size() > kBLE0601MaxVoiceFrame) return;
      std::function<void(const Bytes&)> handler;
      {
        base::MutexLock lock(mu_);
        if (!connected_ || !on_voice_) return;
        handler = on_voice_;
      }
      handler(value);
      return;
    }
    case kBLE0601ConfigChar:
      OnConfigValue(value);
      return;
    default:
      return;
  }
}

}  // namespace korvalune::device
