/*
 * Picks the desktop for this session and works out when a process started. SystemDesktop and
 * SystemDesktopKind read the same stored choice, so the object and its name agree, and DesktopHook
 * starts out with SystemDesktop. ProcessStartTimeMicros joins two /proc files and gives nullopt
 * when either cannot be read or parsed.
 */
#include "platform/desktop.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/privacy.h"
#include "platform/x11_desktop.h"
#include "platform/x11_display.h"

namespace korvalune::platform {

Desktop::Desktop() : own_pid_(static_cast<std::int32_t>(getpid())) {}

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

int AccessibilityTrusted() { return CurrentPrivacy().IsProcessTrusted() ? 1 : 0; }

std::optional<std::uint64_t> ProcessStartTimeMicros(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: the fields after it start
  // after the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  // The first field after the name is number 3; field 22 is the start time in clock ticks since
  // boot.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
    if (i == 22) {
      try {
        start_ticks = std::stoull(field);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  std::ifstream sys("/proc/stat");
  unsigned long long btime = 0;
  bool found = false;
  while (std::getline(sys, line)) {
    // The btime line gives the boot time in seconds since the epoch.
    if (line.rfind("btime ", 0) == 0) {
      try {
        btime = std::stoull(line.substr(6));
        found = true;
      } catch (...) {
        return std::nullopt;
      }
      break;
    }
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (!found || ticks <= 0) return std::nullopt;
  const std::uint64_t tps = static_cast<std::uint64_t>(ticks);
  // Whole seconds and leftover ticks are converted apart, so the full tick count is never
  // multiplied by a million, which could overflow. At 100 ticks a second, 12345 ticks give 123 s
  // plus 450000 microseconds.
  return btime * 1'000'000ULL + (start_ticks / tps) * 1'000'000ULL +
         (start_ticks % tps) * 1'000'000ULL / tps;
}

}  // namespace korvalune::platform
