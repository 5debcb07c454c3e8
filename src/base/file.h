// Whole-file reads and crash-safe writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvalune::base {

// Wrapped in the error of a read of a file that does not exist.
const Error& ErrNotExist();

// The largest settings file read whole; a real one is a few kilobytes.
inline constexpr std::size_t kMaxSettingsFileSize = std::size_t{4} << 20;

// Reads a regular file whole, following links. Anything else (a FIFO, a device, a folder) and
// a file larger than max_size are refused with an error; opening never blocks.
Result<std::string> ReadFile(const std::filesystem::path& path,
                             std::size_t max_size = kMaxSettingsFileSize);

// The file path names once the symbolic links at its end are followed (it need not exist);
// path itself when it is no link. An error for a loop of links.
Result<std::filesystem::path> ResolveLinks(const std::filesystem::path& path);

// Writes data to a temporary file beside the file path names (through links, so a linked file
// stays linked), sets its mode, syncs it and renames it over that file, then syncs the folder:
// a crash leaves either the old file or the new one, and at worst a stale temporary file.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Removes the temporary files that WriteFileAtomic(path) left behind when the process died
// mid-write. Files younger than min_age are spared: another process may be writing them.
void RemoveStaleTemporaryFiles(const std::filesystem::path& path,
                               std::chrono::seconds min_age = std::chrono::minutes(1));

// Renames from to the first free name of stem, stem.1, stem.2, ..., never replacing anything
// that exists there, and gives it mode (a link is renamed itself and its target left alone).
// The new name.
Result<std::filesystem::path> RenameAside(const std::filesystem::path& from,
                                          const std::filesystem::path& stem, mode_t mode);

// Creates a folder and its parents; the last one gets mode (existing folders keep theirs).
Error MakeDirs(const std::filesystem::path& path, mode_t mode);

}  // namespace korvalune::base
