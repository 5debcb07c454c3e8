// The feedback export: every log the user may send to support, gathered into one text file
// with a header and one section per source log, each line passed through the redaction of
// credentials and device identifiers.
//
// Threads: any; synchronous, no state, no lock.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace korvalune::notification {

// Writes the export file and gives its path.
base::Result<std::string> ExportRecentLog();

struct FeedbackExportOptions {
  base::WallTime now;
  bool include_companion_logs = false;  // the edition that bundles the companion
  std::string app_name;                 // the header's application name
};
base::Result<std::string> ExportRecentLogWith(const FeedbackExportOptions& options);

// One line (with or without its line break) with credentials and device identifiers masked.
std::string RedactFeedbackLogLine(std::string_view line);

}  // namespace korvalune::notification
