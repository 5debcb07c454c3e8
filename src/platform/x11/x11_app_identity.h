// Which application a process is on an X11 desktop: the name that stands for a bundle
// identifier where the desktop interface asks for one. In order: the application id GTK puts
// on its windows (_GTK_APPLICATION_ID), the class of the window's WM_CLASS, the base name of
// the process's executable. The window is the one given when it belongs to the process (the
// active window whose _NET_WM_PID gave the pid), else the process's first top-level window.
//
// Threads: X11ApplicationIdentity on the X connection's thread (inside X11Connection::Run);
// ExecutableBaseName on any.
#pragma once

#include <cstdint>
#include <string>

using Display = struct _XDisplay;

namespace korvalune::platform {

class X11Connection;

// "" when no window of the process names it and the executable cannot be read.
std::string X11ApplicationIdentity(Display* d, X11Connection& conn, std::int32_t pid,
                                   unsigned long preferred_window);
// The base name of /proc/<pid>/exe (without the " (deleted)" of a replaced file); "" when
// it cannot be read.
std::string ExecutableBaseName(std::int32_t pid);

}  // namespace korvalune::platform
