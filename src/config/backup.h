// What becomes of a configuration file that cannot be read as one: it is kept beside itself
// before the defaults take its place.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace korvalune::config {

// Renames the file to "<file>.bad.<local time>", with ".<n>" added when that name is taken, so
// that no earlier backup is ever replaced; the kept file gets mode 0600. A link is renamed
// itself: its target, wherever it is, stays as it is. The new path, or why the file could not
// be kept.
base::Result<std::filesystem::path> KeepAside(const std::filesystem::path& file);

// What a save finds where the configuration goes.
enum class StoredFile {
  kAbsent,         // nothing, not even a link
  kConfiguration,  // reads as one (through links): a JSON object, or only white space
  kUnreadable,     // anything else: too large, unreadable, not a regular file, a link to
                   // nothing or to something that is no configuration
};
StoredFile ExamineStoredFile(const std::filesystem::path& path);

}  // namespace korvalune::config
