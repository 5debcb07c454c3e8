// One blocking D-Bus call on a connection of the caller's own, opened and closed inside the
// call: for the few checks and requests that run seldom and want their answer on the spot
// (a service's presence, a screen lock). Nothing outlives the call, so no thread owns it.
//
// Threads: any; each call has its own connection.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/dbus/dbus.h"

namespace korvalune::platform::dbus {

struct OneShotCall {
  Connection::Bus bus = Connection::Bus::kSession;
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  ArgsWriter args;  // may be empty
  // Reads the reply (read position at its first argument); a negative errno fails the call.
  std::function<int(sd_bus_message* reply)> read;
  std::chrono::milliseconds timeout{2000};
};

// The call's outcome: no error when the reply came and was read. A D-Bus error reply fills
// `remote` (its name and text) and gives an error with that text; a bus that cannot be reached
// gives an error and leaves `remote` empty.
base::Error CallOnce(const OneShotCall& call, CallError* remote = nullptr);

}  // namespace korvalune::platform::dbus
