// The feedback export: every log the user may send to support, gathered into one text file
// with a header and one section per source log, each line passed through the redaction of
// credentials and device identifiers.
//
// Threads: any; synchronous, no state, no lock.
#pragma once

#include <cstddef>
#include <filesystem>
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

// How many exports the exports' own folder keeps.
inline constexpr std::size_t kKeptFeedbackExports = 20;
// Keeps the newest `keep` regular files named "Korvalune-feedback-*.log" in dir and removes the
// older ones; nothing else there is touched.
void PruneFeedbackExports(const std::filesystem::path& dir,
                          std::size_t keep = kKeptFeedbackExports);

// One line (with or without its line break) with credentials and device identifiers masked.
std::string RedactFeedbackLogLine(std::string_view line);

}  // namespace korvalune::notification
