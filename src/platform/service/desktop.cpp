#include "platform/service/desktop.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace korvalune::platform {

Desktop::Desktop() : own_pid_(static_cast<std::int32_t>(getpid())) {}

bool Desktop::HoldsFocus(std::uint64_t element) const {
  if (element == 0) return false;
  const std::optional<ElementFocus> f = FocusOf(element);
  // An object's own FOCUSED state can outlive its focus (a browser's field in a tab no longer
  // shown): where its application's events or its tree say the focus moved, it has.
  return f && f->says_focused && !f->other_announced_since && !f->left_tree;
}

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
  return btime * 1'000'000ULL + (start_ticks / tps) * 1'000'000ULL +
         (start_ticks % tps) * 1'000'000ULL / tps;
}

std::optional<ProcessActivity> ProcessActivityOf(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  ProcessActivity out;
  int seen = 0;
  std::string line;
  while (seen < 3 && std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "State:") {
      fields >> out.state;
      ++seen;
    } else if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
      std::uint64_t n = 0;
      if (!(fields >> n)) return std::nullopt;
      out.switches += n;
      ++seen;
    }
  }
  if (seen < 3 || out.state == 0) return std::nullopt;
  return out;
}

}  // namespace korvalune::platform
