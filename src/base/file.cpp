/*
 * Reads and replaces whole files on Linux and turns errno values into errors through SysError.
 * Writing and clean-up both follow links with ResolveLinks and build names with TemporaryPrefix,
 * so the clean-up finds what an interrupted write left beside the real file. A write runs in a
 * fixed order: temporary file, mode, data, sync, rename, folder sync; until the rename the old
 * file is untouched.
 */
#include "base/file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/format.h"

namespace korvalune::base {
namespace {

// The caller reads errno into err at the call, so the formatting here cannot disturb it. ENOENT
// alone gets ErrNotExist() as a cause, which lets Is() tell a missing file from other failures.
Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string message = Sprintf("%s %s: %s", op, path.string(), std::strerror(err));
  if (err == ENOENT) return Error::Wrap(std::move(message), {ErrNotExist()});
  return Error(std::move(message));
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The names mkostemp makes from "XXXXXX".
bool IsTemporarySuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// For /etc/app.conf this gives .app.conf.tmp-, and a temporary file is then named like
// .app.conf.tmp-a1B2c3.
std::string TemporaryPrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

// A bare name such as app.conf has an empty parent, which open() would not accept as a folder.
std::filesystem::path FolderOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

const Error& ErrNotExist() {
  static const Error e("file does not exist");
  return e;
}

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_size) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  FdCloser closer(fd);
  struct stat st {};
  // Asking the open descriptor, not the path, makes the checks apply to the very file that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error(Sprintf("read %s: not a regular file", path.string())));
  }
  auto too_large = [&] {
    return std::unexpected(
        Error(Sprintf("read %s: file is larger than %d bytes", path.string(), max_size)));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) return too_large();
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_size - data.size()) return too_large();
    // The check before this keeps data.size() at or below max_size, so its subtraction never
    // wraps: with max_size 10 and 8 bytes held, a read of 3 is refused.
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::filesystem::path> ResolveLinks(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  // The kernel's own limit for a path's links.
  for (int hops = 0; hops <= 40; ++hops) {
    std::array<char, PATH_MAX> buf;
    const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) return current;  // no link, or nothing there
      return std::unexpected(SysError("readlink", current, errno));
    }
    // readlink() cuts a long target without an error, so a full buffer may hold only part of it.
    if (static_cast<std::size_t>(n) == buf.size()) {
      return std::unexpected(SysError("readlink", current, ENAMETOOLONG));
    }
    std::filesystem::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    // A relative target counts from the link's own folder: /etc/app.conf pointing to ../data/a
    // becomes /etc/../data/a.
    current = target.is_absolute() ? target : FolderOf(current) / target;
  }
  // Reached after 41 calls that each found a link. A chain of 40 still resolves, because the last
  // call then finds something that is no link.
  return std::unexpected(SysError("resolve", path, ELOOP));
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  Result<std::filesystem::path> resolved = ResolveLinks(path);
  if (!resolved) return resolved.error();
  const std::filesystem::path& target = *resolved;
  // A FIFO, device or folder in the file's place is never ours to replace.
  if (struct stat st{}; ::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error(Sprintf("write %s: not a regular file", path.string()));
  }
  const std::filesystem::path dir = FolderOf(target);
  // The temporary file must lie in the target's folder, as rename() works only within one file
  // system.
  std::string tmpl = (dir / (TemporaryPrefix(target) + "XXXXXX")).string();
  // mkostemp() writes the chosen name into tmpl, which the later unlink and rename calls use.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file for", path, errno);
  // err arrives as a value because close() and unlink() may overwrite errno.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return SysError(op, path, err);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // Without this sync before the rename, a crash could leave the new name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // fail() is not used from here on: the descriptor is gone even when close() reports an error,
  // and closing it again could hit a reused number.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return SysError("close", path, err);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return SysError("rename", path, err);
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void RemoveStaleTemporaryFiles(const std::filesystem::path& path, std::chrono::seconds min_age) {
  Result<std::filesystem::path> target = ResolveLinks(path);
  if (!target) return;
  const std::filesystem::path dir = FolderOf(*target);
  const std::string prefix = TemporaryPrefix(*target);
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(min_age.count());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) ||
        !IsTemporarySuffix(std::string_view(name).substr(prefix.size())))
      continue;
    struct stat st {};
    // Only plain files of ours: never a link or a folder that happens to match the name.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime > cutoff) continue;
    ::unlink(it->path().c_str());
  }
}

Result<std::filesystem::path> RenameAside(const std::filesystem::path& from,
                                          const std::filesystem::path& stem, mode_t mode) {
  for (int n = 0; n < 1000; ++n) {
    const std::filesystem::path to =
        n == 0 ? stem : std::filesystem::path(Sprintf("%s.%d", stem.string(), n));
    int err = 0;
    // The kernel checks and renames in one step, so a file that appears at the new name meanwhile
    // is not overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      err = errno;
      if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace rename: a new hard link fails just the same
        // on an existing name.
        err = ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        if (err == 0) ::unlink(from.c_str());
      }
    }
    if (err == EEXIST) continue;
    if (err != 0) return std::unexpected(SysError("rename", from, err));
    // A rename keeps the old mode; what is kept aside may hold secrets. A link renamed aside
    // keeps its target as it is.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) ::chmod(to.c_str(), mode);
    return to;
  }
  return std::unexpected(SysError("rename", from, EEXIST));
}

Error MakeDirs(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  // A root folder is its own parent, so the comparison stops the recursion there.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (Error e = MakeDirs(path.parent_path(), 0755)) return e;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int err = errno;
  // Something is there already: fine when it is a folder (made meanwhile, or a link to one).
  if (err == EEXIST) {
    if (std::filesystem::is_directory(path, ec)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  return SysError("mkdir", path, err);
}

}  // namespace korvalune::base
