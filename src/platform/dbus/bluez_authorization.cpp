/*
 * Makes one GetManagedObjects call to BlueZ on the system bus and maps its outcome: success gives
 * 3, an access-denied error 1, any other failure kBluetoothUnavailable.
 */
#include "platform/dbus/bluez_authorization.h"

#include "platform/dbus/dbus_call.h"

namespace korvalune::platform {

int BluezAuthorization() {
  dbus::OneShotCall call;
  call.bus = dbus::Connection::Bus::kSystem;
  call.destination = "org.bluez";
  call.path = "/";
  call.interface = dbus::kObjectManagerInterface;
  call.member = "GetManagedObjects";
  dbus::CallError remote;
  if (!dbus::CallOnce(call, &remote)) return 3;
  if (remote.name == "org.freedesktop.DBus.Error.AccessDenied") return 1;
  return kBluetoothUnavailable;
}

}  // namespace korvalune::platform
