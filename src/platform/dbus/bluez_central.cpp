/*
 * Implements the Bluetooth central on top of BlueZ by keeping a local copy of its D-Bus object
 * tree and answering questions from that copy. Public calls arrive on the central's queue and,
 * where they act on the radio or on link state, are posted to the bus thread, which owns the
 * links, the scan and the notification set without a lock. Replies and signals come in on the bus
 * thread, update the tree under the mutex, and become delegate events posted back to the queue.
 * Signal matches are installed before the tree is first read, and signals count only when they
 * come from BlueZ's current owner. At the end are conversions between addresses, peripheral
 * identifiers and the short and full forms of UUIDs.
 */
#include "platform/dbus/bluez_central.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/dbus/dbus.h"

namespace korvalune::platform {
namespace {

constexpr const char* kBluez = "org.bluez";
using bluez::kAdapter;
using bluez::kCharacteristic;
using bluez::kDevice;
using bluez::kService;
// BlueZ knows devices by address while callers use UUID-shaped text, so the address's 12 hex
// digits are put behind this fixed 24-character prefix. BluezAddressOf relies on the same prefix
// to undo it.
constexpr const char* kIdentifierPrefix = "00000000-0000-0000-0000-";
// The Bluetooth base UUID after its first eight digits. Kept in lower case because BluezFullUUID
// lowers its input before appending this and BluezDisplayUUID compares against it byte for byte.
constexpr const char* kBaseUUIDTail = "-0000-1000-8000-00805f9b34fb";
// In microseconds, so 30 s. Only the Connect call is given this limit; the other calls pass none.
constexpr std::uint64_t kConnectTimeoutUsec = 30'000'000;
// The most devices the central keeps a copy of, and the longest characteristic value it takes
// (the longest an attribute value can be).
constexpr std::size_t kMaxDevices = 256;
// The limit is inclusive: a value of 512 bytes is kept and one of 513 is refused, both in read
// replies and in values carried by signals.
constexpr std::size_t kMaxValue = 512;

// The error the system gives a link that broke.
BleError LinkLost() { return {"The specified device has disconnected from us.", 7}; }

// Prefers the readable message and falls back to the D-Bus error name, so the description still
// says something when BlueZ sends no text. The code stays 0 because D-Bus errors carry names, not
// numbers.
BleError FromCall(const dbus::CallError& e) {
  return {e.message.empty() ? e.name : e.message, 0};
}

// The cast to unsigned char matters: passing a negative char to std::tolower is undefined
// behaviour. Upper does the same.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The second argument must already be in the form BluezFullUUID returns, since only the list's
// entries are normalized here. A missing list (null) matches nothing, so a device that has not
// published its UUIDs is not taken to offer the service.
bool Contains(const std::vector<std::string>* uuids, const std::string& full) {
  if (!uuids) return false;
  return std::ranges::any_of(*uuids, [&](const std::string& u) { return BluezFullUUID(u) == full; });
}

// An empty list means no restriction and accepts any UUID, unlike Contains. Both sides are
// normalized, so a wanted "180F" matches BlueZ's "0000180f-0000-1000-8000-00805f9b34fb".
bool Wanted(const std::vector<std::string>& wanted, const std::string& uuid) {
  if (wanted.empty()) return true;
  const std::string full = BluezFullUUID(uuid);
  return std::ranges::any_of(wanted, [&](const std::string& w) { return BluezFullUUID(w) == full; });
}

// Tests for a strict descendant, not just a text prefix: "/org/bluez/hci10" is not under
// "/org/bluez/hci1" because the character after the prefix is '0', not '/'. A path is not under
// itself, and nothing is under an empty parent, so lookups find no device while adapter_ is empty.
bool Under(const std::string& path, const std::string& parent) {
  return !parent.empty() && path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
         path[parent.size()] == '/';
}

// Turns BlueZ's flag words into property bits; for example "read" and "notify" give 0x02 | 0x10 =
// 0x12. Unknown words are ignored and a missing list gives 0. The bit for "indicate" is a literal
// because the header has no constant for it.
std::uint32_t PropertiesOf(const std::vector<std::string>* flags) {
  std::uint32_t p = 0;
  if (!flags) return p;
  for (const auto& f : *flags) {
    if (f == "read") p |= kPropertyRead;
    if (f == "write-without-response") p |= kPropertyWriteWithoutResponse;
    if (f == "write") p |= kPropertyWrite;
    if (f == "notify") p |= kPropertyNotify;
    if (f == "indicate") p |= 0x20;
  }
  return p;
}

// Writes the options argument of WriteValue, ReadValue and SetDiscoveryFilter. BlueZ expects the
// dictionary to be present even when it holds nothing, which is why Read passes an empty one.
int AppendOptions(sd_bus_message* m, const dbus::Properties& options) {
  return dbus::AppendProperties(m, options);
}

// One object shared by two threads. Callbacks given to the bus or the queue hold weak pointers and
// lock them on entry, so outstanding work does not keep the central alive and does nothing once it
// is gone. Members are either guarded by mu_ or belong to the bus thread.
class BluezCentral final : public BluetoothCentral,
                           public std::enable_shared_from_this<BluezCentral> {
 public:
  BluezCentral(std::shared_ptr<BluetoothCentralDelegate> delegate,
               std::shared_ptr<base::Sequence> queue)
      : queue_(std::move(queue)), delegate_(std::move(delegate)) {}

  // Members are destroyed in reverse order of declaration, which would take the mutex, the tree
  // and the links down before the connection. Resetting it here makes the connection go first,
  // while the rest still exists.
  ~BluezCentral() override { conn_.reset(); }

  // Must run after a shared_ptr owns the object, because weak_from_this is empty before that. It
  // opens the connection and returns without waiting for BlueZ; the state stays unknown until
  // Init, or the posted failure below, reports one.
  void Start(const BluezCentralOptions& options) {
    auto opened = options.bus_address.empty()
                      ? dbus::Connection::Open(dbus::Connection::Bus::kSystem, "bluez-central")
                      : dbus::Connection::OpenAddress(options.bus_address, "bluez-central");
    if (!opened) {
      // No system bus: no Bluetooth service to talk to.
      const bool refused = opened.error().Message().find(std::strerror(EACCES)) != std::string::npos;
      // The failure is posted, not reported at once, so that the caller has its central before the
      // first state event. A refusal is told from a missing bus by the system's text for EACCES in
      // the error message.
      std::weak_ptr<BluezCentral> weak = weak_from_this();
      queue_->Post([weak, refused] {
        if (auto self = weak.lock()) self->SetState(refused ? kCentralUnauthorized : kCentralUnsupported);
      });
      return;
    }
    conn_ = std::move(*opened);
    // The first work posted to the connection, so the matches and the initial load are started
    // before any scan or connect the caller asks for later.
    OnBus([](BluezCentral& self, sd_bus* bus) { self.Init(bus); });
  }

  CentralState State() override {
    base::MutexLock lock(mu_);
    return state_;
  }

  // Answers from the local tree without asking BlueZ, so the list is empty until the tree has been
  // read. Links made by other programs count too: the test is the device's own Connected property,
  // not links_. Devices without an address or without the service's UUID are skipped.
  std::vector<std::string> RetrieveConnectedPeripherals(const std::string& service) override {
    const std::string full = BluezFullUUID(service);
    std::vector<std::string> ids;
    base::MutexLock lock(mu_);
    for (const auto& [path, ifaces] : objects_) {
      auto d = ifaces.find(kDevice);
      if (d == ifaces.end() || !Under(path, adapter_)) continue;
      const bool* connected = dbus::GetBool(d->second, "Connected");
      const std::string* address = dbus::GetString(d->second, "Address");
      if (connected && *connected && address && Contains(dbus::GetStrings(d->second, "UUIDs"), full)) {
        ids.push_back(BluezPeripheralIdentifier(*address));
      }
    }
    return ids;
  }

  // True only while the tree holds a device with this address under the adapter in use; malformed
  // identifiers give false.
  bool RetrievePeripheral(const std::string& identifier) override {
    base::MutexLock lock(mu_);
    return !DevicePathLocked(identifier).empty();
  }

  void ScanForPeripherals(const std::optional<std::string>& service) override {
    OnBus([service](BluezCentral& self, sd_bus* bus) { self.StartScan(bus, service); });
  }

  void StopScan() override {
    OnBus([](BluezCentral& self, sd_bus* bus) {
      // A stop without a running scan sends nothing. The flag is cleared before the call so that a
      // filter reply still on its way, seen in StartScan, does not start discovery afterwards.
      if (!self.scanning_) return;
      self.scanning_ = false;
      const std::string adapter = self.Adapter();
      if (adapter.empty()) return;
      dbus::Connection::Call(bus, kBluez, adapter.c_str(), kAdapter, "StopDiscovery", nullptr,
                             [](sd_bus_message*, const dbus::CallError*) {});
    });
  }

  void Connect(const std::string& peripheral) override {
    OnBus([peripheral](BluezCentral& self, sd_bus* bus) { self.DoConnect(bus, peripheral); });
  }

  // Also ends a connection still being made: with the link entry gone, the late reply to Connect
  // finds nothing to complete and reports nothing. A peripheral without a link is ignored, with no
  // event.
  void CancelConnection(const std::string& peripheral) override {
    OnBus([peripheral](BluezCentral& self, sd_bus* bus) {
      const std::string path = self.DevicePath(peripheral);
      auto it = self.links_.find(path);
      if (path.empty() || it == self.links_.end()) return;
      // The link is ours no more: its end is reported when BlueZ has let it go, without error.
      self.ForgetLink(path, peripheral);
      // The reply's error is not looked at, so the end is reported as clean either way. Since the
      // link was forgotten first, a Connected=false signal arriving before the reply finds no
      // entry in links_, and the end is not reported a second time as a lost link.
      std::weak_ptr<BluezCentral> weak = self.weak_from_this();
      dbus::Connection::Call(bus, kBluez, path.c_str(), kDevice, "Disconnect", nullptr,
                             [weak, peripheral](sd_bus_message*, const dbus::CallError*) {
                               if (auto central = weak.lock()) {
                                 central->Emit([peripheral](BluetoothCentralDelegate& d) {
                                   d.DidDisconnect(peripheral, std::nullopt);
                                 });
                               }
                             });
    });
  }

  // Services come from the local tree, which is complete for a device only once its
  // ServicesResolved property is true. Until then the request is parked in the link and
  // DeviceChanged answers it. Without a finished connection the call does nothing and no event
  // follows.
  void DiscoverServices(const std::string& peripheral,
                        const std::vector<std::string>& services) override {
    OnBus([peripheral, services](BluezCentral& self, sd_bus*) {
      const std::string path = self.DevicePath(peripheral);
      auto it = self.links_.find(path);
      if (path.empty() || it == self.links_.end() || !it->second.connected) return;
      if (self.ServicesResolved(path)) {
        self.ReportServices(path, peripheral, services);
      } else {
        // There is one slot per link: a second request made while waiting replaces the first, and
        // a single answer follows with the newer list.
        it->second.services_wanted = services;  // answered when BlueZ has resolved them
      }
    });
  }

  // Reads the tree only, so the answer needs no call to BlueZ. A missing service is reported as an
  // error with an empty list, while a service without matching characteristics is a success with
  // an empty list. The service name is handed back as the caller wrote it; characteristic UUIDs
  // are in display form.
  void DiscoverCharacteristics(const std::string& peripheral, const std::string& service,
                               const std::vector<std::string>& characteristics) override {
    OnBus([peripheral, service, characteristics](BluezCentral& self, sd_bus*) {
      const std::string path = self.DevicePath(peripheral);
      auto it = self.links_.find(path);
      if (path.empty() || it == self.links_.end() || !it->second.connected) return;
      std::vector<CharacteristicInfo> found;
      bool service_found = false;
      {
        // The scope ends before Emit, and ServicePathLocked requires the mutex to be held. The
        // service lookup and the walk share one lock so that they see the same tree.
        base::MutexLock lock(self.mu_);
        const std::string service_path = self.ServicePathLocked(path, service);
        service_found = !service_path.empty();
        for (const auto& [p, ifaces] : self.objects_) {
          auto c = ifaces.find(kCharacteristic);
          if (!service_found || c == ifaces.end() || !Under(p, service_path)) continue;
          const std::string* uuid = dbus::GetString(c->second, "UUID");
          if (!uuid || !Wanted(characteristics, *uuid)) continue;
          found.push_back({BluezDisplayUUID(*uuid), PropertiesOf(dbus::GetStrings(c->second, "Flags"))});
        }
      }
      BleResult error;
      if (!service_found) error = BleError{"The service is not offered by the device.", 0};
      self.Emit([peripheral, service, found, error](BluetoothCentralDelegate& d) {
        d.DidDiscoverCharacteristics(peripheral, service, found, error);
      });
    });
  }

  // The outcome goes to DidUpdateNotificationState once BlueZ has replied, or at once with an
  // error when the characteristic cannot be resolved. Values then arrive through
  // OnPropertiesChanged, which passes them on only for paths in notifying_.
  void SetNotify(const std::string& peripheral, const std::string& service,
                 const std::string& characteristic, bool enabled) override {
    OnBus([=](BluezCentral& self, sd_bus* bus) {
      const std::string path = self.CharacteristicPath(peripheral, service, characteristic);
      if (path.empty()) {
        self.Emit([=](BluetoothCentralDelegate& d) {
          d.DidUpdateNotificationState(peripheral, characteristic, false,
                                       BleError{"The characteristic is not offered by the device.", 0});
        });
        return;
      }
      if (enabled) {
        self.notifying_.insert(path);  // a value may come before the reply
      } else {
        // Removed before StopNotify is sent, so values still arriving while BlueZ handles the stop
        // are no longer delivered.
        self.notifying_.erase(path);
      }
      std::weak_ptr<BluezCentral> weak = self.weak_from_this();
      dbus::Connection::Call(
          bus, kBluez, path.c_str(), kCharacteristic, enabled ? "StartNotify" : "StopNotify",
          nullptr, [weak, path, peripheral, characteristic, enabled](sd_bus_message*, const dbus::CallError* e) {
            auto self = weak.lock();
            if (!self) return;
            // Stopping a notification that BlueZ already stopped is not a failure worth reporting.
            BleResult error;
            // A failed start undoes the early insert. A failed stop leaves error empty, and
            // notifying comes out false either way.
            if (e && enabled) {
              error = FromCall(*e);
              self->notifying_.erase(path);
            }
            const bool notifying = enabled && !error;
            self->Emit([=](BluetoothCentralDelegate& d) {
              d.DidUpdateNotificationState(peripheral, characteristic, notifying, error);
            });
          });
    });
  }

  // Sends the value with no event to the delegate: a missing characteristic or a refusal by BlueZ
  // ends up in the log only.
  void WriteWithoutResponse(const std::string& peripheral, const std::string& service,
                            const std::string& characteristic, const Bytes& value) override {
    OnBus([=](BluezCentral& self, sd_bus* bus) {
      const std::string path = self.CharacteristicPath(peripheral, service, characteristic);
      if (path.empty()) {
        BluetoothLog(base::Sprintf("bluez write skipped: %s has no characteristic %s", peripheral,
                                   characteristic));
        return;
      }
      dbus::Connection::Call(
          bus, kBluez, path.c_str(), kCharacteristic, "WriteValue",
          [&value](sd_bus_message* m) {
            int r = sd_bus_message_append_array(m, 'y', value.data(), value.size());
            // The type "command" asks BlueZ for a write without response.
            if (r >= 0) r = AppendOptions(m, {{"type", std::string("command")}});
            return r;
          },
          [characteristic](sd_bus_message*, const dbus::CallError* e) {
            if (e) {
              BluetoothLog(base::Sprintf("bluez write to %s failed: %s %s", characteristic, e->name,
                                         e->message));
            }
          });
    });
  }

  // The result reaches DidUpdateValue, the same event notifications use, with an empty value
  // whenever there is an error. Here the UUIDs are the caller's own strings, whereas Notified
  // reports them in display form.
  void Read(const std::string& peripheral, const std::string& service,
            const std::string& characteristic) override {
    OnBus([=](BluezCentral& self, sd_bus* bus) {
      const std::string path = self.CharacteristicPath(peripheral, service, characteristic);
      if (path.empty()) {
        self.Emit([=](BluetoothCentralDelegate& d) {
          d.DidUpdateValue(peripheral, service, characteristic, {},
                           BleError{"The characteristic is not offered by the device.", 0});
        });
        return;
      }
      std::weak_ptr<BluezCentral> weak = self.weak_from_this();
      dbus::Connection::Call(
          bus, kBluez, path.c_str(), kCharacteristic, "ReadValue",
          [](sd_bus_message* m) { return AppendOptions(m, {}); },
          [weak, peripheral, service, characteristic](sd_bus_message* reply, const dbus::CallError* e) {
            auto self = weak.lock();
            if (!self) return;
            Bytes value;
            BleResult error;
            if (e) {
              error = FromCall(*e);
            } else {
              const void* data = nullptr;
              std::size_t size = 0;
              // The data pointer refers into the reply message, so the bytes are copied into value
              // before the callback returns and only the copy travels to the queue.
              if (sd_bus_message_read_array(reply, 'y', &data, &size) < 0) {
                error = BleError{"BlueZ answered the read with a malformed value.", 0};
              } else if (size > kMaxValue) {
                error = BleError{"BlueZ answered the read with a value longer than 512 bytes.", 0};
              } else {
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                value.assign(bytes, bytes + size);
              }
            }
            self->Emit([=](BluetoothCentralDelegate& d) {
              d.DidUpdateValue(peripheral, service, characteristic, value, error);
            });
          });
    });
  }

  // Called on the queue, so it cannot look at links_, which the bus thread owns. connected_ is the
  // guarded counterpart, keyed by identifier.
  bool CanSendWriteWithoutResponse(const std::string& peripheral) override {
    base::MutexLock lock(mu_);
    return connected_.contains(peripheral);
  }

  void Close() override {
    {
      // Emit looks the delegate up at delivery time, so events already waiting in the queue are
      // dropped too. After the connection is reset, OnBus discards further calls.
      base::MutexLock lock(mu_);
      delegate_.reset();
    }
    // Work already handed to the bus (a stop of the scan, a disconnection) is still sent.
    conn_.reset();
  }

 private:
  // A link this central asked for, from Connect until it fails, breaks or is cancelled. It starts
  // pending and turns to connected when BlueZ's reply arrives. The flag pending decides whether a
  // loss is told as DidFailToConnect or DidDisconnect.
  struct Link {
    bool pending = false;
    bool connected = false;
    // Empty when no discovery is waiting. An engaged but empty list is different: it waits for
    // every service of the device.
    std::optional<std::vector<std::string>> services_wanted;
  };

  // Moves work to the bus thread, where links_ and the scan state may be touched. Without a
  // connection, because none could be opened or after Close, the work is dropped silently and no
  // event follows.
  void OnBus(std::function<void(BluezCentral&, sd_bus*)> fn) {
    if (!conn_) return;
    conn_->Post([weak = weak_from_this(), fn = std::move(fn)](sd_bus* bus) {
      if (auto self = weak.lock()) fn(*self, bus);
    });
  }

  // The single way events reach the delegate. Posting them to the queue keeps their order and lets
  // bus-thread code emit without running delegate code itself.
  void Emit(std::function<void(BluetoothCentralDelegate&)> fn) {
    queue_->Post([weak = weak_from_this(), fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<BluetoothCentralDelegate> delegate;
      {
        // The delegate is copied under the lock but called outside it, so it can call back into
        // methods that take mu_, such as State, and stays alive until its call returns.
        base::MutexLock lock(self->mu_);
        delegate = self->delegate_;
      }
      if (delegate) fn(*delegate);
    });
  }

  // On the queue or the bus thread: reports a state change.
  void SetState(CentralState state) {
    {
      // Repeats of a reported state are dropped, which lets Refresh call this after each change to
      // the tree. The extra flag makes sure the first state is reported whatever its value.
      base::MutexLock lock(mu_);
      if (state == state_ && reported_state_) return;
      state_ = state;
      reported_state_ = true;
    }
    Emit([state](BluetoothCentralDelegate& d) { d.DidUpdateState(state); });
  }

  // ---- bus thread from here on ----

  void Init(sd_bus* bus) {
    // The handlers hold a weak pointer because the central owns the connection that runs them; a
    // strong one would be a cycle and neither would be released.
    std::weak_ptr<BluezCentral> weak = weak_from_this();
    auto on = [weak](void (BluezCentral::*handler)(sd_bus*, sd_bus_message*), sd_bus* b) {
      return [weak, handler, b](sd_bus_message* m) {
        if (auto self = weak.lock()) ((*self).*handler)(b, m);
      };
    };
    int r = dbus::Connection::AddMatch(
        bus,
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
        on(&BluezCentral::OnNameOwnerChanged, bus));
    if (r >= 0) {
      r = dbus::Connection::AddMatch(
          bus, "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
          on(&BluezCentral::OnInterfacesAdded, bus));
    }
    if (r >= 0) {
      r = dbus::Connection::AddMatch(
          bus, "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
          on(&BluezCentral::OnInterfacesRemoved, bus));
    }
    if (r >= 0) {
      r = dbus::Connection::AddMatch(
          bus,
          "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
          "path_namespace='/org/bluez'",
          on(&BluezCentral::OnPropertiesChanged, bus));
    }
    // One failed match ends the setup: without all four signals the local tree would silently go
    // stale, so the central reports itself unsupported instead of reading it.
    if (r < 0) {
      BluetoothLog(base::Sprintf("bluez: cannot watch the bus: %s", std::strerror(-r)));
      SetState(kCentralUnsupported);
      return;
    }
    // Comes after the matches on purpose. Loading first would leave a gap in which a change is
    // neither in the tree that was read nor seen as a signal.
    Load(bus);
  }

  // Finds BlueZ's owner, then reads its whole object tree.
  void Load(sd_bus* bus) {
    // The question goes to the bus daemon, not to BlueZ, and GetNameOwner does not start a
    // service. If BlueZ is not running the reply is an error and the central becomes unsupported;
    // a later NameOwnerChanged brings it back.
    std::weak_ptr<BluezCentral> weak = weak_from_this();
    dbus::Connection::Call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kBluez); },
        [weak, bus](sd_bus_message* reply, const dbus::CallError* e) {
          auto self = weak.lock();
          if (!self) return;
          const char* owner = nullptr;
          if (e || sd_bus_message_read(reply, "s", &owner) < 0 || !owner) {
            self->Lost(e && e->name.find("AccessDenied") != std::string::npos ? kCentralUnauthorized
                                                                             : kCentralUnsupported);
            return;
          }
          // The owner must be known before signals are accepted, since FromBluez refuses all of
          // them while owner_ is empty.
          self->owner_ = owner;
          self->LoadObjects(bus);
        });
  }

  void LoadObjects(sd_bus* bus) {
    // Replaces the whole tree with BlueZ's own account, both at the start and when BlueZ gets a
    // new owner. A refusal by the bus policy gives unauthorized; other errors and an unreadable
    // reply give unsupported.
    std::weak_ptr<BluezCentral> weak = weak_from_this();
    dbus::Connection::Call(
        bus, kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
        [weak](sd_bus_message* reply, const dbus::CallError* e) {
          auto self = weak.lock();
          if (!self) return;
          dbus::ManagedObjects objects;
          if (e) {
            const bool denied = e->name.find("AccessDenied") != std::string::npos;
            if (!denied) BluetoothLog("bluez: reading the object tree failed: " + e->name + " " + e->message);
            self->Lost(denied ? kCentralUnauthorized : kCentralUnsupported);
            return;
          }
          if (dbus::ReadManagedObjects(reply, &objects) < 0) {
            BluetoothLog("bluez: the object tree could not be read");
            self->Lost(kCentralUnsupported);
            return;
          }
          // The ages are rebuilt with the tree. Devices get rising ticks in the order the tree
          // lists them, so with 300 unlinked devices the first 44 are the ones trimmed.
          self->device_seen_.clear();
          for (auto& [path, ifaces] : objects) {
            if (ifaces.contains(kDevice)) self->device_seen_[path] = ++self->seen_tick_;
            if (auto c = ifaces.find(kCharacteristic); c != ifaces.end()) {
              self->DropLongValue(path, c->second);
            }
          }
          {
            base::MutexLock lock(self->mu_);
            self->objects_ = std::move(objects);
          }
          // Trimming works on objects_, so it follows the swap; Refresh then picks the adapter and
          // reports the state.
          self->TrimDevices();
          self->Refresh();
        });
  }

  // Signals carry the sender's unique name, not "org.bluez", so the comparison is with the stored
  // owner. This keeps objects announced by other services out of the tree, as two of the matches
  // do not restrict the sender.
  bool FromBluez(sd_bus_message* m) const {
    const char* sender = sd_bus_message_get_sender(m);
    return sender && !owner_.empty() && owner_ == sender;
  }

  void OnNameOwnerChanged(sd_bus* bus, sd_bus_message* m) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || !name ||
        std::string_view(name) != kBluez) {
      return;
    }
    // An empty new owner means BlueZ left the bus. A restart shows up here as a new unique name,
    // and the tree is then read afresh.
    if (!new_owner || !*new_owner) {
      Lost(kCentralUnsupported);
      return;
    }
    owner_ = new_owner;
    LoadObjects(bus);
  }

  void OnInterfacesAdded(sd_bus*, sd_bus_message* m) {
    if (!FromBluez(m)) return;
    const char* path = nullptr;
    dbus::Interfaces added;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0 || !path ||
        dbus::ReadInterfaces(m, &added) < 0) {
      return;
    }
    // A device may be announced on its own and so may an adapter, but services and characteristics
    // of a device that was trimmed away would otherwise pile up in the tree without limit. New
    // interfaces on an object already in the tree are still taken.
    const bool device = added.contains(kDevice);
    // Other new objects (GATT services, characteristics) count only under a device kept.
    if (!device && !added.contains(kAdapter) && !UnderKeptDevice(path)) {
      base::MutexLock lock(mu_);
      if (!objects_.contains(path)) return;
    }
    if (auto c = added.find(kCharacteristic); c != added.end()) DropLongValue(path, c->second);
    {
      base::MutexLock lock(mu_);
      auto& ifaces = objects_[path];
      // Interfaces are merged into the object, and one announced again has its whole property set
      // replaced.
      for (auto& [name, props] : added) ifaces[name] = std::move(props);
    }
    if (device) {
      // The new device gets the newest tick before trimming, so an older one is let go first.
      device_seen_[path] = ++seen_tick_;
      TrimDevices();
    }
    Refresh();
    // Follows Refresh because the report checks that the device lies under adapter_, which Refresh
    // has just set.
    if (device) MaybeReportDiscovery(path);
  }

  void OnInterfacesRemoved(sd_bus*, sd_bus_message* m) {
    if (!FromBluez(m)) return;
    const char* path = nullptr;
    std::vector<std::string> removed;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0 || !path) return;
    if (sd_bus_message_enter_container(m, 'a', "s") < 0) return;
    for (;;) {
      const char* s = nullptr;
      const int r = sd_bus_message_read_basic(m, 's', &s);
      if (r <= 0) break;
      removed.emplace_back(s);
    }
    const std::string p = path;
    std::string identifier;
    {
      // The identifier is read before the interfaces are erased, since the address goes away with
      // the Device interface. The object itself goes only when its last interface has been
      // removed.
      base::MutexLock lock(mu_);
      auto it = objects_.find(p);
      if (it != objects_.end()) {
        if (auto d = it->second.find(kDevice); d != it->second.end()) {
          if (const std::string* a = dbus::GetString(d->second, "Address")) identifier = BluezPeripheralIdentifier(*a);
        }
        for (const auto& name : removed) it->second.erase(name);
        if (it->second.empty()) objects_.erase(it);
      }
    }
    // A link cannot outlive its device object, so removal counts as a loss whether or not a
    // disconnect was signalled first.
    if (std::ranges::find(removed, std::string(kDevice)) != removed.end() && links_.contains(p)) {
      LinkBroke(p, identifier);
    }
    if (std::ranges::find(removed, std::string(kCharacteristic)) != removed.end()) notifying_.erase(p);
    if (std::ranges::find(removed, std::string(kDevice)) != removed.end()) device_seen_.erase(p);
    Refresh();
  }

  void OnPropertiesChanged(sd_bus*, sd_bus_message* m) {
    if (!FromBluez(m)) return;
    const char* iface = nullptr;
    dbus::Properties changed;
    if (sd_bus_message_read_basic(m, 's', &iface) < 0 || !iface || dbus::ReadProperties(m, &changed) < 0) {
      return;
    }
    std::vector<std::string> invalidated;
    if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
      for (;;) {
        const char* s = nullptr;
        if (sd_bus_message_read_basic(m, 's', &s) <= 0) break;
        invalidated.emplace_back(s);
      }
    }
    const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    const std::string name = iface;
    // Filtering the incoming change, not the stored copy, has two effects: the previous value
    // stays in the tree, and the notification below finds no Value to deliver.
    if (name == kCharacteristic) DropLongValue(path, changed);
    {
      // Only objects BlueZ announced are kept: a change of anything else is dropped.
      base::MutexLock lock(mu_);
      auto object = objects_.find(path);
      if (object == objects_.end()) return;
      auto found = object->second.find(name);
      if (found == object->second.end()) return;
      auto& props = found->second;
      for (auto& [key, value] : changed) props[key] = value;
      // Invalidated properties changed without their new value being sent, so the stored one is
      // removed as out of date and lookups treat it as absent.
      for (const auto& key : invalidated) props.erase(key);
    }
    if (name == kDevice) device_seen_[path] = ++seen_tick_;
    if (name == kAdapter) {
      Refresh();
    } else if (name == kDevice) {
      DeviceChanged(path, changed);
    } else if (name == kCharacteristic) {
      // Uses the change itself, not the merged properties, so a signal about something else does
      // not deliver an old value again.
      if (const auto* value = dbus::GetBytes(changed, "Value"); value && notifying_.contains(path)) {
        Notified(path, *value);
      }
    }
  }

  // Receives only the properties that changed and compares them with the link. A loss is handled
  // first and ends the method, as nothing else matters for a broken link.
  void DeviceChanged(const std::string& path, const dbus::Properties& changed) {
    const std::string id = Identifier(path);
    auto link = links_.find(path);
    // Only an established link can break here. While a connection is still pending, its outcome is
    // left to the reply to Connect.
    if (const bool* connected = dbus::GetBool(changed, "Connected");
        connected && !*connected && link != links_.end() && link->second.connected) {
      LinkBroke(path, id);
      return;
    }
    if (const bool* resolved = dbus::GetBool(changed, "ServicesResolved");
        resolved && *resolved && link != links_.end() && link->second.services_wanted) {
      // The request is moved out and cleared before it is answered, so a later ServicesResolved
      // signal does not answer it again.
      auto wanted = std::move(*link->second.services_wanted);
      link->second.services_wanted.reset();
      ReportServices(path, id, wanted);
    }
    // These are the properties that change when an advertisement is heard or that can make the
    // scan filter match, so a device already in the tree before the scan is reported through here.
    if (changed.contains("RSSI") || changed.contains("UUIDs") || changed.contains("ManufacturerData")) {
      MaybeReportDiscovery(path);
    }
  }

  // Turns a characteristic path into the names the delegate uses by following the Service and
  // Device properties through the tree. If a step is missing, or this central has no established
  // link to the device, the value is dropped.
  void Notified(const std::string& path, const Bytes& value) {
    std::string service_uuid, char_uuid, device_path;
    {
      base::MutexLock lock(mu_);
      auto c = objects_.find(path);
      if (c == objects_.end() || !c->second.contains(kCharacteristic)) return;
      const auto& props = c->second.at(kCharacteristic);
      const std::string* uuid = dbus::GetString(props, "UUID");
      const std::string* service = dbus::GetString(props, "Service");
      if (!uuid || !service) return;
      auto s = objects_.find(*service);
      if (s == objects_.end() || !s->second.contains(kService)) return;
      const std::string* suuid = dbus::GetString(s->second.at(kService), "UUID");
      const std::string* device = dbus::GetString(s->second.at(kService), "Device");
      if (!suuid || !device) return;
      service_uuid = BluezDisplayUUID(*suuid);
      char_uuid = BluezDisplayUUID(*uuid);
      device_path = *device;
    }
    auto link = links_.find(device_path);
    if (link == links_.end() || !link->second.connected) return;
    const std::string id = Identifier(device_path);
    Emit([id, service_uuid, char_uuid, value](BluetoothCentralDelegate& d) {
      d.DidUpdateValue(id, service_uuid, char_uuid, value, std::nullopt);
    });
  }

  // Recomputes the state from the tree (the first adapter and its power).
  void Refresh() {
    // Unsupported is the answer when no adapter is found. The first one in tree order wins, so
    // hci0 is used ahead of hci1, and a missing Powered property counts as off.
    CentralState state = kCentralUnsupported;
    {
      base::MutexLock lock(mu_);
      adapter_.clear();
      for (const auto& [path, ifaces] : objects_) {
        auto a = ifaces.find(kAdapter);
        if (a == ifaces.end()) continue;
        adapter_ = path;
        const bool* powered = dbus::GetBool(a->second, "Powered");
        state = powered && *powered ? kCentralPoweredOn : kCentralPoweredOff;
        break;
      }
    }
    // Links are ended before the new state is reported, so the delegate hears of the lost
    // connections first and then of the power loss.
    if (state != kCentralPoweredOn) DropAll();
    SetState(state);
  }

  // BlueZ went away or refused us: nothing is known any more.
  void Lost(CentralState state) {
    {
      // The tree is emptied before the links are dropped, so DropAll gets the identifiers of the
      // lost devices from their paths.
      base::MutexLock lock(mu_);
      objects_.clear();
      adapter_.clear();
    }
    device_seen_.clear();
    DropAll();
    SetState(state);
  }

  // Stops the scan and ends all links, each with the event that fits its stage. Nothing is sent to
  // BlueZ, as it is gone or its adapter cannot be used.
  void DropAll() {
    scanning_ = false;
    // ForgetLink erases from links_, so the loop runs over copies of the paths. They also keep the
    // reference passed to ForgetLink valid after the entry is erased.
    std::vector<std::string> paths;
    for (const auto& [path, link] : links_) paths.push_back(path);
    for (const auto& path : paths) {
      auto it = links_.find(path);
      const bool pending = it->second.pending;
      const std::string id = Identifier(path);
      ForgetLink(path, id);
      if (pending) {
        Emit([id](BluetoothCentralDelegate& d) { d.DidFailToConnect(id, LinkLost()); });
      } else {
        Emit([id](BluetoothCentralDelegate& d) { d.DidDisconnect(id, LinkLost()); });
      }
    }
  }

  // Whether path lies under a device the central keeps.
  bool UnderKeptDevice(const std::string& path) const {
    // Cuts off one component at a time: for ".../dev_X/service1/char2" it tests
    // ".../dev_X/service1", then ".../dev_X", and so on up. The path itself is not tested, only
    // its ancestors.
    for (std::string p = path; p.rfind('/') != std::string::npos && p.rfind('/') > 0;) {
      p.resize(p.rfind('/'));
      if (device_seen_.contains(p)) return true;
    }
    return false;
  }

  // Takes a characteristic's value out of props when it is longer than an attribute value can
  // be; logged once per link (once for all characteristics of devices without one).
  void DropLongValue(const std::string& path, dbus::Properties& props) {
    const Bytes* value = dbus::GetBytes(props, "Value");
    if (value == nullptr || value->size() <= kMaxValue) return;
    std::string link;
    for (const auto& [device, l] : links_) {
      if (Under(path, device)) link = device;
    }
    // The insert succeeds only the first time for a link, which limits the log to one line.
    // ForgetLink removes the entry, so a new connection may log again.
    if (long_value_logged_.insert(link).second) {
      BluetoothLog(base::Sprintf(
          "bluez: dropped a characteristic value of %d bytes from %s (longer than %d)",
          value->size(), path, kMaxValue));
    }
    props.erase("Value");
  }

  // Lets the least recently announced or changed devices go, beyond kMaxDevices; never one
  // linked or connecting.
  void TrimDevices() {
    // At 257 devices one round removes the oldest. Each round scans all the ticks, and if only
    // linked devices are left the method returns with the limit still exceeded.
    while (device_seen_.size() > kMaxDevices) {
      auto oldest = device_seen_.end();
      for (auto it = device_seen_.begin(); it != device_seen_.end(); ++it) {
        if (links_.contains(it->first)) continue;
        if (oldest == device_seen_.end() || it->second < oldest->second) oldest = it;
      }
      if (oldest == device_seen_.end()) return;
      const std::string path = oldest->first;
      device_seen_.erase(oldest);
      // A trimmed device that is announced again during the same scan is therefore reported again.
      reported_.erase(path);
      base::MutexLock lock(mu_);
      auto it = objects_.find(path);
      // Relies on the tree being sorted by path. '/' sorts before the letters, digits and
      // underscore that object paths allow, so a device's descendants follow it directly and the
      // loop can stop at the first path outside.
      while (it != objects_.end() && (it->first == path || Under(it->first, path))) {
        it = objects_.erase(it);
      }
    }
  }

  // Ends one link that was not cancelled by the caller. The pending flag is read before
  // ForgetLink, which destroys the entry.
  void LinkBroke(const std::string& path, const std::string& id) {
    auto it = links_.find(path);
    if (it == links_.end()) return;
    const bool pending = it->second.pending;
    ForgetLink(path, id);
    if (pending) {
      Emit([id](BluetoothCentralDelegate& d) { d.DidFailToConnect(id, LinkLost()); });
    } else {
      Emit([id](BluetoothCentralDelegate& d) { d.DidDisconnect(id, LinkLost()); });
    }
  }

  // Clears whatever is tied to the link: its entry, its log mark, its notification subscriptions
  // and its place in connected_. It emits nothing, so callers choose the event. The path passed in
  // must not be a reference into links_, since it is used after the erase.
  void ForgetLink(const std::string& path, const std::string& id) {
    links_.erase(path);
    long_value_logged_.erase(path);
    std::erase_if(notifying_, [&](const std::string& c) { return Under(c, path); });
    base::MutexLock lock(mu_);
    connected_.erase(id);
  }

  // Returns without an event unless the adapter is powered on. Clearing reported_ makes devices
  // seen in an earlier scan reportable again.
  void StartScan(sd_bus* bus, const std::optional<std::string>& service) {
    const std::string adapter = Adapter();
    if (State() != kCentralPoweredOn || adapter.empty()) return;
    scanning_ = true;
    scan_filter_ = service ? std::optional(BluezFullUUID(*service)) : std::nullopt;
    reported_.clear();
    dbus::Properties filter{{"Transport", std::string("le")}};
    // BlueZ filters by service as well, but MaybeReportDiscovery checks again, because signals
    // also arrive for devices this filter did not select.
    if (scan_filter_) filter["UUIDs"] = std::vector<std::string>{*scan_filter_};
    std::weak_ptr<BluezCentral> weak = weak_from_this();
    dbus::Connection::Call(
        bus, kBluez, adapter.c_str(), kAdapter, "SetDiscoveryFilter",
        [filter](sd_bus_message* m) { return AppendOptions(m, filter); },
        [weak, bus, adapter](sd_bus_message*, const dbus::CallError* e) {
          auto self = weak.lock();
          // StartDiscovery waits for the filter's reply so that the filter is in place first. If
          // the scan was stopped meanwhile it is not sent. A refused filter is only logged and
          // discovery goes ahead.
          if (!self || !self->scanning_) return;
          if (e) BluetoothLog("bluez: discovery filter refused: " + e->name + " " + e->message);
          dbus::Connection::Call(bus, kBluez, adapter.c_str(), kAdapter, "StartDiscovery", nullptr,
                                 [](sd_bus_message*, const dbus::CallError* e) {
                                   // InProgress means discovery is already running, which is the
                                   // wanted result, so it is not logged.
                                   if (e && e->name != "org.bluez.Error.InProgress") {
                                     BluetoothLog("bluez: discovery failed: " + e->name + " " + e->message);
                                   }
                                 });
        });
  }

  // Reports a device seen while scanning, once per scan, when it matches the scan's filter.
  void MaybeReportDiscovery(const std::string& path) {
    if (!scanning_ || reported_.contains(path)) return;
    std::string id;
    std::optional<std::string> local_name;
    std::string name;
    {
      base::MutexLock lock(mu_);
      auto it = objects_.find(path);
      if (it == objects_.end() || !Under(path, adapter_)) return;
      auto d = it->second.find(kDevice);
      if (d == it->second.end()) return;
      const std::string* address = dbus::GetString(d->second, "Address");
      if (!address) return;
      // Leaving here does not mark the device as reported, so one whose service UUIDs arrive in a
      // later signal can still match then.
      if (scan_filter_ && !Contains(dbus::GetStrings(d->second, "UUIDs"), *scan_filter_)) return;
      id = BluezPeripheralIdentifier(*address);
      // Name is what the device calls itself and may be missing. Alias is preferred for the second
      // name, with the local name and then an empty string as fallbacks.
      if (const std::string* n = dbus::GetString(d->second, "Name")) local_name = *n;
      const std::string* alias = dbus::GetString(d->second, "Alias");
      name = alias ? *alias : local_name.value_or("");
    }
    reported_.insert(path);
    Emit([id, local_name, name](BluetoothCentralDelegate& d) { d.DidDiscover(id, local_name, name); });
  }

  void DoConnect(sd_bus* bus, const std::string& peripheral) {
    const std::string path = DevicePath(peripheral);
    // An unknown device and an adapter that is not powered on give the same failure event.
    if (path.empty() || State() != kCentralPoweredOn) {
      Emit([peripheral](BluetoothCentralDelegate& d) {
        d.DidFailToConnect(peripheral, BleError{"The specified device is unknown.", 0});
      });
      return;
    }
    if (links_.contains(path)) return;  // already connecting or connected
    // Entered before the call is sent, so a second Connect made while BlueZ is still working
    // returns above without sending another.
    links_[path].pending = true;
    std::weak_ptr<BluezCentral> weak = weak_from_this();
    dbus::Connection::Call(
        bus, kBluez, path.c_str(), kDevice, "Connect", nullptr,
        [weak, path, peripheral](sd_bus_message*, const dbus::CallError* e) {
          auto self = weak.lock();
          if (!self) return;
          auto it = self->links_.find(path);
          if (it == self->links_.end() || !it->second.pending) return;  // cancelled meanwhile
          // AlreadyConnected is treated as success: the device may have been connected by the
          // system or another program, and the link is then usable just the same.
          if (e && e->name != "org.bluez.Error.AlreadyConnected") {
            self->ForgetLink(path, peripheral);
            self->Emit([peripheral, error = FromCall(*e)](BluetoothCentralDelegate& d) {
              d.DidFailToConnect(peripheral, error);
            });
            return;
          }
          it->second.pending = false;
          it->second.connected = true;
          {
            base::MutexLock lock(self->mu_);
            // Recorded before DidConnect is emitted, so CanSendWriteWithoutResponse is already
            // true when the delegate hears of the connection.
            self->connected_.insert(peripheral);
          }
          self->Emit([peripheral](BluetoothCentralDelegate& d) { d.DidConnect(peripheral); });
        },
        kConnectTimeoutUsec);
  }

  // Must be called only once the services are resolved, as it lists what the tree holds at that
  // moment. Services that were asked for but not found are left out without an error.
  void ReportServices(const std::string& path, const std::string& id,
                      const std::vector<std::string>& wanted) {
    std::vector<std::string> found;
    {
      base::MutexLock lock(mu_);
      for (const auto& [p, ifaces] : objects_) {
        auto s = ifaces.find(kService);
        if (s == ifaces.end() || !Under(p, path)) continue;
        const std::string* uuid = dbus::GetString(s->second, "UUID");
        if (uuid && Wanted(wanted, *uuid)) found.push_back(BluezDisplayUUID(*uuid));
      }
    }
    Emit([id, found](BluetoothCentralDelegate& d) { d.DidDiscoverServices(id, found, std::nullopt); });
  }

  bool ServicesResolved(const std::string& path) {
    base::MutexLock lock(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return false;
    auto d = it->second.find(kDevice);
    if (d == it->second.end()) return false;
    const bool* resolved = dbus::GetBool(d->second, "ServicesResolved");
    return resolved && *resolved;
  }

  std::string Adapter() {
    base::MutexLock lock(mu_);
    return adapter_;
  }

  std::string DevicePath(const std::string& identifier) {
    base::MutexLock lock(mu_);
    return DevicePathLocked(identifier);
  }

  // Compares addresses in upper case, the form BluezAddressOf returns. A malformed identifier or a
  // device under another adapter gives an empty path, which callers treat as unknown.
  std::string DevicePathLocked(const std::string& identifier) KORVALUNE_REQUIRES(mu_) {
    const std::string address = BluezAddressOf(identifier);
    if (address.empty()) return {};
    for (const auto& [path, ifaces] : objects_) {
      auto d = ifaces.find(kDevice);
      if (d == ifaces.end() || !Under(path, adapter_)) continue;
      const std::string* a = dbus::GetString(d->second, "Address");
      if (a && Upper(*a) == address) return path;
    }
    return {};
  }

  std::string Identifier(const std::string& device_path) {
    base::MutexLock lock(mu_);
    auto it = objects_.find(device_path);
    if (it != objects_.end()) {
      if (auto d = it->second.find(kDevice); d != it->second.end()) {
        if (const std::string* a = dbus::GetString(d->second, "Address")) return BluezPeripheralIdentifier(*a);
      }
    }
    // A device object already gone: its path still holds the address (dev_AA_BB_...).
    const auto slash = device_path.rfind("/dev_");
    // For ".../dev_AA_BB_CC_DD_EE_FF" the text after the five characters of "/dev_" is taken and
    // its underscores become colons, giving the same identifier the Address property would. Any
    // other path gives an empty string.
    if (slash == std::string::npos) return {};
    std::string address = device_path.substr(slash + 5);
    std::ranges::replace(address, '_', ':');
    return BluezPeripheralIdentifier(address);
  }

  // Returns the first match in tree order, so if a device offers the same service twice, the one
  // with the lower path is used.
  std::string ServicePathLocked(const std::string& device_path, const std::string& service)
      KORVALUNE_REQUIRES(mu_) {
    const std::string full = BluezFullUUID(service);
    for (const auto& [p, ifaces] : objects_) {
      auto s = ifaces.find(kService);
      if (s == ifaces.end() || !Under(p, device_path)) continue;
      const std::string* uuid = dbus::GetString(s->second, "UUID");
      if (uuid && BluezFullUUID(*uuid) == full) return p;
    }
    return {};
  }

  // Resolves the delegate's names to an object path for reads, writes and notifications. The
  // result is empty for an unknown device, a link not yet established, a missing service or a
  // missing characteristic alike, so callers report one error for all of them.
  std::string CharacteristicPath(const std::string& peripheral, const std::string& service,
                                 const std::string& characteristic) {
    // DevicePath takes and releases mu_ itself, so it runs before the lock below is taken.
    const std::string device = DevicePath(peripheral);
    auto link = links_.find(device);
    if (device.empty() || link == links_.end() || !link->second.connected) return {};
    const std::string full = BluezFullUUID(characteristic);
    base::MutexLock lock(mu_);
    const std::string service_path = ServicePathLocked(device, service);
    if (service_path.empty()) return {};
    for (const auto& [p, ifaces] : objects_) {
      auto c = ifaces.find(kCharacteristic);
      if (c == ifaces.end() || !Under(p, service_path)) continue;
      const std::string* uuid = dbus::GetString(c->second, "UUID");
      if (uuid && BluezFullUUID(*uuid) == full) return p;
    }
    return {};
  }

  const std::shared_ptr<base::Sequence> queue_;
  // Made at Start and dropped at Close, both on the queue.
  std::unique_ptr<dbus::Connection> conn_;

  // Guards what the queue and the bus thread both use. The members further down without the
  // annotation are touched on the bus thread only.
  base::Mutex mu_;
  std::shared_ptr<BluetoothCentralDelegate> delegate_ KORVALUNE_GUARDED_BY(mu_);
  CentralState state_ KORVALUNE_GUARDED_BY(mu_) = kCentralUnknown;
  bool reported_state_ KORVALUNE_GUARDED_BY(mu_) = false;
  // BlueZ's object tree as last reported, and the adapter in use.
  dbus::ManagedObjects objects_ KORVALUNE_GUARDED_BY(mu_);
  std::string adapter_ KORVALUNE_GUARDED_BY(mu_);
  std::set<std::string> connected_ KORVALUNE_GUARDED_BY(mu_);  // peripheral identifiers

  // The bus thread's own state.
  std::string owner_;  // BlueZ's unique bus name: the only sender whose signals count
  std::map<std::string, Link> links_;  // by device path
  std::set<std::string> notifying_;    // characteristic paths
  bool scanning_ = false;
  // Held in full lower-case form, as Contains needs it; empty when the scan takes any device.
  std::optional<std::string> scan_filter_;
  std::set<std::string> reported_;  // device paths reported in this scan
  // When each device kept was last announced or changed (a counter), for TrimDevices.
  std::map<std::string, std::uint64_t> device_seen_;
  std::uint64_t seen_tick_ = 0;
  // Links (device paths; "" for none) whose over-long values were logged.
  std::set<std::string> long_value_logged_;
};

}  // namespace

// Construction and Start are separate because Start hands out weak pointers, which work only once
// make_shared has finished. The central is returned even when no bus could be opened; the state
// event tells the caller.
std::shared_ptr<BluetoothCentral> NewBluezCentral(std::shared_ptr<BluetoothCentralDelegate> delegate,
                                                  std::shared_ptr<base::Sequence> queue,
                                                  const BluezCentralOptions& options) {
  auto central = std::make_shared<BluezCentral>(std::move(delegate), std::move(queue));
  central->Start(options);
  return central;
}

// Drops the colons and upper-cases the rest: "aa:bb:cc:dd:ee:ff" becomes
// "00000000-0000-0000-0000-AABBCCDDEEFF". The address is not checked here.
std::string BluezPeripheralIdentifier(std::string_view address) {
  std::string hex;
  for (char c : address) {
    if (c != ':') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return kIdentifierPrefix + hex;
}

// The inverse of BluezPeripheralIdentifier, and the place where identifiers are checked: the
// length must be 24 + 12 = 36, the prefix must match and the rest must be hex digits. Anything
// else gives an empty string. Lower-case digits are accepted and returned in upper case.
std::string BluezAddressOf(std::string_view identifier) {
  const std::string_view prefix = kIdentifierPrefix;
  if (identifier.size() != prefix.size() + 12 || !identifier.starts_with(prefix)) return {};
  const std::string hex = Upper(identifier.substr(prefix.size()));
  if (!std::ranges::all_of(hex, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return {};
  }
  std::string address;
  // Takes two digits at a time, with a colon before each pair but the first, so 12 digits give six
  // pairs.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) address += ':';
    address += hex.substr(i, 2);
  }
  return address;
}

// The common form for comparing UUIDs. "180F" becomes "0000180f-0000-1000-8000-00805f9b34fb";
// eight digits get only the tail. Text of any other length is just lowered, not checked.
std::string BluezFullUUID(std::string_view uuid) {
  const std::string lower = Lower(uuid);
  if (lower.size() == 4) return "0000" + lower + kBaseUUIDTail;
  if (lower.size() == 8) return lower + kBaseUUIDTail;
  return lower;
}

// The form handed to the delegate: UUIDs built on the base UUID with four leading zeros shrink to
// four digits, so "0000180f-0000-1000-8000-00805f9b34fb" gives "180F". Others stay at full length
// in upper case.
std::string BluezDisplayUUID(std::string_view uuid) {
  const std::string full = BluezFullUUID(uuid);
  if (full.size() == 36 && full.starts_with("0000") && full.ends_with(kBaseUUIDTail)) {
    return Upper(full.substr(4, 4));
  }
  return Upper(full);
}

}  // namespace korvalune::platform
