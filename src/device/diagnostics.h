// The device diagnostics snapshot written into the log before an export: the moment, the
// running system, and the count of recent device events (none are recorded, so 0).
#pragma once

#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "platform/system_info.h"

namespace korvalune::device {

// Four lines, the last without a line end.
std::string BuildDiagnostics(std::string_view label);
std::string BuildDiagnostics(std::string_view label, base::WallTime now,
                             const platform::SystemInfo& system);
// Writes the snapshot to the process log as one entry.
void DumpDiagnostics(std::string_view label);

}  // namespace korvalune::device
