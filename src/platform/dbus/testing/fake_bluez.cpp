/*
 * Plays the BlueZ service on a D-Bus connection. Method calls arrive on the connection's bus
 * thread in Handle, which routes them by interface to the adapter, device and characteristic
 * handlers; these change the state in Impl and send the matching signals. Calls from a test that
 * change something post closures to that same thread, while the getters take the mutex and read.
 * Methods with the Locked suffix need mu held by the caller. A peripheral goes from registered to
 * in the tree, connected and resolved, and DisconnectLocked takes it back to being in the tree.
 */
#include "platform/dbus/testing/fake_bluez.h"

#include <algorithm>
#include <future>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/dbus/bluez_central.h"
#include "platform/dbus/dbus.h"

namespace korvalune::platform {
namespace {

// Device paths are built by appending to this path, and service and characteristic paths by
// appending to those.
constexpr const char* kAdapterPath = "/org/bluez/hci0";
using bluez::kAdapter;
using bluez::kCharacteristic;
using bluez::kDevice;
using bluez::kService;
using dbus::kObjectManagerInterface;
using dbus::kPropertiesInterface;

// Turns the property bits into BlueZ's flag strings, so read plus notify gives {"read", "notify"}.
// Bits other than these four are ignored.
std::vector<std::string> Flags(std::uint32_t properties) {
  std::vector<std::string> flags;
  if (properties & kPropertyRead) flags.emplace_back("read");
  if (properties & kPropertyWriteWithoutResponse) flags.emplace_back("write-without-response");
  if (properties & kPropertyWrite) flags.emplace_back("write");
  if (properties & kPropertyNotify) flags.emplace_back("notify");
  return flags;
}

}  // namespace

struct FakeBluez::Impl : std::enable_shared_from_this<FakeBluez::Impl> {
  // spec_uuid keeps the script's own spelling. NotifyLocked, Writes and Notifying compare it as
  // is, while the bus sees the BluezFullUUID form, so tests must name a characteristic exactly as
  // the spec does.
  struct Char {
    std::string spec_uuid;
    std::string path;
    std::uint32_t properties = 0;
    // Lives only as long as the link: a disconnect drops the services, and the next export starts
    // with false.
    bool notifying = false;
    // What ReadValue returns. It starts from the spec and follows delivered notifications; a
    // WriteValue does not change it.
    Bytes value;
  };
  struct Svc {
    std::string spec_uuid;
    std::string path;
    std::vector<Char> chars;
  };
  // State of one scripted device. The record outlasts its links, so attempts and writes keep
  // adding up across reconnects.
  struct Peripheral {
    SimPeripheralSpec spec;
    std::string address;
    std::string path;
    // Whether the device object is visible on the bus. ByPathLocked and TreeLocked skip the
    // peripheral until this is set.
    bool in_tree = false;
    bool connected = false;
    bool resolved = false;
    bool advertised_once = false;
    std::vector<Svc> services;  // exported while resolved
    // An owned reference to a Connect call that has had no reply yet, or null. Whoever clears it
    // must also unref it.
    sd_bus_message* hanging_connect = nullptr;
    // Counts Connect calls that reach the device object, including those refused for lack of power
    // or answered at once because the link is up.
    int attempts = 0;
    std::map<std::string, std::vector<Bytes>> writes;  // by the script's characteristic uuid
  };

  std::unique_ptr<dbus::Connection> conn;
  sd_bus* bus = nullptr;  // the connection's, for the bus thread only
  mutable base::Mutex mu;
  bool powered KORVALUNE_GUARDED_BY(mu) = true;
  bool adapter_present KORVALUNE_GUARDED_BY(mu) = true;
  bool discovering KORVALUNE_GUARDED_BY(mu) = false;
  // Full-form UUIDs; an empty list lets every advertiser through.
  std::vector<std::string> filter KORVALUNE_GUARDED_BY(mu);
  std::map<std::string, Peripheral> peripherals KORVALUNE_GUARDED_BY(mu);  // by spec identifier

  // A Connect still hanging at the end gets no reply here, only its message reference is released.
  ~Impl() {
    base::MutexLock lock(mu);
    for (auto& [id, p] : peripherals) {
      if (p.hanging_connect) sd_bus_message_unref(p.hanging_connect);
      p.hanging_connect = nullptr;
    }
  }

  // Queues fn and returns at once. The closure holds a weak pointer, so a queued call does not
  // keep Impl alive and does nothing once it is gone.
  void OnBus(std::function<void(Impl&, sd_bus*)> fn) {
    conn->Post([weak = weak_from_this(), fn = std::move(fn)](sd_bus* bus) {
      if (auto self = weak.lock()) fn(*self, bus);
    });
  }

  // Runs fn on the bus thread and waits for it, so what a test changes has reached the bus when
  // the call returns; inline when called from the bus thread (a peripheral's script).
  void OnBusAndWait(const std::function<void(Impl&, sd_bus*)>& fn) {
    // Waiting here on the bus thread would block the very thread that has to run fn.
    if (conn->OnBusThread()) {
      fn(*this, bus);
      return;
    }
    std::promise<void> done;
    // Capturing fn and done by reference works only because this call blocks until set_value. The
    // caller must not hold mu: closures that lock it would wait for the caller while the caller
    // waits for them.
    conn->Post([this, &fn, &done](sd_bus* b) {
      fn(*this, b);
      done.set_value();
    });
    done.get_future().wait();
  }

  // ---- the tree ----

  dbus::Properties AdapterPropsLocked() KORVALUNE_REQUIRES(mu) {
    return {{"Address", std::string("00:1A:7D:DA:71:13")},
            {"Powered", powered},
            {"Discovering", discovering}};
  }

  // Properties of the device as they are now. Alias falls back to the address when the spec has no
  // name. RSSI is not among them; it appears only in the signals of SeeAdvertisersLocked.
  dbus::Properties DevicePropsLocked(const Peripheral& p) KORVALUNE_REQUIRES(mu) {
    std::vector<std::string> uuids;
    for (const auto& s : p.spec.advertised_services) uuids.push_back(BluezFullUUID(s));
    dbus::Properties props{{"Address", p.address},
                           {"Alias", p.spec.name.empty() ? p.address : p.spec.name},
                           {"Adapter", std::string(kAdapterPath)},
                           {"UUIDs", uuids},
                           {"Connected", p.connected},
                           {"ServicesResolved", p.resolved},
                           {"Paired", false}};
    // Without a local name the key is absent altogether, rather than present with an empty string.
    if (p.spec.local_name) props["Name"] = *p.spec.local_name;
    return props;
  }

  static dbus::Properties ServiceProps(const Peripheral& p, const Svc& s) {
    return {{"UUID", BluezFullUUID(s.spec_uuid)}, {"Device", p.path}, {"Primary", true}};
  }
  static dbus::Properties CharProps(const Svc& s, const Char& c) {
    return {{"UUID", BluezFullUUID(c.spec_uuid)},
            {"Service", s.path},
            {"Flags", Flags(c.properties)},
            {"Notifying", c.notifying},
            {"Value", c.value}};
  }

  // Builds a snapshot of the visible objects, empty once the adapter is gone. Services need no
  // check of the link, since p.services is cleared on disconnect.
  dbus::ManagedObjects TreeLocked() KORVALUNE_REQUIRES(mu) {
    dbus::ManagedObjects tree;
    if (!adapter_present) return tree;
    tree[kAdapterPath][kAdapter] = AdapterPropsLocked();
    for (const auto& [id, p] : peripherals) {
      if (!p.in_tree) continue;
      tree[p.path][kDevice] = DevicePropsLocked(p);
      for (const auto& s : p.services) {
        tree[s.path][kService] = ServiceProps(p, s);
        for (const auto& c : s.chars) tree[c.path][kCharacteristic] = CharProps(s, c);
      }
    }
    return tree;
  }

  // ---- signals ----

  static void EmitAdded(sd_bus* bus, const std::string& path, const dbus::Interfaces& ifaces) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, "/", kObjectManagerInterface, "InterfacesAdded");
    if (r >= 0) r = sd_bus_message_append_basic(m, 'o', path.c_str());
    // The body maps each interface name to its own property map, hence a dictionary entry per
    // interface with a nested a{sv}.
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
    for (const auto& [name, props] : ifaces) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sa{sv}");
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', name.c_str());
      if (r >= 0) r = dbus::AppendProperties(m, props);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
  }

  // Sends the path and the names of the interfaces that went away. It changes no state, so callers
  // update in_tree or services themselves.
  static void EmitRemoved(sd_bus* bus, const std::string& path, const std::vector<std::string>& names) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, "/", kObjectManagerInterface, "InterfacesRemoved");
    if (r >= 0) r = sd_bus_message_append_basic(m, 'o', path.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& n : names) {
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', n.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
  }

  static void EmitChanged(sd_bus* bus, const std::string& path, const char* iface,
                          const dbus::Properties& changed) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, path.c_str(), kPropertiesInterface, "PropertiesChanged");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', iface);
    if (r >= 0) r = dbus::AppendProperties(m, changed);
    // The signal's third argument lists invalidated properties; the 0 is the array's length, so
    // the list is sent empty.
    if (r >= 0) r = sd_bus_message_append(m, "as", 0);
    if (r >= 0) sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
  }

  // ---- behaviour (bus thread) ----

  void ExportGattLocked(sd_bus* bus, Peripheral& p) KORVALUNE_REQUIRES(mu) {
    // Starting from an empty list keeps a repeated export from doubling the services.
    p.services.clear();
    // Services and characteristics share one counter. A first service with two characteristics
    // gets service0001, char0002 and char0003, and the next service is service0004.
    int n = 0;
    for (const auto& spec : p.spec.services) {
      Svc s{spec.uuid, base::Sprintf("%s/service%04x", p.path, ++n), {}};
      for (const auto& c : spec.characteristics) {
        Char ch{c.uuid, base::Sprintf("%s/char%04x", s.path, ++n), c.properties, false, {}};
        // A characteristic with no entry in the spec's values starts with an empty value.
        if (auto v = spec.values.find(c.uuid); v != spec.values.end()) ch.value = v->second;
        s.chars.push_back(std::move(ch));
      }
      p.services.push_back(std::move(s));
    }
    // A service is announced before its characteristics, as their Service property refers to its
    // path.
    for (const auto& s : p.services) {
      EmitAdded(bus, s.path, {{kService, ServiceProps(p, s)}});
      for (const auto& c : s.chars) EmitAdded(bus, c.path, {{kCharacteristic, CharProps(s, c)}});
    }
  }

  // Removes in the reverse direction, characteristics before the service that holds them, and then
  // forgets the paths so that calls to them no longer find anything.
  void DropGattLocked(sd_bus* bus, Peripheral& p) KORVALUNE_REQUIRES(mu) {
    for (const auto& s : p.services) {
      for (const auto& c : s.chars) EmitRemoved(bus, c.path, {kCharacteristic});
      EmitRemoved(bus, s.path, {kService});
    }
    p.services.clear();
  }

  // Ends a link or a pending Connect. The device stays in the tree, so a client can connect again
  // without a new discovery.
  void DisconnectLocked(sd_bus* bus, Peripheral& p) KORVALUNE_REQUIRES(mu) {
    // Comes before the connected check, because a hanging Connect belongs to a peripheral that is
    // not connected and would otherwise never be answered.
    if (p.hanging_connect) {
      sd_bus_reply_method_errorf(p.hanging_connect, "org.bluez.Error.Failed", "Operation was cancelled");
      sd_bus_message_unref(p.hanging_connect);
      p.hanging_connect = nullptr;
    }
    // With no link there is nothing to signal, which lets SetPowered and RemoveAdapter call this
    // for every peripheral.
    if (!p.connected) return;
    p.connected = false;
    p.resolved = false;
    EmitChanged(bus, p.path, kDevice, {{"Connected", false}, {"ServicesResolved", false}});
    DropGattLocked(bus, p);
  }

  // Makes one pass over the advertisers; it sets no timer, so devices are reported when
  // StartDiscovery or AddPeripheral calls it.
  void SeeAdvertisersLocked(sd_bus* bus) KORVALUNE_REQUIRES(mu) {
    if (!discovering || !powered) return;
    const std::vector<std::string> wanted = filter;
    for (auto& [id, p] : peripherals) {
      if (!p.spec.advertising) continue;
      // One shared service is enough. Both sides are in full form, so a short UUID in the spec
      // matches a filter entry given in long form.
      const bool matches =
          wanted.empty() || std::ranges::any_of(p.spec.advertised_services, [&](const std::string& s) {
            return std::ranges::find(wanted, BluezFullUUID(s)) != wanted.end();
          });
      if (!matches) continue;
      // The first sighting exports the whole device with an RSSI of -48. Later ones send just a
      // change to -47, as the object is already known.
      if (!p.in_tree) {
        p.in_tree = true;
        dbus::Properties props = DevicePropsLocked(p);
        props["RSSI"] = std::int64_t{-48};
        EmitAdded(bus, p.path, {{kDevice, props}});
      } else {
        EmitChanged(bus, p.path, kDevice, {{"RSSI", std::int64_t{-47}}});
      }
    }
  }

  // Finds visible devices only, so a call to one that no discovery has seen gets null. The pointer
  // may be used only while mu is held.
  Peripheral* ByPathLocked(const std::string& path) KORVALUNE_REQUIRES(mu) {
    for (auto& [id, p] : peripherals) {
      if (p.in_tree && p.path == path) return &p;
    }
    return nullptr;
  }

  // Returns both pointers or neither. They point into vectors that a disconnect clears, so they
  // must not outlive the lock.
  std::pair<Peripheral*, Char*> CharByPathLocked(const std::string& path) KORVALUNE_REQUIRES(mu) {
    for (auto& [id, p] : peripherals) {
      for (auto& s : p.services) {
        for (auto& c : s.chars) {
          if (c.path == path) return {&p, &c};
        }
      }
    }
    return {nullptr, nullptr};
  }

  void NotifyLocked(sd_bus* bus, Peripheral& p, const std::string& characteristic, const Bytes& value)
      KORVALUNE_REQUIRES(mu) {
    // A notification that falls due after the link dropped is discarded, not kept for the next
    // connection.
    if (!p.connected) return;
    for (auto& s : p.services) {
      for (auto& c : s.chars) {
        if (c.spec_uuid != characteristic || !c.notifying) continue;
        // Stored as well as signalled, so a later ReadValue returns the notified bytes.
        c.value = value;
        EmitChanged(bus, c.path, kCharacteristic, {{"Value", value}});
      }
    }
  }

  // Answers a method call; 0 leaves it to the library (an unknown method).
  int Handle(sd_bus* bus, sd_bus_message* m) {
    // The getters may return null for a missing header field, and a std::string must not be built
    // from null.
    const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    const std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (iface == kObjectManagerInterface && member == "GetManagedObjects" && path == "/") {
      dbus::ManagedObjects tree;
      {
        // The lock covers just the snapshot; the reply is then written from the copy.
        base::MutexLock lock(mu);
        tree = TreeLocked();
      }
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_return(m, &reply);
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{oa{sa{sv}}}");
      for (const auto& [p, ifaces] : tree) {
        if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
        if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', p.c_str());
        if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
        for (const auto& [name, props] : ifaces) {
          if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sa{sv}");
          if (r >= 0) r = sd_bus_message_append_basic(reply, 's', name.c_str());
          if (r >= 0) r = dbus::AppendProperties(reply, props);
          if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_send(bus, reply, nullptr);
      sd_bus_message_unref(reply);
      // Returns 1 on success because 0 would tell the library that the call was not handled.
      return r < 0 ? r : 1;
    }
    if (iface == kAdapter && path == kAdapterPath) return HandleAdapter(bus, m, member);
    if (iface == kDevice) return HandleDevice(bus, m, path, member);
    if (iface == kCharacteristic) return HandleCharacteristic(bus, m, path, member);
    return 0;
  }

  int HandleAdapter(sd_bus* bus, sd_bus_message* m, const std::string& member) {
    base::MutexLock lock(mu);
    // Returning 0 once the adapter is removed leaves the call to the library, as for an object
    // that does not exist.
    if (!adapter_present) return 0;
    if (member == "SetDiscoveryFilter") {
      dbus::Properties props;
      if (dbus::ReadProperties(m, &props) < 0) {
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.InvalidArguments", "bad filter");
      }
      // Each filter replaces the last one whole, and one without UUIDs leaves it empty. A
      // malformed filter has already returned above and keeps the old one.
      filter.clear();
      if (const auto* uuids = dbus::GetStrings(props, "UUIDs")) {
        for (const auto& u : *uuids) filter.push_back(BluezFullUUID(u));
      }
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "StartDiscovery") {
      if (!powered) return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotReady", "Resource Not Ready");
      // Replying first means the client sees its call succeed before the Discovering change and
      // the devices found.
      const int r = sd_bus_reply_method_return(m, "");
      // A second StartDiscovery also succeeds and makes another pass over the advertisers, but
      // Discovering is not signalled again.
      if (!discovering) {
        discovering = true;
        EmitChanged(bus, kAdapterPath, kAdapter, {{"Discovering", true}});
      }
      SeeAdvertisersLocked(bus);
      return r;
    }
    if (member == "StopDiscovery") {
      if (!discovering) return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "No discovery started");
      discovering = false;
      EmitChanged(bus, kAdapterPath, kAdapter, {{"Discovering", false}});
      return sd_bus_reply_method_return(m, "");
    }
    return 0;
  }

  int HandleDevice(sd_bus* bus, sd_bus_message* m, const std::string& path, const std::string& member) {
    base::MutexLock lock(mu);
    Peripheral* p = ByPathLocked(path);
    if (!p) return 0;
    if (member == "Connect") {
      ++p->attempts;
      if (!powered) return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotReady", "Resource Not Ready");
      // An existing link is reported as success at once, with no new signals and no second export
      // of services.
      if (p->connected) return sd_bus_reply_method_return(m, "");
      switch (p->spec.connect) {
        case SimPeripheralSpec::Connect::kFail:
          return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "%s", p->spec.connect_error.c_str());
        case SimPeripheralSpec::Connect::kHang:
          if (p->hanging_connect) sd_bus_message_unref(p->hanging_connect);
          // The extra reference keeps the call alive after this handler returns. Returning 1
          // claims it without a reply, and DisconnectLocked later answers it with an error.
          p->hanging_connect = sd_bus_message_ref(m);
          return 1;
        case SimPeripheralSpec::Connect::kOk:
        case SimPeripheralSpec::Connect::kDropDuringSetup:
          break;
      }
      p->connected = true;
      EmitChanged(bus, p->path, kDevice, {{"Connected", true}});
      const int r = sd_bus_reply_method_return(m, "");
      // The delayed closures take the identifier, not p, and look the peripheral up again under
      // the lock when they run.
      const std::string id = p->spec.identifier;
      // The link drops before services resolve, so the client sees Connected turn true and then
      // false, with ServicesResolved never true in between.
      if (p->spec.connect == SimPeripheralSpec::Connect::kDropDuringSetup) {
        OnBusLater([id](Impl& self, sd_bus* b) {
          base::MutexLock lock(self.mu);
          auto it = self.peripherals.find(id);
          if (it != self.peripherals.end()) self.DisconnectLocked(b, it->second);
        });
      } else {
        // Services resolve a moment after the link is up, as on a real link.
        OnBusLater([id](Impl& self, sd_bus* b) {
          base::MutexLock lock(self.mu);
          auto it = self.peripherals.find(id);
          // The link may have dropped during the delay, or a closure left from an earlier
          // connection may have done the export already.
          if (it == self.peripherals.end() || !it->second.connected || it->second.resolved) return;
          // The GATT objects go out before ServicesResolved turns true, so a client that waits for
          // that property finds them in place.
          self.ExportGattLocked(b, it->second);
          it->second.resolved = true;
          self.EmitChanged(b, it->second.path, kDevice, {{"ServicesResolved", true}});
        });
      }
      return r;
    }
    if (member == "Disconnect") {
      // Succeeds even without a link. A hanging Connect gets its error before this reply.
      DisconnectLocked(bus, *p);
      return sd_bus_reply_method_return(m, "");
    }
    return 0;
  }

  int HandleCharacteristic(sd_bus* bus, sd_bus_message* m, const std::string& path,
                           const std::string& member) {
    // These copies carry what the script needs out of the locked block, since p and c may not be
    // used after it.
    std::function<std::vector<SimNotification>(const std::string&, const Bytes&)> on_write;
    std::string spec_id, spec_uuid;
    Bytes written;
    {
      base::MutexLock lock(mu);
      auto [p, c] = CharByPathLocked(path);
      if (!p || !c) return 0;
      if (!p->connected) return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "Not connected");
      if (member == "StartNotify" || member == "StopNotify") {
        const bool on = member == "StartNotify";
        // Only subscribing needs the notify property; StopNotify is accepted either way.
        if (on && !(c->properties & kPropertyNotify)) {
          return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotSupported", "Operation is not supported");
        }
        const int r = sd_bus_reply_method_return(m, "");
        // Repeating the current state gets a normal reply but no signal.
        if (c->notifying != on) {
          c->notifying = on;
          EmitChanged(bus, c->path, kCharacteristic, {{"Notifying", on}});
        }
        return r;
      }
      if (member == "ReadValue") {
        if (!(c->properties & kPropertyRead)) {
          return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Read not permitted");
        }
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_append_array(reply, 'y', c->value.data(), c->value.size());
        if (r >= 0) r = sd_bus_send(bus, reply, nullptr);
        sd_bus_message_unref(reply);
        return r < 0 ? r : 1;
      }
      if (member != "WriteValue") return 0;
      const void* data = nullptr;
      std::size_t size = 0;
      dbus::Properties options;
      // The arguments are read in their order on the wire, bytes and then options. data points
      // into the message, so the bytes are copied below.
      if (sd_bus_message_read_array(m, 'y', &data, &size) < 0 || dbus::ReadProperties(m, &options) < 0) {
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.InvalidArguments", "bad write");
      }
      const std::string* type = dbus::GetString(options, "type");
      // The type option must be present and say "command", and the characteristic must allow
      // writes without response. A "request" write is refused even where the write property is
      // set.
      if (!type || *type != "command" || !(c->properties & kPropertyWriteWithoutResponse)) {
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotSupported", "only writes without response");
      }
      written.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
      // Recorded before the reply goes out, so a test whose write has been answered finds it in
      // Writes.
      p->writes[c->spec_uuid].push_back(written);
      on_write = p->spec.on_write;
      spec_id = p->spec.identifier;
      spec_uuid = c->spec_uuid;
    }
    const int r = sd_bus_reply_method_return(m, "");
    // Runs without mu, because a script may call back into the fake, whose methods take the lock
    // themselves.
    if (on_write) {
      for (auto& n : on_write(spec_uuid, written)) {
        // Delays count from this write, not from one another: delays of 5 ms and 20 ms fire about
        // 5 and 20 ms from now. Whether the link and the subscription still stand is checked when
        // each one fires.
        conn->PostDelayed(std::chrono::duration_cast<std::chrono::microseconds>(n.delay),
                          [weak = weak_from_this(), spec_id, n](sd_bus* b) {
                            auto self = weak.lock();
                            if (!self) return;
                            base::MutexLock lock(self->mu);
                            auto it = self->peripherals.find(spec_id);
                            if (it != self->peripherals.end()) {
                              self->NotifyLocked(b, it->second, n.characteristic, n.value);
                            }
                          });
      }
    }
    return r;
  }

  // Runs fn on the bus thread about a millisecond later. A handler that calls this has returned by
  // then, so its reply is out and fn can take mu.
  void OnBusLater(std::function<void(Impl&, sd_bus*)> fn) {
    conn->PostDelayed(std::chrono::milliseconds(1), [weak = weak_from_this(), fn = std::move(fn)](sd_bus* bus) {
      if (auto self = weak.lock()) fn(*self, bus);
    });
  }
};

base::Result<std::unique_ptr<FakeBluez>> FakeBluez::Start(const std::string& bus_address, bool powered) {
  auto opened = dbus::Connection::OpenAddress(bus_address, "fake-bluez");
  if (!opened) return std::unexpected(opened.error());
  // Has to be a shared_ptr, since the posted closures rely on weak_from_this.
  auto impl = std::make_shared<Impl>();
  {
    base::MutexLock lock(impl->mu);
    impl->powered = powered;
  }
  impl->conn = std::move(*opened);
  std::promise<int> claimed;
  impl->conn->Post([&claimed, weak = std::weak_ptr<Impl>(impl)](sd_bus* bus) {
    // A fallback on "/" receives calls for every path below it, so devices and services can come
    // and go without being registered one by one.
    int r = sd_bus_add_fallback(
        bus, nullptr, "/",
        [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
          auto* self = static_cast<Impl*>(userdata);
          return self->Handle(sd_bus_message_get_bus(m), m);
        },
        weak.lock().get());
    // With no flags set, the request fails if another connection already owns the name, and Start
    // then returns an error.
    if (r >= 0) r = sd_bus_request_name(bus, "org.bluez", 0);
    // Set before the promise is fulfilled, so bus is in place before Start returns and
    // OnBusAndWait can use it inline.
    if (auto self = weak.lock()) self->bus = bus;
    claimed.set_value(r);
  });
  // claimed is captured by reference, so this wait also keeps it alive until the closure is done
  // with it.
  const int r = claimed.get_future().get();
  if (r < 0) return std::unexpected(base::Error(base::Sprintf("fake BlueZ: cannot serve the bus (%d)", r)));
  return std::unique_ptr<FakeBluez>(new FakeBluez(std::move(impl)));
}

FakeBluez::FakeBluez(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeBluez::~FakeBluez() {
  // The connection ends first (its thread joined), so no handler runs on a freed fake.
  impl_->conn.reset();
}

std::string FakeBluez::AddPeripheral(SimPeripheralSpec spec, const std::string& address, bool paired) {
  std::string path = std::string(kAdapterPath) + "/dev_" + address;
  // Object path elements may not contain colons, so an address starting "AA:BB" gives a path with
  // "dev_AA_BB".
  std::ranges::replace(path, ':', '_');
  const std::string id = spec.identifier;
  {
    base::MutexLock lock(impl_->mu);
    Impl::Peripheral p;
    p.spec = std::move(spec);
    p.address = address;
    p.path = path;
    impl_->peripherals[id] = std::move(p);
  }
  impl_->OnBusAndWait([id, paired](Impl& self, sd_bus* bus) {
    base::MutexLock lock(self.mu);
    auto& p = self.peripherals.at(id);
    if (paired || p.spec.system_connected) {
      p.in_tree = true;
      // Such a peripheral begins with its link up and services resolved, without any Connect call,
      // so its attempts stay at 0.
      if (p.spec.system_connected) {
        p.connected = true;
        p.resolved = true;
      }
      self.EmitAdded(bus, p.path, {{kDevice, self.DevicePropsLocked(p)}});
      if (p.spec.system_connected) self.ExportGattLocked(bus, p);
    }
    // A discovery already running finds the new peripheral at once. The pass covers the others
    // too, so visible advertisers that match get another RSSI change.
    self.SeeAdvertisersLocked(bus);
  });
  return BluezPeripheralIdentifier(address);
}

// Returns an empty string when no peripheral was added under this identifier.
std::string FakeBluez::Identifier(const std::string& spec_identifier) const {
  base::MutexLock lock(impl_->mu);
  auto it = impl_->peripherals.find(spec_identifier);
  return it == impl_->peripherals.end() ? std::string() : BluezPeripheralIdentifier(it->second.address);
}

void FakeBluez::SetPowered(bool powered) {
  impl_->OnBusAndWait([powered](Impl& self, sd_bus* bus) {
    base::MutexLock lock(self.mu);
    // Setting the current state again sends no signals, and neither does a call after the adapter
    // was removed.
    if (self.powered == powered || !self.adapter_present) return;
    if (!powered) {
      // Links end first, then discovery, and Powered changes last. Devices stay in the tree, and
      // powering on again restores neither links nor discovery.
      for (auto& [id, p] : self.peripherals) self.DisconnectLocked(bus, p);
      if (self.discovering) {
        self.discovering = false;
        self.EmitChanged(bus, kAdapterPath, kAdapter, {{"Discovering", false}});
      }
    }
    self.powered = powered;
    self.EmitChanged(bus, kAdapterPath, kAdapter, {{"Powered", powered}});
  });
}

// Lasting for this fake, as nothing sets adapter_present again. The peripheral records remain, so
// Writes and ConnectAttempts still answer afterwards.
void FakeBluez::RemoveAdapter() {
  impl_->OnBusAndWait([](Impl& self, sd_bus* bus) {
    base::MutexLock lock(self.mu);
    if (!self.adapter_present) return;
    for (auto& [id, p] : self.peripherals) {
      self.DisconnectLocked(bus, p);
      if (p.in_tree) self.EmitRemoved(bus, p.path, {kDevice});
      p.in_tree = false;
    }
    self.adapter_present = false;
    self.discovering = false;
    self.EmitRemoved(bus, kAdapterPath, {kAdapter});
  });
}

// Returns without waiting for the signal, unlike DropLink. The link and subscription are checked
// when the closure runs, not at the time of this call.
void FakeBluez::Notify(const std::string& spec_identifier, const std::string& characteristic, Bytes value) {
  impl_->OnBus([spec_identifier, characteristic, value = std::move(value)](Impl& self, sd_bus* bus) {
    base::MutexLock lock(self.mu);
    auto it = self.peripherals.find(spec_identifier);
    if (it != self.peripherals.end()) self.NotifyLocked(bus, it->second, characteristic, value);
  });
}

// Also fails a Connect that is still hanging. An unknown identifier is ignored.
void FakeBluez::DropLink(const std::string& spec_identifier) {
  impl_->OnBusAndWait([spec_identifier](Impl& self, sd_bus* bus) {
    base::MutexLock lock(self.mu);
    auto it = self.peripherals.find(spec_identifier);
    if (it != self.peripherals.end()) self.DisconnectLocked(bus, it->second);
  });
}

void FakeBluez::EmitInterfacesAdded(
    const std::vector<std::pair<std::string, dbus::Interfaces>>& objects) {
  // Takes no lock because it touches none of the guarded state.
  impl_->OnBusAndWait([&objects](Impl& self, sd_bus* bus) {
    for (const auto& [path, ifaces] : objects) self.EmitAdded(bus, path, ifaces);
    // Sending may only queue a message; the flush writes the queue out before the call returns.
    sd_bus_flush(bus);
  });
}

void FakeBluez::EmitPropertiesChanged(const std::vector<std::string>& paths,
                                      const std::string& iface, const dbus::Properties& changed) {
  impl_->OnBusAndWait([&](Impl& self, sd_bus* bus) {
    for (const std::string& path : paths) self.EmitChanged(bus, path, iface.c_str(), changed);
    sd_bus_flush(bus);
  });
}

// Returns a copy in order of arrival. An unknown peripheral and one never written to both give an
// empty list.
std::vector<Bytes> FakeBluez::Writes(const std::string& spec_identifier,
                                     const std::string& characteristic) const {
  base::MutexLock lock(impl_->mu);
  auto it = impl_->peripherals.find(spec_identifier);
  if (it == impl_->peripherals.end()) return {};
  auto w = it->second.writes.find(characteristic);
  return w == it->second.writes.end() ? std::vector<Bytes>{} : w->second;
}

int FakeBluez::ConnectAttempts(const std::string& spec_identifier) const {
  base::MutexLock lock(impl_->mu);
  auto it = impl_->peripherals.find(spec_identifier);
  return it == impl_->peripherals.end() ? 0 : it->second.attempts;
}

bool FakeBluez::Connected(const std::string& spec_identifier) const {
  base::MutexLock lock(impl_->mu);
  auto it = impl_->peripherals.find(spec_identifier);
  return it != impl_->peripherals.end() && it->second.connected;
}

// True if any characteristic with this UUID is subscribed, in whichever service it sits.
bool FakeBluez::Notifying(const std::string& spec_identifier, const std::string& characteristic) const {
  base::MutexLock lock(impl_->mu);
  auto it = impl_->peripherals.find(spec_identifier);
  if (it == impl_->peripherals.end() || !it->second.connected) return false;
  for (const auto& s : it->second.services) {
    for (const auto& c : s.chars) {
      if (c.spec_uuid == characteristic && c.notifying) return true;
    }
  }
  return false;
}

bool FakeBluez::Discovering() const {
  base::MutexLock lock(impl_->mu);
  return impl_->discovering;
}

// Entries are in full form, even where the client set short UUIDs.
std::vector<std::string> FakeBluez::DiscoveryFilter() const {
  base::MutexLock lock(impl_->mu);
  return impl_->filter;
}

}  // namespace korvalune::platform
