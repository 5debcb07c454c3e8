/*
 * Holds one result for the screen and one for the active window under a single mutex. Captures of
 * both kinds return a copy and raise the same count, whatever the stored result is.
 */
#include "platform/service/testing/sim_screen_capture.h"

namespace korvalune::platform {

ScreenPixels SimScreenCapture::Solid(int width, int height, std::uint32_t rgb) {
  ScreenPixels p;
  p.width = width;
  p.height = height;
  // Both sides are widened before multiplying, so the product is not computed in int; neither may
  // be negative.
  p.rgb.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), rgb);
  return p;
}

void SimScreenCapture::SetScreen(base::Result<ScreenPixels> result) {
  base::MutexLock lock(mu_);
  screen_ = std::move(result);
}

void SimScreenCapture::SetActiveWindow(base::Result<ScreenPixels> result) {
  base::MutexLock lock(mu_);
  window_ = std::move(result);
}

int SimScreenCapture::Captures() const {
  base::MutexLock lock(mu_);
  return captures_;
}

base::Result<ScreenPixels> SimScreenCapture::CaptureScreen() {
  base::MutexLock lock(mu_);
  ++captures_;
  return screen_;
}

base::Result<ScreenPixels> SimScreenCapture::CaptureActiveWindow() {
  base::MutexLock lock(mu_);
  ++captures_;
  return window_;
}

}  // namespace korvalune::platform
