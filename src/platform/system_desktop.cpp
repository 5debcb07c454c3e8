/*
 * Picks the desktop on the first call and gives every later caller the same object and kind.
 * DesktopHook starts out pointing at that choice.
 */
#include "platform/system_desktop.h"

#include "platform/privacy.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"

namespace korvalune::platform {

namespace {

struct SystemChoice {
  Desktop* desktop;
  std::string_view kind;
};

const SystemChoice& Choose() {
  // Chosen once and kept to process end: any thread may use it.
  static const SystemChoice choice = []() -> SystemChoice {
    // A null connection selects the unavailable form. Neither object is deleted, so references to
    // it stay valid during process exit.
    if (X11Connection* conn = X11Connection::Shared()) return {new X11Desktop(*conn), "x11"};
    return {new UnavailableDesktop(), "unavailable"};
  }();
  return choice;
}

}  // namespace

Desktop& SystemDesktop() { return *Choose().desktop; }
std::string_view SystemDesktopKind() { return Choose().kind; }

base::Hook<Desktop&()> DesktopHook{SystemDesktop};

int AccessibilityTrusted() { return CurrentPrivacy().IsProcessTrusted() ? 1 : 0; }

}  // namespace korvalune::platform
