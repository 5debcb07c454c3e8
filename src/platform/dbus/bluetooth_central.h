// The Bluetooth LE central calls the mouse layer makes, in place of the system framework: the
// central's state, retrieval of known peripherals, scanning, connecting, GATT discovery,
// notifications, writes without response and reads. Every event reaches the delegate on the
// queue the central was made with, in the order the radio produced it.
//
// The product form talks to BlueZ on the system bus (bluez_central.h); without it the central
// reports the state "unsupported" and knows no peripherals. Tests install a simulated radio
// (testing/sim_bluetooth.h) through the hook, or run the BlueZ central against a fake BlueZ on a
// bus of their own (testing/fake_bluez.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hook.h"
#include "base/sequence.h"

namespace korvalune::platform {

using Bytes = std::vector<std::uint8_t>;

// Central states, numbered as the system numbers them.
enum CentralState : int {
  kCentralUnknown = 0,
  kCentralResetting = 1,
  kCentralUnsupported = 2,
  kCentralUnauthorized = 3,
  kCentralPoweredOff = 4,
  kCentralPoweredOn = 5,
};

// An error of the radio or the peripheral, with the description the system gives it.
struct BleError {
  std::string description;
  long code = 0;
};
using BleResult = std::optional<BleError>;  // empty: success

// Characteristic property bits as the system numbers them.
inline constexpr std::uint32_t kPropertyRead = 0x02;
inline constexpr std::uint32_t kPropertyWriteWithoutResponse = 0x04;
inline constexpr std::uint32_t kPropertyWrite = 0x08;
inline constexpr std::uint32_t kPropertyNotify = 0x10;

struct CharacteristicInfo {
  std::string uuid;
  std::uint32_t properties = 0;
};

// A peripheral is named by its identifier (UUID text); a characteristic by its service and its
// own UUID.
class BluetoothCentralDelegate {
 public:
  virtual ~BluetoothCentralDelegate() = default;
  virtual void DidUpdateState(CentralState state) = 0;
  // An advertisement: the advertised local name (absent when none was advertised) and the
  // peripheral's own name.
  virtual void DidDiscover(const std::string& peripheral,
                           const std::optional<std::string>& local_name,
                           const std::string& name) = 0;
  virtual void DidConnect(const std::string& peripheral) = 0;
  virtual void DidFailToConnect(const std::string& peripheral, const BleResult& error) = 0;
  virtual void DidDisconnect(const std::string& peripheral, const BleResult& error) = 0;
  virtual void DidDiscoverServices(const std::string& peripheral,
                                   const std::vector<std::string>& services,
                                   const BleResult& error) = 0;
  virtual void DidDiscoverCharacteristics(const std::string& peripheral, const std::string& service,
                                          const std::vector<CharacteristicInfo>& characteristics,
                                          const BleResult& error) = 0;
  virtual void DidUpdateValue(const std::string& peripheral, const std::string& service,
                              const std::string& characteristic, const Bytes& value,
                              const BleResult& error) = 0;
  virtual void DidUpdateNotificationState(const std::string& peripheral,
                                          const std::string& characteristic, bool notifying,
                                          const BleResult& error) = 0;
  virtual void DidWriteWithResponse(const std::string& peripheral,
                                    const std::string& characteristic, const BleResult& error) = 0;
  virtual void IsReadyToSendWriteWithoutResponse(const std::string& peripheral) = 0;
};

// Calls are made on the central's queue. Events go to the delegate until Close.
class BluetoothCentral {
 public:
  virtual ~BluetoothCentral() = default;
  virtual CentralState State() = 0;
  // Peripherals the system has connected that offer the service.
  virtual std::vector<std::string> RetrieveConnectedPeripherals(const std::string& service) = 0;
  // Whether the system knows a peripheral by this identifier.
  virtual bool RetrievePeripheral(const std::string& identifier) = 0;
  // Scans without reporting a peripheral twice; an empty filter reports every advertiser.
  virtual void ScanForPeripherals(const std::optional<std::string>& service) = 0;
  virtual void StopScan() = 0;
  virtual void Connect(const std::string& peripheral) = 0;
  virtual void CancelConnection(const std::string& peripheral) = 0;
  virtual void DiscoverServices(const std::string& peripheral,
                                const std::vector<std::string>& services) = 0;
  // An empty list discovers every characteristic of the service.
  virtual void DiscoverCharacteristics(const std::string& peripheral, const std::string& service,
                                       const std::vector<std::string>& characteristics) = 0;
  virtual void SetNotify(const std::string& peripheral, const std::string& service,
                         const std::string& characteristic, bool enabled) = 0;
  virtual void WriteWithoutResponse(const std::string& peripheral, const std::string& service,
                                    const std::string& characteristic, const Bytes& value) = 0;
  virtual void Read(const std::string& peripheral, const std::string& service,
                    const std::string& characteristic) = 0;
  virtual bool CanSendWriteWithoutResponse(const std::string& peripheral) = 0;
  // Detaches the delegate: no event is delivered after Close returns on the queue.
  virtual void Close() = 0;
};

// Makes a central whose events go to the delegate on the queue. The first state report follows
// asynchronously, as on the system.
using CentralFactory = std::function<std::shared_ptr<BluetoothCentral>(
    std::shared_ptr<BluetoothCentralDelegate>, std::shared_ptr<base::Sequence>)>;
extern base::Hook<std::shared_ptr<BluetoothCentral>(std::shared_ptr<BluetoothCentralDelegate>,
                                                    std::shared_ptr<base::Sequence>)>
    NewBluetoothCentral;

// Where the bridge's diagnostic lines go (standard error in the product).
extern base::Hook<void(const std::string& line)> BluetoothLog;

}  // namespace korvalune::platform
