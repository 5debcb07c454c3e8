// Whether this process may use the system's Bluetooth service (BlueZ on the system bus), in
// the platform's authorization values. A Linux desktop asks the user nothing: the bus decides.
//
// Threads: any; each reading makes one call on a connection of its own (up to 2 s).
#pragma once

namespace korvalune::platform {

// The reading for "unavailable": no system bus, or no Bluetooth service on it.
inline constexpr int kBluetoothUnavailable = -1;

// 3 (authorized) when the service answers, 1 (restricted) when the bus's policy refuses this
// process its calls, else kBluetoothUnavailable.
int BluezAuthorization();

}  // namespace korvalune::platform
