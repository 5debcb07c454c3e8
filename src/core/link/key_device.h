// The current device as the keys see it (KeyDevice, implemented by DeviceSession), and the keys
// and the recording as the device session drives them (DeviceSessionKeys, implemented by the
// key binding; DeviceSwitchRecording, implemented by the voice recording). Declared here, below
// the key binding and the recording.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/actions.h"
#include "device/mouse_device.h"

namespace korvalune::core {

class KeyDevice {
 public:
  virtual ~KeyDevice() = default;
  // The current device's profile ("" without a device).
  virtual std::string CurrentProfile() = 0;
  virtual bool DeviceConnected() = 0;
  // The voice key's native-button isolation on or off.
  virtual void SetNativeIsolation(device::Button button, bool enabled) = 0;
};

// The keys as the device session drives them: the key events it accepted, the gestures' actions
// it accepts them by, the rebinding on a new device profile, the voice key's isolation and the
// key names of the connected card. Called with no lock of the session held.
class DeviceSessionKeys {
 public:
  struct Labels {
    std::string voice;  // the key that talks to the agent
    std::string dictation;
    bool same_key = false;
  };
  virtual ~DeviceSessionKeys() = default;
  // The gestures bound again for the current configuration and device.
  virtual void RebindGestures() = 0;
  // An accepted key event into the key machines; on the device's key-event worker.
  virtual void FeedButton(device::ButtonEvent event) = 0;
  // The key machines back to rest (a device switch).
  virtual void ResetButtons() = 0;
  // A key's three actions; nothing when the key is unknown. On the device's key-event worker
  // (or the caller's thread for AcceptControlButtonEvent).
  virtual std::optional<config::MouseGestureActions> GestureActions(device::Button button) = 0;
  // The voice key's native-button isolation brought in line with the bindings; on the device's
  // connection worker when it reports a connection.
  virtual void SyncIsolation() = 0;
  // The labels of the agent and dictation keys for the connected card.
  virtual Labels KeyLabels() = 0;
};

// The recording side of a device switch.
class DeviceSwitchRecording {
 public:
  virtual ~DeviceSwitchRecording() = default;
  // Cancels a running recording and drops a stop's wait for the old device, logging the reason
  // (under the recording lock). On the thread of the switch: an adoption, the monitor, or the
  // old device's connection worker.
  virtual void ResetForDeviceSwitch(std::string_view reason) = 0;
};

}  // namespace korvalune::core
