/*
 * Tries two ways to lock the screen, in order. The desktop's screen saver is asked first, and a
 * reply without an error settles it. Otherwise the login manager is asked for this process's
 * session, told to lock it, and its LockedHint property is polled until it turns true or the time
 * runs out. Each request is a separate blocking CallOnce, and an error is returned only when both
 * ways have failed.
 */
#include "platform/dbus/screen_lock.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "platform/dbus/dbus_call.h"

namespace korvalune::platform {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

base::Error ScreenSaverLock() {
  dbus::OneShotCall call;
  call.bus = dbus::Connection::Bus::kSession;
  call.destination = "org.freedesktop.ScreenSaver";
  call.path = "/org/freedesktop/ScreenSaver";
  call.interface = "org.freedesktop.ScreenSaver";
  call.member = "Lock";
  // No reader is set, so a reply without an error is success; whether the screen did lock is not
  // checked on this path.
  return dbus::CallOnce(call);
}

// The object path of this process's login session.
base::Result<std::string> OwnSession() {
  std::string path;
  auto read_path = [&path](sd_bus_message* m) {
    const char* p = nullptr;
    const int r = sd_bus_message_read(m, "o", &p);
    // The string belongs to the message, which CallOnce frees before it returns, so it is copied
    // here.
    if (r >= 0 && p) path = p;
    return r;
  };
  dbus::OneShotCall by_pid;
  by_pid.bus = dbus::Connection::Bus::kSystem;
  by_pid.destination = kLogin;
  by_pid.path = kLoginPath;
  by_pid.interface = kManager;
  by_pid.member = "GetSessionByPID";
  by_pid.args = [](sd_bus_message* m) {
    return sd_bus_message_append(m, "u", static_cast<std::uint32_t>(::getpid()));
  };
  by_pid.read = read_path;
  base::Error err = dbus::CallOnce(by_pid);
  if (!err) return path;
  // A process started outside the session (a user service) still names it in its environment.
  const char* id = std::getenv("XDG_SESSION_ID");
  if (!id || !*id) return std::unexpected(err);
  // The copy keeps the destination, the interface and the reader, which still stores into the same
  // path; only the method and its argument change.
  dbus::OneShotCall by_id = by_pid;
  by_id.member = "GetSession";
  by_id.args = [session = std::string(id)](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", session.c_str());
  };
  // When both lookups fail, the first error is returned: the one for the process id.
  if (base::Error second = dbus::CallOnce(by_id)) return std::unexpected(err);
  return path;
}

base::Result<bool> LockedHint(const std::string& session) {
  bool locked = false;
  dbus::OneShotCall get;
  get.bus = dbus::Connection::Bus::kSystem;
  get.destination = kLogin;
  get.path = session;
  get.interface = dbus::kPropertiesInterface;
  get.member = "Get";
  get.args = [](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", kSession, "LockedHint");
  };
  get.read = [&locked](sd_bus_message* m) {
    // sd-bus stores a D-Bus boolean in an int; a bool here would be too small for what it writes.
    int value = 0;
    const int r = sd_bus_message_read(m, "v", "b", &value);
    locked = value != 0;
    return r;
  };
  if (base::Error err = dbus::CallOnce(get)) return std::unexpected(err);
  return locked;
}

base::Error SessionLock(const ScreenLockOptions& options) {
  base::Result<std::string> session = OwnSession();
  if (!session) return session.error();
  dbus::OneShotCall lock;
  lock.bus = dbus::Connection::Bus::kSystem;
  lock.destination = kLogin;
  lock.path = *session;
  lock.interface = kSession;
  lock.member = "Lock";
  if (base::Error err = dbus::CallOnce(lock)) return err;
  // The request only asks the session's locker; the session says when it is locked.
  const base::SteadyTime deadline = options.clock->Now() + options.locked_within;
  for (;;) {
    base::Result<bool> locked = LockedHint(*session);
    if (!locked) return locked.error();
    if (*locked) return {};
    // Tested after the hint is read, so even a limit of 0 reads it once, and a session that locks
    // during the last sleep still counts. With 2000 ms and pauses of 100 ms, that is about 20
    // readings.
    if (options.clock->Now() >= deadline) break;
    options.clock->Sleep(std::chrono::milliseconds(100), base::Context::Background());
  }
  return base::Error(base::Sprintf("会话 %s 未在 %s 内锁定", *session,
                                   base::FormatDuration(options.locked_within)));
}

}  // namespace

base::Error LockScreen(const ScreenLockOptions& options) {
  // An empty error means success, so the login session is left alone once the screen saver has
  // accepted the request.
  base::Error saver = ScreenSaverLock();
  if (!saver) return {};
  base::Error session = SessionLock(options);
  if (!session) return {};
  return base::Error(
      base::Sprintf("屏幕保护程序不可用（%v），登录会话也未锁定（%v）", saver, session));
}

}  // namespace korvalune::platform
