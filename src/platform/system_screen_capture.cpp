#include "platform/system_screen_capture.h"

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_screen_capture.h"

namespace korvalune::platform {

ScreenCapture& SystemScreenCapture() {
  // Chosen once and kept to process end: any thread may use it.
  static ScreenCapture* const capture = []() -> ScreenCapture* {
    if (X11Connection* conn = X11Connection::Shared()) return new X11ScreenCapture(*conn);
    return new UnavailableScreenCapture();
  }();
  return *capture;
}

base::Hook<ScreenCapture&()> ScreenCaptureHook{SystemScreenCapture};

}  // namespace korvalune::platform
