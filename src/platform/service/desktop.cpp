/*
 * Judges whether the place a key press was aimed at is still in front, and reads process facts
 * from /proc. JudgeTarget is a pure rule over a TargetSight. CheckTarget gathers that sight from
 * the virtual Frontmost, TitleForTarget and FocusOf, then applies the rule, so each desktop form
 * supplies only the looks. The /proc readers stand apart from this and return nothing rather than
 * a partial answer.
 */
#include "platform/service/desktop.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace korvalune::platform {

Desktop::Desktop() : own_pid_(static_cast<std::int32_t>(getpid())) {}

bool FocusHolds(const ElementFocus& focus) {
  return focus.says_focused && !focus.other_announced_since && !focus.left_tree;
}

TargetVerdict JudgeTarget(const KeyTarget& target, const TargetSight& seen) {
  // Tested before the pids are compared, or a target with pid 0 would match an empty sight.
  if (seen.pid <= 0) return TargetVerdict::kNothingInFront;
  if (seen.pid != target.pid || (target.start_time_us != 0 && seen.start_time_us != 0 &&
                                 seen.start_time_us != target.start_time_us)) {
    return TargetVerdict::kOtherProcess;
  }
  if (target.window != 0 && seen.window != target.window) return TargetVerdict::kOtherWindow;
  if (target.element != 0) {
    // Where an object is named the title plays no part.
    if (seen.field_asked && !(seen.field && FocusHolds(*seen.field))) {
      return TargetVerdict::kFieldLostFocus;
    }
    return TargetVerdict::kHolds;
  }
  // A pinned title that could not be read compares unequal to an empty optional, so it fails as
  // kOtherTitle.
  if (target.title && seen.title != target.title) return TargetVerdict::kOtherTitle;
  return TargetVerdict::kHolds;
}

bool Desktop::HoldsFocus(std::uint64_t element) const {
  if (element == 0) return false;
  const std::optional<ElementFocus> f = FocusOf(element);
  return f && FocusHolds(*f);
}

TargetCheck Desktop::CheckTarget(const KeyTarget& target, bool ask_field) const {
  TargetCheck c;
  const std::optional<DesktopProcess> front = Frontmost();
  // The default verdict, kNothingInFront, goes back with an empty sight.
  if (!front || front->pid <= 0 || front->start_time_us == 0) return c;
  c.seen.pid = front->pid;
  c.seen.start_time_us = front->start_time_us;
  c.seen.window = front->window;
  if (target.element == 0 && target.title && front->window != 0) {
    c.seen.title = TitleForTarget(front->window, *target.title);
  }
  c.verdict = JudgeTarget(target, c.seen);
  // The object is asked last, and only where the rest holds: it is the one look that waits for
  // the application.
  if (c.verdict == TargetVerdict::kHolds && ask_field && target.element != 0) {
    c.seen.field_asked = true;
    c.seen.field = FocusOf(target.element);
    c.verdict = JudgeTarget(target, c.seen);
  }
  return c;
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
  // The first word after the ')' is field 3, so the count starts there and reaches the start time
  // at 22.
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
  // Whole seconds and leftover ticks are scaled apart, which keeps the products small and the
  // fraction exact: 12345 ticks at 100 per second give 123 s plus 45 * 1000000 / 100 = 450000 us.
  return btime * 1'000'000ULL + (start_ticks / tps) * 1'000'000ULL +
         (start_ticks % tps) * 1'000'000ULL / tps;
}

std::optional<ProcessActivity> ProcessActivityOf(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  ProcessActivity out;
  int seen = 0;
  std::string line;
  // Three lines are needed, the state and both switch counters; reading stops at the third.
  while (seen < 3 && std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "State:") {
      // Extracting into a char takes just the first letter, so "S (sleeping)" gives 'S'.
      fields >> out.state;
      ++seen;
    } else if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
      std::uint64_t n = 0;
      if (!(fields >> n)) return std::nullopt;
      // Both counters add up: 120 voluntary and 5 nonvoluntary switches give 125.
      out.switches += n;
      ++seen;
    }
  }
  if (seen < 3 || out.state == 0) return std::nullopt;
  return out;
}

}  // namespace korvalune::platform
