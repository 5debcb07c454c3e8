// The screen capture of an X server (XGetImage of the root window: what is on screen, windows
// over the active one included).
//
// Threads: any; a capture blocks until the server has answered.
#pragma once

#include "base/error.h"
#include "platform/service/screen_capture.h"

namespace korvalune::platform {

class X11Connection;

// Captures on an X server's first screen (the active window from _NET_ACTIVE_WINDOW).
class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(X11Connection& conn) : conn_(conn) {}
  base::Result<ScreenPixels> CaptureScreen() override;
  base::Result<ScreenPixels> CaptureActiveWindow() override;

 private:
  X11Connection& conn_;
};

}  // namespace korvalune::platform
