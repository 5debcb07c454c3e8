#include "cmd/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// Opens a file to append to without blocking (a FIFO with no reader fails at once, one with a
// reader is refused below) and without following a link; anything but a regular file is
// refused.
base::Result<int> OpenAppendRegular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(Errno("open " + path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::Error err = Errno("stat " + path.string());
    ::close(fd);
    return std::unexpected(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(base::Error("open " + path.string() + ": not a regular file"));
  }
  return fd;
}

// The terminal standard error was before the capture; -1 when it was none. Set once, on the
// main thread before any worker starts.
std::atomic<int> g_start_terminal{-1};

// A backup slot holds a regular file or nothing: a link (never its target), a FIFO, a socket,
// a device or an empty folder there is removed.
void ClearIrregularSlot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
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
    // A rotation that failed still leaves the live file open: the log goes on there.
    if (base::Error err = w->RotateLocked(); err && w->fd_ < 0) return std::unexpected(err);
  }
  return w;
}

base::Error RotatingLogWriter::OpenLocked() {
  base::Result<int> fd = OpenAppendRegular(path_);
  if (!fd) return fd.error();
  struct stat st {};
  ::fstat(*fd, &st);
  fd_ = *fd;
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
  for (int n = 1; n <= max_backups_; ++n) ClearIrregularSlot(Backup(path_, n));
  ::unlink(Backup(path_, max_backups_).c_str());
  for (int n = max_backups_ - 1; n >= 1; --n) {
    ::rename(Backup(path_, n).c_str(), Backup(path_, n + 1).c_str());
  }
  base::Error err;
  if (::access(path_.c_str(), F_OK) == 0 &&
      ::rename(path_.c_str(), Backup(path_, 1).c_str()) != 0) {
    err = Errno("rename " + path_.string());
  }
  for (int n = 1; n <= max_backups_ && !err; ++n) {
    err = TrimLogFileToTail(Backup(path_, n), max_bytes_);
  }
  // The live file is opened again whatever failed, so the log goes on.
  if (base::Error open_err = OpenLocked()) return open_err;
  return err;
}

base::Error RotatingLogWriter::WriteBytes(std::string_view bytes) {
  base::MutexLock lock(mu_);
  if (fd_ < 0) {
    if (base::Error err = OpenLocked()) return err;
  }
  if (max_bytes_ > 0 && size_ > 0 && size_ + static_cast<std::int64_t>(bytes.size()) > max_bytes_) {
    // A failed rotation keeps the line in the live file when that is open again.
    if (base::Error err = RotateLocked(); err && fd_ < 0) return err;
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
  if (!writer) {
    // The logger stays on standard error; this line there says why.
    log::Printf("日志文件不可用，日志写到标准错误: %v", writer.error());
    return;
  }
  log::SetOutput(*writer);
  log::Printf("=== korvalune %s product=%s distribution=%s started ===", product::Version(),
              product::CurrentProduct(), product::CurrentDistribution());
}

void CaptureGUIStderr(const std::filesystem::path& home) {
  if (base::MakeDirs(home, 0700)) return;
  const std::filesystem::path path = home / "stderr.log";
  base::Result<int> opened = OpenAppendRegular(path);
  if (!opened) {
    std::fprintf(stderr, "标准错误捕获文件不可用，标准错误保持不变: %s\n",
                 opened.error().Message().c_str());
    std::fflush(stderr);
    return;
  }
  const int fd = *opened;
  const std::string header = base::Sprintf(
      "\n=== korvalune stderr pid=%d started=%s ===\n", ::getpid(),
      base::FormatTime(std::chrono::system_clock::now(), "2006-01-02T15:04:05Z07:00", false));
  (void)!::write(fd, header.data(), header.size());
  // Kept before the redirect; close-on-exec, so no program this one starts holds the terminal.
  int terminal = -1;
  if (g_start_terminal.load() < 0 && ::isatty(STDERR_FILENO)) {
    terminal = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  }
  // The file stays open for the life of the process, as descriptor 2.
  if (::dup2(fd, STDERR_FILENO) < 0) {
    if (terminal >= 0) ::close(terminal);  // standard error is still the terminal itself
  } else if (terminal >= 0) {
    g_start_terminal.store(terminal);
  }
  ::close(fd);
}

void WriteToStartTerminal(std::string_view text) {
  const int fd = g_start_terminal.load();
  if (fd < 0 || !::isatty(fd)) return;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace korvalune::cmd
