// The process's main loop: the one the status-bar host runs on the process main thread, and
// the one that main-thread work of other services (the Bluetooth permission request) is posted
// to. It lives for the whole process. Tests replace it.
#pragma once

#include "base/hook.h"
#include "platform/service/main_loop.h"

namespace korvalune::platform {

extern base::Hook<MainLoop&()> ProcessMainLoopHook;
inline MainLoop& ProcessMainLoop() { return ProcessMainLoopHook(); }

}  // namespace korvalune::platform
