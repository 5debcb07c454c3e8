// Whole-file reads and crash-safe writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvalune::base {

// Wrapped in the error of a read of a file that does not exist.
const Error& ErrNotExist();

Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes data to a temporary file beside path, sets its mode, syncs it and renames it over
// path, then syncs the folder: a crash leaves either the old file or the new one.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates a folder and its parents; the last one gets mode (existing folders keep theirs).
Error MakeDirs(const std::filesystem::path& path, mode_t mode);

}  // namespace korvalune::base
