/*
 * Answers both captures with the same no-display error, so a caller gets a failure rather than an
 * empty picture.
 */
#include "platform/service/screen_capture.h"

namespace korvalune::platform {

namespace {

base::Error NoDisplay() { return base::Error(kNoDisplayForCapture); }

}  // namespace

base::Result<ScreenPixels> UnavailableScreenCapture::CaptureScreen() {
  return std::unexpected(NoDisplay());
}
base::Result<ScreenPixels> UnavailableScreenCapture::CaptureActiveWindow() {
  return std::unexpected(NoDisplay());
}

}  // namespace korvalune::platform
