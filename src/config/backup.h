// What becomes of a configuration file that cannot be read as one: it is kept beside itself
// before the defaults take its place.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace korvalune::config {

// Renames the file (where a link points, so that the link stays) to "<file>.bad.<local time>",
// with ".<n>" added when that name is taken, so that no earlier backup is ever replaced; the
// kept file gets mode 0600. The new path, or why the file could not be kept.
base::Result<std::filesystem::path> KeepAside(const std::filesystem::path& file);

}  // namespace korvalune::config
