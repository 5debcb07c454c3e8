// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the session D-Bus.
//
// Threads: any. Calls hand their work to the notifier's own bus thread (platform/dbus/dbus.h);
// Notify returns at once, Available waits for the service's answer up to its time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/hook.h"

namespace korvalune::platform {

namespace dbus {
class Connection;
}

class DesktopNotifier {
 public:
  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS), or to `bus_address` when given.
  static base::Result<std::unique_ptr<DesktopNotifier>> Open(const std::string& bus_address = "");
  ~DesktopNotifier();

  // Whether a notification service answers within `timeout` (asking for its server
  // information also starts a service the bus can activate).
  bool Available(std::chrono::milliseconds timeout);
  // Shows one notification: the application's name and icon, a title and a body. A failure is
  // reported to on_error on the bus thread.
  void Notify(const std::string& app_name, const std::string& icon, const std::string& title,
              const std::string& body,
              std::function<void(const std::string& error)> on_error = nullptr);
  // Waits until every notification handed to Notify so far has been answered by the service
  // (shown or refused), at most `timeout`; false when some were still on their way. A process
  // that ends right after a notification calls it so the notification is not lost.
  bool WaitSent(std::chrono::milliseconds timeout);

 private:
  struct Outstanding;
  explicit DesktopNotifier(std::unique_ptr<dbus::Connection> conn);
  std::unique_ptr<dbus::Connection> conn_;
  std::shared_ptr<Outstanding> outstanding_;
};

// The process's notifier on the session bus, opened on first use; null when there is no session
// bus. Tests replace it.
extern base::Hook<DesktopNotifier*()> ProcessDesktopNotifier;

}  // namespace korvalune::platform
