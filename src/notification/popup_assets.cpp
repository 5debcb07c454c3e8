/*
 * Turns a built-in picture into a path that can be loaded from disk. The requested name is matched
 * against a fixed list, its embedded bytes are fetched, the cache folder is opened part by part,
 * and the file is written only when what is on disk differs. The check and the write both work
 * relative to the descriptor of the opened folder, so they act on the very folder that was
 * examined. Nothing is remembered between calls; each one compares the file again.
 */
#include "notification/popup_assets.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace korvalune::notification {

// Generated from resources/pop-up/*.png.
std::optional<std::string_view> EmbeddedPopupResource(std::string_view resource_name);

namespace {

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so a descriptor
// is closed once, by its last owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the source object, which closes it when destroyed. In
  // OpenPrivateDir that closes the parent folder at the end of each pass.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

base::Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  return base::Errorf("%s %s: %s", op, path.string(), std::strerror(err));
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Opens (creating 0700) each folder of rel below base, refusing links and folders that are
// not this user's own or that others may write to.
base::Result<Fd> OpenPrivateDir(const std::filesystem::path& base,
                                const std::filesystem::path& rel) {
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected(PathError("open", base, errno));
  std::filesystem::path at = base;
  for (const auto& part : rel) {
    at /= part;
    // EEXIST is accepted because an earlier run may have made the folder. The open and stat below
    // then judge it by the same rules as a new one.
    if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", at, errno));
    }
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return std::unexpected(PathError("open", at, errno));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::unexpected(PathError("stat", at, errno));
    // 022 covers the write bits of group and others: 0755 passes, 0775 is refused. The stat reads
    // the open descriptor, so the result belongs to the folder the next pass descends from.
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      return std::unexpected(
          base::Errorf("open %s: not a private folder of this user", at.string()));
    }
    dir = std::move(next);
  }
  return dir;
}

// True when dir/name is a regular file holding exactly content.
bool HoldsExactly(int dir, const std::string& name, std::string_view content) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has this name; the S_ISREG test then turns it
  // down.
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.ok()) return false;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(content.size())) {
    return false;
  }
  std::string have(content.size(), '\0');
  std::size_t got = 0;
  while (got < have.size()) {
    ssize_t n = ::read(f.get(), have.data() + got, have.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file shrank after its size was read; it counts as different and gets
    // rewritten.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return have == content;
}

// Writes to a temporary name in the same folder and renames it over the target, so a reader finds
// the old file or the complete new one, never a partial one. An empty Error means success.
base::Error WriteReplacing(int dir, const std::filesystem::path& dir_path, const std::string& name,
                           std::string_view content) {
  unsigned char rnd[6];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return base::Error("random bytes unavailable");
  const std::string tmp = "." + name + ".tmp-" + Hex(rnd, sizeof rnd);
  // O_EXCL makes a clash of temporary names an error instead of letting two writers share one
  // file.
  Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!f.ok()) return PathError("open", dir_path / tmp, errno);
  ::fchmod(f.get(), 0644);  // whatever the umask
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(f.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since unlinkat may overwrite errno.
      const int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return PathError("write", dir_path / tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return PathError("rename", dir_path / name, err);
  }
  return {};
}

}  // namespace

std::optional<std::string_view> PopupResource(std::string_view resource_name) {
  return EmbeddedPopupResource(resource_name);
}

// The base folder, which belongs to the user already, and the folders below it that the cache
// creates and checks.
base::Result<std::pair<std::filesystem::path, std::filesystem::path>> CacheBaseAndRest() {
  // An empty or relative value counts as unset and falls through to HOME.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    return std::pair{std::filesystem::path(run), std::filesystem::path("korvalune/assets/pop-up")};
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::unexpected(base::Error("no home folder for the cache"));
  return std::pair{std::filesystem::path(home),
                   std::filesystem::path(".cache/korvalune/assets/pop-up")};
}

base::Result<std::filesystem::path> PopupCacheDir() {
  auto where = CacheBaseAndRest();
  if (!where) return std::unexpected(where.error());
  return where->first / where->second;
}

base::Result<std::string> PopupAssetPath(std::string_view name) {
  if (name != "thinking.png" && name != "connected.png" && name != "disconnected.png") {
    return std::unexpected(base::Errorf("unknown popup asset %q", name));
  }
  std::optional<std::string_view> content = PopupResource("pop-up/" + std::string(name));
  if (!content) return std::unexpected(base::Errorf("unknown popup asset %q", name));

  auto where = CacheBaseAndRest();
  if (!where) return std::unexpected(where.error());
  const auto& [base, rel] = *where;
  base::Result<Fd> dir = OpenPrivateDir(base, rel);
  if (!dir) return std::unexpected(dir.error());

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content->data()), content->size(), digest);
  // The first 6 of the 32 digest bytes give 12 hex digits, as in "thinking.png." plus those
  // digits. Changed picture bytes therefore lead to a new name, and the file under the former name
  // stays in the folder.
  const std::string file = std::string(name) + "." + Hex(digest, 6);
  const std::filesystem::path dir_path = base / rel;
  // The digest in the name says nothing about the bytes on disk, so the whole content is compared.
  if (!HoldsExactly(dir->get(), file, *content)) {
    if (base::Error err = WriteReplacing(dir->get(), dir_path, file, *content)) {
      return std::unexpected(err);
    }
  }
  return (dir_path / file).string();
}

}  // namespace korvalune::notification
