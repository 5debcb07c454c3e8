/*
 * Classifies what lies at a configuration path and moves a file aside under a time-stamped name,
 * so its content survives.
 */
#include "config/backup.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "config/json_precheck.h"

namespace korvalune::config {

base::Result<std::filesystem::path> KeepAside(const std::filesystem::path& file) {
  // The stamp counts whole seconds, so two backups within one second share this stem.
  const std::string stem = file.string() + ".bad." +
                           base::FormatTime(base::RealClock().WallNow(), "20060102-150405", false);
  return base::RenameAside(file, stem, 0600);
}

StoredFile ExamineStoredFile(const std::filesystem::path& path) {
  struct stat st {};
  // lstat sees a link itself, so a dangling link is not taken for an absent file.
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? StoredFile::kAbsent : StoredFile::kUnreadable;
  }
  base::Result<std::string> data = base::ReadFile(path, base::kMaxSettingsFileSize);
  if (!data) return StoredFile::kUnreadable;
  const std::string text = ParsableJSON(*data);
  // Checked before parsing, since blank text is not valid JSON.
  if (base::TrimSpace(text).empty()) return StoredFile::kConfiguration;
  base::Result<base::Json> parsed = base::DecodeJSON(text);
  return parsed && parsed->is_object() ? StoredFile::kConfiguration : StoredFile::kUnreadable;
}

}  // namespace korvalune::config
