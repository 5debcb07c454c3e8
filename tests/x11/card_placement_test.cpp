// Where cards go when other clients publish hostile root-window properties: a current desktop
// with no work-area entry (0xFFFFFFFF among them, which Xlib hands over sign-extended), a work area
// too short to hold one entry, and one beside the screen. Any X client can set these.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "notification/card_window.h"
#include "platform/x11/x11_display.h"
#include "support/x11_session.h"

// Xlib's macros last: they clash with names of ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvalune {
namespace {

TEST(X11CardPlacement, HostileDesktopPropertiesFallBackToASaneArea) {
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  std::unique_ptr<::Display, int (*)(::Display*)> probe(
      XOpenDisplay(session.DisplayName().c_str()), XCloseDisplay);
  ASSERT_NE(probe, nullptr);
  ::Display* d = probe.get();
  const long width = DisplayWidth(d, DefaultScreen(d));
  const long height = DisplayHeight(d, DefaultScreen(d));
  struct Case {
    const char* name;
    std::vector<long> current;  // empty: the property removed
    std::vector<long> work;
    notification::Rect want;  // x, y from the bottom, width, height
  };
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  const Case cases[] = {
      {"desktop 0xFFFFFFFF", {-1}, {0, 0, width, height - 100}, {0, 100, w, h - 100}},
      {"a desktop past the work area's entries", {7}, {0, 0, width, height - 50}, {0, 50, w, h - 50}},
      {"the second desktop's entry", {1}, {0, 0, width, height, 0, 0, width, height - 30},
       {0, 30, w, h - 30}},
      {"a work area shorter than one entry", {0}, {0, 0}, {0, 0, w, h}},
      {"a work area beside the screen", {0}, {width + 10, 0, 100, 100}, {0, 0, w, h}},
      {"no current desktop", {}, {0, 0, width, height - 20}, {0, 20, w, h - 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window root = DefaultRootWindow(d);
    const ::Atom current = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
    const ::Atom work = XInternAtom(d, "_NET_WORKAREA", False);
    auto read = [&](::Atom property) {
      ::Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      std::vector<long> out;
      if (XGetWindowProperty(d, root, property, 0, 64, False, XA_CARDINAL, &type, &format, &n,
                             &after, &data) == Success &&
          data != nullptr) {
        out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
      }
      if (data != nullptr) XFree(data);
      return out;
    };
    // The window manager publishes both too (at its start, when struts change): the figure
    // counts once the properties read back as set after it was taken.
    notification::Rect got;
    bool stood = false;
    for (int attempt = 0; attempt < 50 && !stood; ++attempt) {
      if (c.current.empty()) {
        XDeleteProperty(d, root, current);
      } else {
        XChangeProperty(d, root, current, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(c.current.data()),
                        static_cast<int>(c.current.size()));
      }
      XChangeProperty(d, root, work, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(c.work.data()),
                      static_cast<int>(c.work.size()));
      XSync(d, False);
      std::unique_ptr<platform::X11Connection> conn =
          platform::X11Connection::Open(session.DisplayName().c_str());
      ASSERT_NE(conn, nullptr);
      std::unique_ptr<notification::CardWindow> window = notification::CardWindow::Open(conn.get());
      ASSERT_NE(window, nullptr);
      got = window->VisibleFrame();
      // Xlib hands 32-bit items over sign-extended, as they were written here.
      stood = read(current) == c.current && read(work) == c.work;
      if (!stood) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(stood) << "the window manager kept rewriting the properties";
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.w, c.want.w);
    EXPECT_EQ(got.h, c.want.h);
  }
}

}  // namespace
}  // namespace korvalune
