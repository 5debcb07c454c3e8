#include "cmd/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "product/identity.h"

namespace korvalune::cmd {

namespace {

base::Error Errno(std::string what) {
  return base::Error(base::Sprintf("%s: %s", what, std::strerror(errno)));
}

std::string Backup(const std::filesystem::path& path, int n) {
  return base::Sprintf("%s.%d", path.string(), n);
}

}  // namespace

RotatingLogWriter::RotatingLogWriter(std::filesystem::path path, std::int64_t max_bytes,
                                     int max_backups)
    : path_(std::move(path)), max_bytes_(max_bytes), max_backups_(max_backups) {}

RotatingLogWriter::~RotatingLogWriter() { Close().IgnoreError(); }

base::Result<std::shared_ptr<RotatingLogWriter>> RotatingLogWriter::New(std::filesystem::path path,
                                                                        std::int64_t max_bytes,
                                                                        int max_backups) {
  std::shared_ptr<RotatingLogWriter> w(
      new RotatingLogWriter(std::move(path), max_bytes, max_backups));
  base::MutexLock lock(w->mu_);
  if (base::Error err = w->OpenLocked()) return std::unexpected(err);
  if (w->max_bytes_ > 0 && w->size_ >= w->max_bytes_) {
    if (base::Error err = w->RotateLocked()) return std::unexpected(err);
  }
  return w;
}

base::Error RotatingLogWriter::OpenLocked() {
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("open " + path_.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::Error err = Errno("stat " + path_.string());
    ::close(fd);
    return err;
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Error RotatingLogWriter::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (max_backups_ <= 0) {
    ::unlink(path_.c_str());
    return OpenLocked();
  }
  ::unlink(Backup(path_, max_backups_).c_str());
  for (int n = max_backups_ - 1; n >= 1; --n) {
    ::rename(Backup(path_, n).c_str(), Backup(path_, n + 1).c_str());
  }
  if (::access(path_.c_str(), F_OK) == 0 &&
      ::rename(path_.c_str(), Backup(path_, 1).c_str()) != 0) {
    return Errno("rename " + path_.string());
  }
  for (int n = 1; n <= max_backups_; ++n) {
    if (base::Error err = TrimLogFileToTail(Backup(path_, n), max_bytes_)) return err;
  }
  return OpenLocked();
}

base::Error RotatingLogWriter::WriteBytes(std::string_view bytes) {
  base::MutexLock lock(mu_);
  if (fd_ < 0) {
    if (base::Error err = OpenLocked()) return err;
  }
  if (max_bytes_ > 0 && size_ > 0 && size_ + static_cast<std::int64_t>(bytes.size()) > max_bytes_) {
    if (base::Error err = RotateLocked()) return err;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write " + path_.string());
    }
    size_ += n;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void RotatingLogWriter::Write(std::string_view line) { WriteBytes(line).IgnoreError(); }

base::Error RotatingLogWriter::Close() {
  base::MutexLock lock(mu_);
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? base::Error() : Errno("close " + path_.string());
}

base::Error TrimLogFileToTail(const std::filesystem::path& path, std::int64_t max_bytes) {
  if (max_bytes <= 0) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? base::Error() : Errno("open " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error("trim " + path.string() + ": not a regular file");
  }
  if (st.st_size <= max_bytes) {
    ::close(fd);
    return {};
  }
  std::string tail(static_cast<std::size_t>(max_bytes), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got,
                              st.st_size - max_bytes + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = Errno("read " + path.string());
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  if (::close(fd) != 0) return Errno("close " + path.string());
  const std::size_t nl = tail.find('\n');
  if (nl != std::string::npos && nl + 1 < tail.size()) tail.erase(0, nl + 1);
  return base::WriteFileAtomic(path, tail, 0600);
}

void SetupLogFile(const std::filesystem::path& home) {
  base::MakeDirs(home, 0700).IgnoreError();
  auto writer = RotatingLogWriter::New(home / "korvalune.log", kLogMaxBytes, kLogMaxBackups);
  if (!writer) return;
  log::SetOutput(*writer);
  log::Printf("=== korvalune %s product=%s distribution=%s started ===", product::Version(),
              product::CurrentProduct(), product::CurrentDistribution());
}

void CaptureGUIStderr(const std::filesystem::path& home) {
  if (base::MakeDirs(home, 0700)) return;
  const std::filesystem::path path = home / "stderr.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string header = base::Sprintf(
      "\n=== korvalune stderr pid=%d started=%s ===\n", ::getpid(),
      base::FormatTime(std::chrono::system_clock::now(), "2006-01-02T15:04:05Z07:00", false));
  (void)!::write(fd, header.data(), header.size());
  // The file stays open for the life of the process, as descriptor 2.
  (void)::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace korvalune::cmd
