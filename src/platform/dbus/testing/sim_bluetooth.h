// The test form of the Bluetooth central: a simulated radio with scripted peripherals. The
// radio runs on a thread of its own and delivers every event onto the central's queue after a
// latency, so callers meet the same thread layout and ordering hazards as with real hardware.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/dbus/bluetooth_central.h"

namespace korvalune::platform {

// A notification the peripheral sends on one of its characteristics after a delay.
struct SimNotification {
  base::Duration delay{0};
  std::string characteristic;
  Bytes value;
};

struct SimService {
  std::string uuid;
  std::vector<CharacteristicInfo> characteristics;
  // Values answered to reads, by characteristic.
  std::map<std::string, Bytes> values;
};

struct SimPeripheralSpec {
  enum class Connect { kOk, kFail, kHang, kDropDuringSetup };

  std::string identifier;
  std::optional<std::string> local_name;
  std::string name;
  bool advertising = true;
  std::vector<std::string> advertised_services;
  // Connected to the system (by another application) with these services listed.
  bool system_connected = false;
  std::vector<SimService> services;
  // Services the system already discovered; reported whatever filter a discovery asks for.
  std::vector<std::string> cached_services;
  Connect connect = Connect::kOk;
  std::string connect_error = "The connection has failed unexpectedly.";
  BleResult discover_error;
  // Answers a write without response with notifications.
  std::function<std::vector<SimNotification>(const std::string& characteristic, const Bytes& value)>
      on_write;
};

class SimRadio : public std::enable_shared_from_this<SimRadio> {
 public:
  static std::shared_ptr<SimRadio> Create(base::Duration latency = std::chrono::milliseconds(1));
  ~SimRadio();

  // Makes every central created in the scope a central of this radio.
  [[nodiscard]] auto Install() {
    std::weak_ptr<SimRadio> weak = weak_from_this();
    return NewBluetoothCentral.Replace(
        [weak](std::shared_ptr<BluetoothCentralDelegate> delegate,
               std::shared_ptr<base::Sequence> queue) -> std::shared_ptr<BluetoothCentral> {
          auto radio = weak.lock();
          return radio ? radio->NewCentral(std::move(delegate), std::move(queue)) : nullptr;
        });
  }

  std::shared_ptr<BluetoothCentral> NewCentral(std::shared_ptr<BluetoothCentralDelegate> delegate,
                                               std::shared_ptr<base::Sequence> queue);

  // The power state, reported to every central; leaving "powered on" drops every link.
  void SetState(CentralState state);
  void AddPeripheral(SimPeripheralSpec spec);
  // A notification from the peripheral, delivered to every central connected and subscribed.
  void Notify(const std::string& peripheral, const std::string& characteristic, Bytes value,
              base::Duration delay = base::Duration::zero());
  // The link to the peripheral breaks (for every central connected to it).
  void DropLink(const std::string& peripheral, const std::string& reason = "connection lost");
  // The next cancel of this peripheral gets no disconnection event.
  void SwallowNextDisconnect(const std::string& peripheral);
  // While held, connections to the peripheral stay pending, as out of range; on release the
  // pending ones complete.
  void HoldConnects(const std::string& peripheral, bool hold);

  // Everything written to a characteristic of the peripheral, in order.
  std::vector<Bytes> Writes(const std::string& peripheral, const std::string& characteristic) const;
  int ConnectAttempts(const std::string& peripheral) const;
  bool Connected(const std::string& peripheral) const;
  // Number of scans started (with any filter) and of unfiltered ones.
  int Scans() const;
  int UnfilteredScans() const;
  bool Scanning() const;

 private:
  class Central;
  struct Impl;
  explicit SimRadio(base::Duration latency);
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvalune::platform
