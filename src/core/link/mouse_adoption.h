// The device session as the parts beside it use it: the current mouse and the adoption of an
// available one. Implemented by DeviceSession. And the Bluetooth authorization as the session
// uses it.
//
// Threads: any. Called with no lock of the caller held; each call may probe and connect devices.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "device/mouse_device.h"

namespace korvalune::core {

class MouseAdoption {
 public:
  virtual ~MouseAdoption() = default;
  // The current mouse, or none.
  virtual std::shared_ptr<device::MouseDevice> Current() const = 0;
  // One adoption step on the caller's thread; true when a device was adopted.
  virtual bool TryAdoptAvailableDevice(std::string_view source) = 0;
  // One adoption step started on a worker of the session.
  virtual void RequestAdoption(std::string source) = 0;
};

// The Bluetooth authorization as the session's readiness word reads it. Implemented by
// BluetoothPermission, which is built after the session it adopts mice through.
class BluetoothAuthorizationState {
 public:
  virtual ~BluetoothAuthorizationState() = default;
  // The authorization is "denied" or "restricted".
  virtual bool BluetoothDeniedOrRestricted() = 0;
};

}  // namespace korvalune::core
