/*
 * Runs a single method call from start to end: opens a private connection, builds the message,
 * blocks in sd_bus_call, hands the reply to the caller's reader, then releases everything.
 * Failures from each stage become one base::Error, while a D-Bus error reply also fills the
 * caller's CallError. No state is kept between calls.
 */
#include "platform/dbus/dbus_call.h"

#include <cstring>

#include "base/format.h"

namespace korvalune::platform::dbus {

base::Error CallOnce(const OneShotCall& call, CallError* remote) {
  sd_bus* bus = nullptr;
  const bool system = call.bus == Connection::Bus::kSystem;
  int r = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) {
    return base::Error(
        base::Sprintf("%s: %s", system ? "system bus" : "session bus", std::strerror(-r)));
  }
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  base::Error out;
  r = sd_bus_message_new_method_call(bus, &m, call.destination.c_str(), call.path.c_str(),
                                     call.interface.c_str(), call.member.c_str());
  if (r >= 0 && call.args) r = call.args(m);
  if (r < 0) {
    out = base::Error(base::Sprintf("%s.%s: %s", call.interface, call.member, std::strerror(-r)));
  } else {
    // sd-bus takes microseconds: the default 2000 ms becomes 2000000. A timeout of 0 would select
    // the library's own default instead of no wait.
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(call.timeout).count();
    r = sd_bus_call(bus, m, static_cast<std::uint64_t>(usec), &error, &reply);
    if (r < 0) {
      if (sd_bus_error_is_set(&error)) {
        if (remote) *remote = {error.name ? error.name : "", error.message ? error.message : ""};
        out = base::Error(base::Sprintf("%s.%s: %s: %s", call.interface, call.member,
                                        error.name ? error.name : "",
                                        error.message ? error.message : ""));
      } else {
        out =
            base::Error(base::Sprintf("%s.%s: %s", call.interface, call.member, std::strerror(-r)));
      }
    } else if (call.read && (r = call.read(reply)) < 0) {
      out = base::Error(base::Sprintf("%s.%s: unreadable reply: %s", call.interface, call.member,
                                      std::strerror(-r)));
    }
  }
  // Both paths after the bus is opened end here. The unref functions accept null, so a call that
  // failed before a reply existed needs no separate cleanup. The reply's strings die here too, so
  // a reader must copy what it keeps.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  return out;
}

}  // namespace korvalune::platform::dbus
