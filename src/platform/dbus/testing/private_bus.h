// A D-Bus daemon of a test's own: its socket in a fresh folder, ended with the object. Tests point
// the program at it (DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace korvalune::platform {

class PrivateBus {
 public:
  // `extra_policy` is added after the bus's permissive default policy, e.g.
  // "<policy context=\"default\"><deny send_destination=\"org.bluez\"/></policy>" for a bus that
  // refuses every call to that name.
  static base::Result<std::unique_ptr<PrivateBus>> Start(const std::string& extra_policy = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }

 private:
  PrivateBus() = default;
  std::string dir_;
  std::string address_;
  std::unique_ptr<base::Process> daemon_;
};

}  // namespace korvalune::platform
