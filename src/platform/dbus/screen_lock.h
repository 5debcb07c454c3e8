// Locking the screen through the desktop's own services: the session's screen saver
// (org.freedesktop.ScreenSaver on the session bus), else the login manager's lock of this
// process's session (org.freedesktop.login1 on the system bus), which counts only once the
// session reports itself locked.
//
// Threads: any; blocks the caller for the calls (each up to 2 s) and the wait for the lock.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/error.h"

namespace korvalune::platform {

struct ScreenLockOptions {
  base::Clock* clock = &base::RealClock();
  // How long the login manager's session may take to report itself locked.
  std::chrono::milliseconds locked_within{2000};
};

// None when the screen is locked (or the screen saver took the request); else an error that
// names why each service could not lock it.
base::Error LockScreen(const ScreenLockOptions& options = {});

}  // namespace korvalune::platform
