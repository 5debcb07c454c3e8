/*
 * Formats a short labelled text snapshot from a given time and system description, with overloads
 * that fill in the current values and log the result.
 */
#include "device/diagnostics.h"

#include <chrono>

#include "base/format.h"
#include "log/plain.h"

namespace korvalune::device {

// Reads no clock or system state itself, so equal arguments give equal text.
std::string BuildDiagnostics(std::string_view label, base::WallTime now,
                             const platform::SystemInfo& system) {
  std::string out = base::Sprintf("=== Korvalune 设备诊断快照开始: %s ===\n", label);
  // The layout is written as a sample date, Go style.
  out += base::Sprintf("time=%s os=%s arch=%s\n",
                       base::FormatTime(now, "2006-01-02 15:04:05.000", false), system.os,
                       system.arch);
  out += base::Sprintf("recent.events=%d\n", 0);
  out += base::Sprintf("=== Korvalune 设备诊断快照结束: %s ===", label);
  return out;
}

std::string BuildDiagnostics(std::string_view label) {
  return BuildDiagnostics(label, std::chrono::system_clock::now(), platform::RunningSystem());
}

void DumpDiagnostics(std::string_view label) { log::Print(BuildDiagnostics(label)); }

}  // namespace korvalune::device
