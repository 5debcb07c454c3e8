#include "platform/desktop.h"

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
    if (X11Connection* conn = X11Connection::Shared()) return {new X11Desktop(*conn), "x11"};
    return {new UnavailableDesktop(), "unavailable"};
  }();
  return choice;
}

}  // namespace

Desktop& SystemDesktop() { return *Choose().desktop; }
std::string_view SystemDesktopKind() { return Choose().kind; }

base::Hook<Desktop&()> DesktopHook{SystemDesktop};

int FrontmostProcessIdentity(std::uint32_t* pid, std::uint64_t* start_time_us) {
  if (pid == nullptr || start_time_us == nullptr) return 0;
  std::optional<DesktopProcess> front = CurrentDesktop().Frontmost();
  if (!front || front->pid <= 0) return 0;
  *pid = static_cast<std::uint32_t>(front->pid);
  *start_time_us = front->start_time_us;
  return front->start_time_us != 0 ? 1 : 0;
}

int AccessibilityTrusted() { return CurrentPrivacy().IsProcessTrusted() ? 1 : 0; }

int PostUnicodeToPid(std::int32_t pid, std::u16string_view units) {
  if (pid == 0) return 0;
  if (units.empty()) return 1;
  return CurrentDesktop().PostUnicode(pid, units) ? 1 : 0;
}

int PostKeyToPid(std::int32_t pid, std::uint16_t key_code) {
  if (pid == 0) return 0;
  return CurrentDesktop().PostKey(pid, key_code) ? 1 : 0;
}

}  // namespace korvalune::platform
