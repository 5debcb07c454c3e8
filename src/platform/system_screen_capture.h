// The screen capture every platform call uses: the product form for this session and the seam
// tests replace. The service itself is platform/service/screen_capture.h.
#pragma once

#include "base/hook.h"
#include "platform/service/screen_capture.h"

namespace korvalune::platform {

// X11 when DISPLAY names a server that answers, else unavailable; chosen once.
ScreenCapture& SystemScreenCapture();
extern base::Hook<ScreenCapture&()> ScreenCaptureHook;
inline ScreenCapture& CurrentScreenCapture() { return ScreenCaptureHook(); }

}  // namespace korvalune::platform
