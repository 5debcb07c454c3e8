// A scripted screen for tests: each capture gives what the test set (the same result until it
// is set again) and is counted.
//
// Threads: any.
#pragma once

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/service/screen_capture.h"

namespace korvalune::platform {

class SimScreenCapture final : public ScreenCapture {
 public:
  // A picture of width x height in one colour.
  static ScreenPixels Solid(int width, int height, std::uint32_t rgb);

  void SetScreen(base::Result<ScreenPixels> result);
  void SetActiveWindow(base::Result<ScreenPixels> result);
  int Captures() const;

  base::Result<ScreenPixels> CaptureScreen() override;
  base::Result<ScreenPixels> CaptureActiveWindow() override;

 private:
  mutable base::Mutex mu_;
  base::Result<ScreenPixels> screen_ KORVALUNE_GUARDED_BY(mu_) = Solid(4, 3, 0x336699);
  base::Result<ScreenPixels> window_ KORVALUNE_GUARDED_BY(mu_) = Solid(2, 2, 0x996633);
  int captures_ KORVALUNE_GUARDED_BY(mu_) = 0;
};

}  // namespace korvalune::platform
