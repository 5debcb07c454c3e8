// Screenshots of a real X11 screen: known pixels put on a private X session's screen (the root
// window's colour, windows of known colours and places), captured through the product's capture
// and read back from the PNG.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/translation/screenshots.h"
#include "platform/privacy.h"
#include "platform/system_desktop.h"
#include "platform/system_screen_capture.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_screen_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvalune {
namespace {

struct Png {
  int width = 0;
  int height = 0;
  cairo_surface_t* surface = nullptr;
  std::uint32_t At(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xffffff;
  }
  ~Png() {
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
};

std::unique_ptr<Png> LoadPng(const std::string& path) {
  auto png = std::make_unique<Png>();
  png->surface = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(png->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(png->surface);
  png->width = cairo_image_surface_get_width(png->surface);
  png->height = cairo_image_surface_get_height(png->surface);
  return png;
}

class X11ScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.Ready()) << session_.Error();
    conn_ = platform::X11Connection::Open(session_.DisplayName().c_str());
    ASSERT_NE(conn_, nullptr);
    capture_ = std::make_unique<platform::X11ScreenCapture>(*conn_);
    d_ = XOpenDisplay(session_.DisplayName().c_str());
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  // A window of one colour; override-redirect ones stay where they are put.
  Window Paint(int x, int y, int w, int h, unsigned long rgb, bool override_redirect) {
    XSetWindowAttributes a{};
    a.override_redirect = override_redirect ? True : False;
    a.background_pixel = rgb;  // a TrueColor 24-bit screen: the pixel is the colour
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d_, win);
    XSync(d_, False);
    return win;
  }

  Window ActiveWindow() {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False),
                           0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && count == 1) {
      w = *reinterpret_cast<Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return w;
  }

  test::X11Session session_;
  test::TempDir tmp_{"korvalune-x11-shots"};
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  platform::Privacy privacy_;
  base::Hook<platform::Privacy&()>::Override privacy_hook_ =
      platform::PrivacyHook.Replace([this]() -> platform::Privacy& { return privacy_; });
  std::unique_ptr<platform::X11Connection> conn_;
  std::unique_ptr<platform::X11ScreenCapture> capture_;
  base::Hook<platform::ScreenCapture&()>::Override capture_hook_ =
      platform::ScreenCaptureHook.Replace(
          [this]() -> platform::ScreenCapture& { return *capture_; });
  Display* d_ = nullptr;
};

// The full screen: a PNG of the display's size with the root's colour and the windows' colours
// where they are.
TEST_F(X11ScreenshotTest, TheWholeScreenIsAPngOfTheDisplaysSize) {
  XSetWindowBackground(d_, DefaultRootWindow(d_), 0x203040);
  XClearWindow(d_, DefaultRootWindow(d_));
  Paint(100, 50, 40, 30, 0xff0000, true);
  Paint(1200, 760, 80, 40, 0x00ff80, true);  // the bottom right corner

  base::Result<std::string> path = core::TakeScreenshot();
  ASSERT_TRUE(path) << path.error().Message();
  std::unique_ptr<Png> png = LoadPng(*path);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->width, DisplayWidth(d_, DefaultScreen(d_)));
  EXPECT_EQ(png->height, DisplayHeight(d_, DefaultScreen(d_)));
  struct Probe {
    int x, y;
    std::uint32_t rgb;
  };
  const Probe probes[] = {{10, 10, 0x203040},    {100, 50, 0xff0000},  {139, 79, 0xff0000},
                          {140, 80, 0x203040},   {99, 50, 0x203040},   {1200, 760, 0x00ff80},
                          {1279, 799, 0x00ff80}, {1199, 799, 0x203040}};
  for (const Probe& p : probes) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    EXPECT_EQ(png->At(p.x, p.y), p.rgb);
  }
}

// The region capture takes the active window's area as it is on screen, windows over it
// included.
TEST_F(X11ScreenshotTest, TheRegionCaptureIsTheActiveWindow) {
  platform::X11Desktop desktop(*conn_);
  auto zenity = session_.Start({"zenity", "--info", "--text=capture me"});
  ASSERT_TRUE(zenity.has_value());
  const std::int32_t pid = (*zenity)->Pid();
  int asks = 0;
  ASSERT_TRUE(test::WaitUntilWithin(
      test::kProgramStartBound,
      [&] {
        if (session_.KeyboardTargetPid() == pid) return true;
        std::optional<platform::DesktopProcess> f = desktop.Frontmost();
        if (f && f->pid == pid && ++asks % 200 == 0) session_.FocusActiveWindow();
        return false;
      },
      "the dialog in front"));
  const Window win = ActiveWindow();
  ASSERT_NE(win, 0u);
  XWindowAttributes a{};
  ASSERT_NE(XGetWindowAttributes(d_, win, &a), 0);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d_, win, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
  ASSERT_GT(a.width, 20);
  ASSERT_GT(a.height, 20);
  // Known pixels over its top left and bottom right corners.
  Paint(x + 10, y + 10, 5, 5, 0xffff00, true);
  Paint(x + a.width - 3, y + a.height - 3, 3, 3, 0xff00ff, true);

  base::Result<std::string> path = core::TakeScreenshotRegion();
  ASSERT_TRUE(path) << path.error().Message();
  std::unique_ptr<Png> png = LoadPng(*path);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->width, a.width);
  EXPECT_EQ(png->height, a.height);
  EXPECT_EQ(png->At(10, 10), 0xffff00u);
  EXPECT_EQ(png->At(14, 14), 0xffff00u);
  EXPECT_NE(png->At(15, 15), 0xffff00u);
  EXPECT_EQ(png->At(a.width - 1, a.height - 1), 0xff00ffu);
  EXPECT_NE(png->At(a.width - 4, a.height - 4), 0xff00ffu);
  (*zenity)->Kill();
}

// Whatever _NET_ACTIVE_WINDOW names, the region capture is that window or an error: a window
// destroyed, hidden or off the screen, or no active window at all, never widens it to the whole
// screen and the other windows on it. The whole-screen capture stays.
TEST_F(X11ScreenshotTest, TheRegionCaptureFailsRatherThanWidenToTheScreen) {
  const Window root = DefaultRootWindow(d_);
  const Atom active = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
  Paint(100, 50, 40, 30, 0xff0000, true);  // another window's contents
  auto name = [&](Window w) {
    if (w == 0) {
      XDeleteProperty(d_, root, active);
    } else {
      XChangeProperty(d_, root, active, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&w), 1);
    }
    XSync(d_, False);
  };
  struct Case {
    const char* name;
    std::function<Window()> window;
    const char* error;
  };
  const Case cases[] = {
      {"destroyed before the capture",
       [&] {
         const Window w = Paint(300, 300, 50, 50, 0x0000ff, true);
         XDestroyWindow(d_, w);
         return w;
       },
       "已关闭或不可见"},
      {"never mapped",
       [&] {
         XSetWindowAttributes a{};
         a.override_redirect = True;
         return XCreateWindow(d_, root, 10, 10, 50, 50, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect, &a);
       },
       "已关闭或不可见"},
      {"off the screen", [&] { return Paint(-500, -500, 50, 50, 0x00ff00, true); }, "不在屏幕上"},
      {"no active window", [] { return Window{0}; }, "没有活动窗口"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    name(c.window());
    base::Result<platform::ScreenPixels> shot = capture_->CaptureActiveWindow();
    ASSERT_FALSE(shot.has_value()) << "captured " << shot->width << "x" << shot->height;
    EXPECT_NE(shot.error().Message().find(c.error), std::string::npos) << shot.error().Message();
    // The translation's capture reports it and leaves no file behind.
    base::Result<std::string> path = core::TakeScreenshotRegion();
    ASSERT_FALSE(path.has_value()) << *path;
    EXPECT_NE(path.error().Message().find(c.error), std::string::npos) << path.error().Message();
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()) ||
              std::none_of(std::filesystem::recursive_directory_iterator(tmp_.path()),
                           std::filesystem::recursive_directory_iterator(),
                           [](const auto& e) { return e.is_regular_file(); }));
  base::Result<std::string> whole = core::TakeScreenshot();
  ASSERT_TRUE(whole) << whole.error().Message();
  std::unique_ptr<Png> png = LoadPng(*whole);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->width, DisplayWidth(d_, DefaultScreen(d_)));
}

}  // namespace
}  // namespace korvalune
