// The process's files in the configuration home: the rotating log and the standard-error
// capture. Both are created 0600 inside a 0700 folder (they hold agent replies and, unless
// redaction is on, recognised speech).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "log/plain.h"

namespace korvalune::cmd {

inline constexpr std::int64_t kLogMaxBytes = 52428800;  // 50 MiB per file
inline constexpr int kLogMaxBackups = 3;

// The live file and its backups "<path>.1" (newest) to "<path>.<max_backups>". The live file is
// opened without blocking or following a link and must be a regular file; a backup slot that
// holds anything else (a link, a FIFO) is cleared at rotation, never touching a link's target.
class RotatingLogWriter final : public log::Output {
 public:
  static base::Result<std::shared_ptr<RotatingLogWriter>> New(std::filesystem::path path,
                                                              std::int64_t max_bytes,
                                                              int max_backups);
  ~RotatingLogWriter() override;

  // Appends one line, rotating first when it would carry the live file past the limit; after
  // a failed rotation the line still goes to the live file, and the next write tries again.
  void Write(std::string_view line) override;
  [[nodiscard]] base::Error WriteBytes(std::string_view bytes);
  [[nodiscard]] base::Error Close();

 private:
  RotatingLogWriter(std::filesystem::path path, std::int64_t max_bytes, int max_backups);
  base::Error OpenLocked() KORVALUNE_REQUIRES(mu_);
  base::Error RotateLocked() KORVALUNE_REQUIRES(mu_);

  base::Mutex mu_;  // every operation; a leaf lock
  const std::filesystem::path path_;
  const std::int64_t max_bytes_;
  const int max_backups_;
  int fd_ KORVALUNE_GUARDED_BY(mu_) = -1;
  std::int64_t size_ KORVALUNE_GUARDED_BY(mu_) = 0;
};

// Cuts the file to its last max_bytes bytes, starting after the first line end inside them
// (unless that is their last byte); written to a temporary file and renamed over it.
[[nodiscard]] base::Error TrimLogFileToTail(const std::filesystem::path& path,
                                            std::int64_t max_bytes);

// Opens korvalune.log in `home` as the logger's output and writes the start banner. On failure
// (no folder, not a regular file) the logger keeps writing to standard error and one line
// there says why.
void SetupLogFile(const std::filesystem::path& home);

// Appends a header to stderr.log in `home` and makes it the process's standard error; when that
// is not a regular file standard error stays as it is and one line there says why. A standard
// error that was a terminal is kept (close-on-exec) for WriteToStartTerminal; anything else is
// let go, so a pipe's reader sees its end as before.
void CaptureGUIStderr(const std::filesystem::path& home);

// Writes text to the terminal that was standard error before the capture, when there was one:
// a start from a terminal that fails says why there as well. Nothing otherwise.
void WriteToStartTerminal(std::string_view text);

}  // namespace korvalune::cmd
