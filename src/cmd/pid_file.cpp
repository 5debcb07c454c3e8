/*
 * Guards against a second running instance with a PID file that is both locked and readable.
 * PidFile::Write takes an exclusive flock and records the process id; the lock lasts as long as
 * the descriptor the object holds. CheckSingleInstance probes that lock first, then falls back to
 * the recorded id and the process's names under the proc root, unlinking entries it judges stale.
 * It has to run before Write: flock conflicts between separate opens even within one process, so a
 * later check would find this process's own lock.
 */
#include "cmd/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "log/plain.h"

namespace korvalune::cmd {

namespace {

constexpr std::size_t kPidFileMax = 64;

// Accepts digits only, so a sign or inner space gives nothing. The 18-digit cap keeps v below
// 10^18, which cannot overflow 64 bits before the range test.
std::optional<pid_t> ParsePid(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool LockHeldElsewhere(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // A shared request conflicts only with an exclusive lock, so two probes at once do not mistake
  // each other for an owner. Closing the descriptor drops the probe's lock.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::string LastElementLower(std::string_view name) {
  // cmdline separates its arguments with NUL, so this keeps the program path: "/opt/Korvalune\0-x"
  // ends up as "korvalune".
  name = name.substr(0, name.find('\0'));
  std::string t = Trim(name);
  const auto slash = t.rfind('/');
  if (slash != std::string::npos) t.erase(0, slash + 1);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

base::Hook<std::filesystem::path()>& ProcRootHook() {
  static base::Hook<std::filesystem::path()> hook([] { return std::filesystem::path("/proc"); });
  return hook;
}

base::Result<std::shared_ptr<PidFile>> PidFile::Write(std::filesystem::path path) {
  if (base::Error err = base::MakeDirs(path.parent_path(), 0700)) return std::unexpected(err);
  // Never blocks on a FIFO and never follows a link; only a regular file is taken.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return std::unexpected(
        base::Error(base::Sprintf("open %s: %s", path.string(), std::strerror(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(base::Error(base::Sprintf("open %s: not a regular file", path.string())));
  }
  // Locked before the truncation below, so a losing process leaves the owner's id intact.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(
        base::Error(base::Sprintf("lock %s: %s", path.string(), std::strerror(e))));
  }
  const std::string text = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(
        base::Error(base::Sprintf("write %s: %s", path.string(), std::strerror(e))));
  }
  return std::shared_ptr<PidFile>(new PidFile(std::move(path), fd));
}

PidFile::~PidFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Unlinks only while the file still records this process's id. The descriptor, and with it the
// lock, stays until destruction.
void PidFile::Remove() {
  auto text = base::ReadFile(path_, kPidFileMax);
  if (text && ParsePid(Trim(*text)) == ::getpid()) ::unlink(path_.c_str());
}

bool IsProcessAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool IsKorvaluneProcess(pid_t pid) {
  const std::filesystem::path dir = ProcRootHook()() / std::to_string(pid);
  std::string names[2];
  bool any = false;
  int i = 0;
  for (const char* file : {"comm", "cmdline"}) {
    if (auto text = base::ReadFile(dir / file, 4096)) {
      names[i] = LastElementLower(*text);
      any = true;
    }
    ++i;
  }
  // One readable name is enough to decide; with neither, the process counts as ours and
  // CheckSingleInstance refuses the start.
  if (!any) {
    log::Printf("校验 PID 进程身份失败，保守视为仍在运行: pid=%d err=%v", pid,
                base::Error("cannot read " + dir.string()));
    return true;
  }
  for (const std::string& name : names) {
    if (name == "korvalune" || name == "korvalune-m") return true;
  }
  return false;
}

// True means the caller may start.
bool CheckSingleInstance(const std::filesystem::path& path) {
  if (LockHeldElsewhere(path)) return false;
  auto text = base::ReadFile(path, kPidFileMax);
  if (!text) return true;
  const std::string trimmed = Trim(*text);
  const auto pid = ParsePid(trimmed);
  if (!pid) {
    log::Printf("PID 文件无效，清理: %q", trimmed);
    ::unlink(path.c_str());
    return true;
  }
  // A recorded id equal to our own is a stale file from an earlier life of this id.
  if (*pid == ::getpid() || !IsProcessAlive(*pid)) {
    ::unlink(path.c_str());
    return true;
  }
  // The id may have been reused by an unrelated program, so being alive is not proof enough.
  if (IsKorvaluneProcess(*pid)) return false;
  log::Printf("PID 文件指向非 Korvalune 进程，清理: pid=%d", *pid);
  ::unlink(path.c_str());
  return true;
}

}  // namespace korvalune::cmd
