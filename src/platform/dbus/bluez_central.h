// The Bluetooth LE central over BlueZ, the Linux Bluetooth service, on the system D-Bus.
//
// Every bus call runs on the central's own bus thread (platform/dbus/dbus.h); the central's methods,
// called on its queue, hand their work to that thread, and every event reaches the delegate on
// the queue in the order the bus delivered it. The queries that answer at once (State,
// RetrievePeripheral, RetrieveConnectedPeripherals, CanSendWriteWithoutResponse) read a copy of
// BlueZ's object tree that the bus thread keeps current.
//
// What maps to what:
//   state        the first adapter's presence and `Powered`; no BlueZ or no adapter is
//                "unsupported", a bus that refuses our calls "unauthorized"
//   peripheral   a `Device1` object; its identifier is made from its address
//                ("00000000-0000-0000-0000-AABBCCDDEEFF"), so a mouse keeps it across runs
//   scan         `SetDiscoveryFilter` (LE, the service UUID) and `StartDiscovery`; a device is
//                reported once per scan, when it appears or its advertisement updates `RSSI`
//   connect      `Device1.Connect`; a link ends when `Connected` turns false or the device
//                object goes away
//   GATT         `GattService1` / `GattCharacteristic1` objects under the device once
//                `ServicesResolved` is true; notifications through `StartNotify` and
//                `PropertiesChanged` on `Value`; writes without response are `WriteValue` with
//                the option type "command"; reads are `ReadValue`
// UUIDs are reported as the system names them: four upper-case digits for the Bluetooth base
// UUID, the full upper-case form otherwise.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/dbus/bluetooth_central.h"

namespace korvalune::platform {

// BlueZ's interfaces on the bus.
namespace bluez {
inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kService = "org.bluez.GattService1";
inline constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
}  // namespace bluez

struct BluezCentralOptions {
  // The bus to use; empty is the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
  std::string bus_address;
};

std::shared_ptr<BluetoothCentral> NewBluezCentral(std::shared_ptr<BluetoothCentralDelegate> delegate,
                                                  std::shared_ptr<base::Sequence> queue,
                                                  const BluezCentralOptions& options = {});

// The peripheral identifier of a device address ("AA:BB:CC:DD:EE:FF"), and back (empty when the
// identifier is not one of ours).
std::string BluezPeripheralIdentifier(std::string_view address);
std::string BluezAddressOf(std::string_view identifier);

// A UUID in BlueZ's form (full, lower case) and in the system's form (see above).
std::string BluezFullUUID(std::string_view uuid);
std::string BluezDisplayUUID(std::string_view uuid);

}  // namespace korvalune::platform
