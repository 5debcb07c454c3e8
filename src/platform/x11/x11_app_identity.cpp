/*
 * Turns a pid into an application name by finding a window that claims the pid and reading names
 * off it, with /proc as the last resort. Windows can close between requests, so property reads are
 * checked against the connection's last error, which is cleared beforehand.
 */
#include "platform/x11/x11_app_identity.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/x11/x11_display.h"

namespace korvalune::platform {

namespace {

// Enough for every window a desktop manages.
constexpr long kMaxItems = 1 << 16;

std::vector<unsigned long> Windows(Display* d, Window w, ::Atom property) {
  return X11Property32(d, w, property, XA_WINDOW, kMaxItems);
}

std::int64_t WindowPid(Display* d, X11Connection& conn, Window w) {
  X11Connection::ClearError();
  const std::vector<unsigned long> pid = X11Property32(d, w, conn.Atom("_NET_WM_PID"), XA_CARDINAL, 1);
  // 0 means no usable pid, so ProcessWindow must be asked for a pid above 0: 0 would match a
  // window that names none.
  if (X11Connection::LastError() != 0 || pid.size() != 1) return 0;
  return static_cast<std::int64_t>(pid[0]);
}

// A text property in its own type (UTF8_STRING or STRING), "" when missing.
std::string Text(Display* d, Window w, ::Atom property) {
  return X11PropertyText(d, w, property, 4096);
}

// The process's window: the preferred one when it is the process's, else the first managed
// window (or, with no window manager, top-level window) that names the pid.
Window ProcessWindow(Display* d, X11Connection& conn, std::int32_t pid, Window preferred) {
  // The preferred window may belong to another process, so its pid is checked first.
  if (preferred != None && WindowPid(d, conn, preferred) == pid) return preferred;
  const Window root = DefaultRootWindow(d);
  std::vector<unsigned long> candidates = Windows(d, root, conn.Atom("_NET_CLIENT_LIST"));
  if (candidates.empty()) {
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    // This lists only the root's direct children, not windows nested inside them.
    if (XQueryTree(d, root, &root_return, &parent, &children, &n) && children != nullptr) {
      candidates.assign(children, children + n);
    }
    if (children != nullptr) XFree(children);
  }
  for (unsigned long w : candidates) {
    if (WindowPid(d, conn, w) == pid) return w;
  }
  return None;
}

}  // namespace

std::string ExecutableBaseName(std::int32_t pid) {
  std::error_code ec;
  // With the error code, a process that has exited or may not be inspected gives an error here
  // instead of an exception.
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return "";
  std::string name = exe.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/usr/bin/editor (deleted)" gives "editor".
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

std::string X11ApplicationIdentity(Display* d, X11Connection& conn, std::int32_t pid,
                                   unsigned long preferred_window) {
  if (const Window w = ProcessWindow(d, conn, pid, preferred_window); w != None) {
    X11Connection::ClearError();
    std::string id = Text(d, w, conn.Atom("_GTK_APPLICATION_ID"));
    // An id read while an error was recorded is dropped, and the class is tried instead.
    if (!id.empty() && X11Connection::LastError() == 0) return id;
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      // Copied before XFree releases Xlib's string. For the pair "editor", "Editor" the result is
      // "Editor".
      std::string cls = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!cls.empty()) return cls;
    }
  }
  // Also reached when a window was found but gave neither an id nor a class.
  return ExecutableBaseName(pid);
}

}  // namespace korvalune::platform
