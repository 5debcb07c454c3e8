// A stand-in for BlueZ on a bus of the test's own (platform/dbus/testing/private_bus.h), for the
// central over BlueZ: the ObjectManager tree with one adapter (org.bluez.Adapter1), devices
// (Device1), their GATT services and characteristics (GattService1, GattCharacteristic1), the
// signals BlueZ sends (InterfacesAdded, InterfacesRemoved, PropertiesChanged) and the methods the
// central calls. Peripherals are the simulated radio's specs (testing/sim_bluetooth.h), so a
// scripted mouse behaves the same over both.
//
// The fake serves the bus from a thread of its own; its methods may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/dbus/dbus.h"
#include "platform/dbus/testing/sim_bluetooth.h"

namespace korvalune::platform {

class FakeBluez {
 public:
  // Claims "org.bluez" on the bus and exports the adapter /org/bluez/hci0.
  static base::Result<std::unique_ptr<FakeBluez>> Start(const std::string& bus_address,
                                                        bool powered = true);
  // Leaves the bus: its name goes away, as when the Bluetooth service stops.
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // Adds a peripheral with this address. A paired one (or one the system has connected) is in
  // the tree from now on; others appear when a discovery sees them advertising. Returns the
  // central's identifier of the peripheral.
  std::string AddPeripheral(SimPeripheralSpec spec, const std::string& address,
                            bool paired = false);
  // The central's identifier of a peripheral added under its script's identifier.
  std::string Identifier(const std::string& spec_identifier) const;

  void SetPowered(bool powered);
  // The adapter goes away (its devices first).
  void RemoveAdapter();
  // A notification on a characteristic (as the peripheral's script names it), when the link is up and the
  // characteristic is notifying; notifications keep their order.
  void Notify(const std::string& spec_identifier, const std::string& characteristic, Bytes value);
  void DropLink(const std::string& spec_identifier);
  // Signals as a broken BlueZ or a crowded discovery sends them, from the service's name, for
  // objects of the test's choosing; the fake's own tree stays as it is. Returns once sent.
  void EmitInterfacesAdded(const std::vector<std::pair<std::string, dbus::Interfaces>>& objects);
  void EmitPropertiesChanged(const std::vector<std::string>& paths, const std::string& iface,
                             const dbus::Properties& changed);

  std::vector<Bytes> Writes(const std::string& spec_identifier,
                            const std::string& characteristic) const;
  int ConnectAttempts(const std::string& spec_identifier) const;
  bool Connected(const std::string& spec_identifier) const;
  // Whether the central has subscribed to the characteristic (as the peripheral's script names it).
  bool Notifying(const std::string& spec_identifier, const std::string& characteristic) const;
  bool Discovering() const;
  // The UUIDs of the last discovery filter set.
  std::vector<std::string> DiscoveryFilter() const;

 private:
  struct Impl;
  explicit FakeBluez(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvalune::platform
