// Showing the desktop on the X11 desktop: asked of a window manager that supports it, refused
// where _NET_SUPPORTED does not name it.
#include <gtest/gtest.h>

#include <memory>

#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "support/wait.h"
#include "support/x11_session.h"

// After the test framework, whose names Xlib's macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvalune {
namespace {

// _NET_SHOWING_DESKTOP on the root window, or -1 when it is not set.
long ShowingDesktop(platform::X11Connection& conn) {
  return conn.Run([&conn](Display* d) {
    ::Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(d, DefaultRootWindow(d), conn.Atom("_NET_SHOWING_DESKTOP"), 0, 1, False,
                           XA_CARDINAL, &actual, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
      value = *reinterpret_cast<const long*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
  });
}

TEST(X11ShowDesktopTest, AskedOnlyOfAWindowManagerThatSupportsIt) {
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  auto conn = platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(conn, nullptr);
  platform::X11Desktop desktop(*conn);
  // A window for the window manager to put out of the way.
  auto xterm = session.Start({"xterm", "-title", "show-desktop"});
  ASSERT_TRUE(xterm.has_value());
  ASSERT_TRUE(test::WaitUntilWithin(
      test::kProgramStartBound, [&] { return desktop.Frontmost().has_value(); },
      "xterm's window in front"));

  EXPECT_TRUE(desktop.RequestShowingDesktop());
  EXPECT_TRUE(test::WaitUntil([&] { return ShowingDesktop(*conn) == 1; },
                              "the window manager showing the desktop"))
      << ShowingDesktop(*conn);

  // A window manager that does not name the request.
  conn->Run([&](Display* d) {
    const unsigned long only = conn->Atom("_NET_ACTIVE_WINDOW");
    XChangeProperty(d, DefaultRootWindow(d), conn->Atom("_NET_SUPPORTED"), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&only), 1);
    XSync(d, False);
    return 0;
  });
  EXPECT_FALSE(desktop.RequestShowingDesktop());
}

}  // namespace
}  // namespace korvalune
