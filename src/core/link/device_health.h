// The served health of a device: the device's own record when it keeps one, otherwise one
// made from its connection test; the physical link is always one of "online", "offline" or
// "unknown".
#pragma once

#include "device/mouse_device.h"

namespace korvalune::core {

device::DeviceHealth RuntimeDeviceHealth(device::MouseDevice& device);

// "online", "offline" or "unknown": a word outside these is "unknown" while the transport is
// ready and "offline" otherwise.
std::string NormalizePhysicalLink(std::string_view link, bool transport_ready);

}  // namespace korvalune::core
