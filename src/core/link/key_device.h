// The current device as the keys see it. Implemented by DeviceSession; declared here, below the
// key binding that holds it.
#pragma once

#include <string>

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

}  // namespace korvalune::core
