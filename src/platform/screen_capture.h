// Pictures of the screen: the whole screen, and the active window's part of it. The product
// form reads them from the X server (XGetImage of the root window: what is on screen, windows
// over the active one included); without a display every capture fails with
// kNoDisplayForCapture. Tests put a scripted capture in through ScreenCaptureHook.
//
// Threads: any; a capture blocks until the server has answered.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/hook.h"

namespace korvalune::platform {

class X11Connection;

inline constexpr const char* kNoDisplayForCapture = "没有可用的 X11 显示";

// Pixels as 0x00RRGGBB, rows from the top, width * height of them. Empty (0 x 0): nothing was
// captured (a selection the user cancelled).
struct ScreenPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The whole screen.
  virtual base::Result<ScreenPixels> CaptureScreen() = 0;
  // The region capture: the active window's area on screen; an error when no window is active
  // or the active one cannot be read (never the whole screen).
  virtual base::Result<ScreenPixels> CaptureActiveWindow() = 0;
};

// No display: every capture fails with kNoDisplayForCapture.
class UnavailableScreenCapture final : public ScreenCapture {
 public:
  base::Result<ScreenPixels> CaptureScreen() override;
  base::Result<ScreenPixels> CaptureActiveWindow() override;
};

// Captures on an X server's first screen (the active window from _NET_ACTIVE_WINDOW).
class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(X11Connection& conn) : conn_(conn) {}
  base::Result<ScreenPixels> CaptureScreen() override;
  base::Result<ScreenPixels> CaptureActiveWindow() override;

 private:
  X11Connection& conn_;
};

// X11 when DISPLAY names a server that answers, else unavailable; chosen once.
ScreenCapture& SystemScreenCapture();
extern base::Hook<ScreenCapture&()> ScreenCaptureHook;
inline ScreenCapture& CurrentScreenCapture() { return ScreenCaptureHook(); }

}  // namespace korvalune::platform
