/*
 * Takes pictures of the screen by reading the root window's pixels and turning them into packed
 * 8-bit RGB. Both public captures check that the connection is alive, then run their X calls on
 * its thread through conn_.Run. CaptureScreen reads the whole default screen, while
 * CaptureActiveWindow first has ActiveArea find and clip the window's rectangle. Read then fetches
 * the image and passes each pixel through Channel.
 */
#include "platform/x11/x11_screen_capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <optional>

#include "base/format.h"
#include "platform/x11/x11_display.h"

namespace korvalune::platform {

namespace {

struct Area {
  int x = 0, y = 0, w = 0, h = 0;
};

// The channel of a pixel under mask, scaled to 8 bits.
std::uint32_t Channel(unsigned long pixel, unsigned long mask) {
  // A zero mask has to leave here: the scaling below would shift by the full width of the type and
  // divide by zero.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long v = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<std::uint32_t>(v >> (bits - 8));
  // Narrow channels are stretched so that their maximum becomes 255: under the 5-bit mask 0xF800,
  // v = 31 gives 255 and v = 16 gives 4080 / 31 = 131. Wider ones drop low bits above, so a 10-bit
  // 1023 becomes 255.
  return static_cast<std::uint32_t>(v * 255 / ((1ul << bits) - 1));
}

// The root window's pixels in area (already within the screen), on the connection's thread.
base::Result<ScreenPixels> Read(Display* d, const Area& area) {
  const int screen = DefaultScreen(d);
  // Cleared first, so that the code in the message below comes from this XGetImage and not from an
  // earlier call.
  X11Connection::ClearError();
  XImage* img = XGetImage(d, RootWindow(d, screen), area.x, area.y, static_cast<unsigned>(area.w),
                          static_cast<unsigned>(area.h), AllPlanes, ZPixmap);
  if (img == nullptr) {
    return std::unexpected(base::Errorf("XGetImage %dx%d+%d+%d: X error %d", area.w, area.h, area.x,
                                        area.y, X11Connection::LastError()));
  }
  const Visual* visual = DefaultVisual(d, screen);
  ScreenPixels out;
  out.width = area.w;
  out.height = area.h;
  out.rgb.resize(static_cast<std::size_t>(area.w) * static_cast<std::size_t>(area.h));
  for (int y = 0; y < area.h; ++y) {
    for (int x = 0; x < area.w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      out.rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(area.w) +
              static_cast<std::size_t>(x)] = Channel(p, visual->red_mask) << 16 |
                                             Channel(p, visual->green_mask) << 8 |
                                             Channel(p, visual->blue_mask);
    }
  }
  XDestroyImage(img);
  return out;
}

Area WholeScreen(Display* d) {
  const int screen = DefaultScreen(d);
  return {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
}

// The active window's area on screen, cut to the screen; an error when there is no active
// window or it cannot be read (gone, hidden or off the screen).
base::Result<Area> ActiveArea(X11Connection& conn, Display* d) {
  const Window root = DefaultRootWindow(d);
  const std::vector<unsigned long> property =
      X11Property32(d, root, conn.Atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 1);
  const Window active = property.size() == 1 ? static_cast<Window>(property[0]) : None;
  if (active == None) return std::unexpected(base::Error("没有活动窗口"));
  X11Connection::ClearError();
  XWindowAttributes a{};
  int x = 0, y = 0;
  Window child = None;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the origin is translated to root coordinates.
  if (XGetWindowAttributes(d, active, &a) == 0 || a.map_state != IsViewable ||
      !XTranslateCoordinates(d, active, root, 0, 0, &x, &y, &child)) {
    return std::unexpected(
        base::Errorf("活动窗口 0x%x 已关闭或不可见", static_cast<unsigned long long>(active)));
  }
  const Area screen = WholeScreen(d);
  // Clipping keeps XGetImage inside the root window. A 300 wide window at x = -20 on a 1920 wide
  // screen gives x0 = 0 and x1 = 280, so 280 columns remain.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + a.width, screen.w), y1 = std::min(y + a.height, screen.h);
  if (x1 <= x0 || y1 <= y0) {
    return std::unexpected(
        base::Errorf("活动窗口 0x%x 不在屏幕上", static_cast<unsigned long long>(active)));
  }
  return Area{x0, y0, x1 - x0, y1 - y0};
}

base::Error NoDisplay() { return base::Error(kNoDisplayForCapture); }

}  // namespace

base::Result<ScreenPixels> X11ScreenCapture::CaptureScreen() {
  if (!conn_.Alive()) return std::unexpected(NoDisplay());
  std::optional<base::Result<ScreenPixels>> got =
      conn_.Run([](Display* d) { return std::optional(Read(d, WholeScreen(d))); });
  if (!got) return std::unexpected(NoDisplay());  // the server went away
  return std::move(*got);
}

base::Result<ScreenPixels> X11ScreenCapture::CaptureActiveWindow() {
  if (!conn_.Alive()) return std::unexpected(NoDisplay());
  std::optional<base::Result<ScreenPixels>> got =
      conn_.Run([this](Display* d) -> std::optional<base::Result<ScreenPixels>> {
        // Never more than that window: other windows' contents stay out of the picture.
        base::Result<Area> area = ActiveArea(conn_, d);
        // The error travels inside the optional, so the caller gets ActiveArea's message; an empty
        // optional is reported as a missing display.
        if (!area) return base::Result<ScreenPixels>(std::unexpected(area.error()));
        return Read(d, *area);
      });
  if (!got) return std::unexpected(NoDisplay());
  return std::move(*got);
}

}  // namespace korvalune::platform
