// A D-Bus connection (sd-bus) and the one thread that owns it, with the few message helpers the
// desktop services need.
//
// sd-bus starts no threads and its objects are not thread safe: every use of the connection
// runs on the owning thread, through Post. Method replies and signal matches are delivered on
// that thread too; their callbacks must not block. Callers hand results to their own sequence.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/thread.h"

namespace korvalune::platform::dbus {

// The standard interfaces every service offers.
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

// A decoded variant: the types the services use; anything else reads as std::monostate.
using Value = std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>,
                           std::vector<std::uint8_t>>;
using Properties = std::map<std::string, Value>;                // a{sv}
using Interfaces = std::map<std::string, Properties>;           // a{sa{sv}}
using ManagedObjects = std::map<std::string, Interfaces>;       // a{oa{sa{sv}}}

// Readers of a message at its read position; each returns a negative errno on a malformed or
// mistyped message, leaving the message unusable.
int ReadVariant(sd_bus_message* m, Value* out);
int ReadProperties(sd_bus_message* m, Properties* out);
int ReadInterfaces(sd_bus_message* m, Interfaces* out);
int ReadManagedObjects(sd_bus_message* m, ManagedObjects* out);

// Writers; each returns a negative errno on failure. Monostate members are left out.
int AppendVariant(sd_bus_message* m, const Value& v);
int AppendProperties(sd_bus_message* m, const Properties& props);

const bool* GetBool(const Properties& p, const std::string& key);
const std::string* GetString(const Properties& p, const std::string& key);
const std::vector<std::string>* GetStrings(const Properties& p, const std::string& key);
const std::vector<std::uint8_t>* GetBytes(const Properties& p, const std::string& key);

// A failed call: the D-Bus error name ("org.freedesktop.DBus.Error.AccessDenied") and text.
struct CallError {
  std::string name;
  std::string message;
};

// Called with the reply (read position at its first argument), or with the error and a null
// message. Runs on the bus thread.
using ReplyHandler = std::function<void(sd_bus_message* reply, const CallError* error)>;
// Appends the call's arguments to the message; returns a negative errno on failure.
using ArgsWriter = std::function<int(sd_bus_message* call)>;

class Connection {
 public:
  enum class Bus { kSystem, kSession };

  // Connects to the bus (the system bus honours DBUS_SYSTEM_BUS_ADDRESS, the session bus
  // DBUS_SESSION_BUS_ADDRESS) and starts the owning thread, named `thread_name` (≤ 15 bytes).
  static base::Result<std::unique_ptr<Connection>> Open(Bus bus, const std::string& thread_name);
  static base::Result<std::unique_ptr<Connection>> OpenAddress(const std::string& address,
                                                               const std::string& thread_name);
  // Stops and joins the thread; tasks not yet run are dropped, pending calls get no reply.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs task on the bus thread, in the order posted. Dropped once stopping.
  void Post(std::function<void(sd_bus*)> task);
  // Runs task on the bus thread once `delay` has passed.
  void PostDelayed(std::chrono::microseconds delay, std::function<void(sd_bus*)> task);
  bool OnBusThread() const;

  // On the bus thread only. A call whose reply (or error) goes to `done`; timeout 0 is the
  // library's default (25 s).
  static void Call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                   const char* member, const ArgsWriter& args, ReplyHandler done,
                   std::uint64_t timeout_usec = 0);
  // On the bus thread only. Adds a match rule whose messages go to `on_message` until the
  // connection closes.
  static int AddMatch(sd_bus* bus, const std::string& rule,
                      std::function<void(sd_bus_message*)> on_message);

 private:
  struct Core;
  explicit Connection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  base::NamedThread thread_;  // the bus's loop, for the connection's whole life
};

}  // namespace korvalune::platform::dbus
