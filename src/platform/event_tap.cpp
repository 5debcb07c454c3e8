#include "platform/event_tap.h"

namespace korvalune::platform {

namespace {

// No access to the session's event stream on this platform.
class NoEventAccess final : public EventTapBackend {
 public:
  bool PreflightListen() override { return false; }
  bool PreflightPost() override { return false; }
  bool CreateTap(TapCallback) override { return false; }
  void RunTap() override {}
  void StopTap() override {}
  void EnableTap(bool) override {}
  void Post(const TapEvent&) override {}
};

}  // namespace

EventTapBackend& SystemEventTap() {
  static NoEventAccess tap;
  return tap;
}

}  // namespace korvalune::platform
