// Pictures of the screen: the whole screen, and the active window's part of it. The product
// form reads them from the X server (platform/x11/x11_screen_capture.h: XGetImage of the root
// window, what is on screen, windows over the active one included); without a display every
// capture fails with kNoDisplayForCapture. Tests put a scripted capture in through
// ScreenCaptureHook (platform/system_screen_capture.h).
//
// Threads: any; a capture blocks until the server has answered.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace korvalune::platform {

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

}  // namespace korvalune::platform
