/*
 * Finds the home directory through UserHomeHook and appends fixed names to it; only
 * EnsureConfigHome touches the disk. ConfigFilePath and EnsureConfigHome both build on ConfigHome,
 * so replacing the hook moves all three, and an unknown home passes up as an empty optional until
 * EnsureConfigHome makes it an error.
 */
#include "config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/file.h"

namespace korvalune::config {
namespace {

constexpr const char* kHomeDirName = ".korvalune";
constexpr const char* kConfigFileName = "config.json";

std::optional<std::filesystem::path> AbsoluteOrNone(const char* dir) {
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::filesystem::path p(dir);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> SystemUserHome() {
  if (auto home = AbsoluteOrNone(std::getenv("HOME"))) return home;
  // sysconf gives -1 when there is no fixed limit; the buffer is then 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is a return of 0 with `found` null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return AbsoluteOrNone(found->pw_dir);
}

}  // namespace

base::Hook<std::optional<std::filesystem::path>()> UserHomeHook(SystemUserHome);

std::optional<std::filesystem::path> ConfigHome() {
  std::optional<std::filesystem::path> home = UserHomeHook();
  // Checked again because a replaced hook may return a relative path.
  if (!home || !home->is_absolute()) return std::nullopt;
  return *home / kHomeDirName;
}

std::optional<std::filesystem::path> ConfigFilePath() {
  std::optional<std::filesystem::path> dir = ConfigHome();
  if (!dir) return std::nullopt;
  return *dir / kConfigFileName;
}

base::Result<std::filesystem::path> EnsureConfigHome() {
  std::optional<std::filesystem::path> dir = ConfigHome();
  if (!dir) return std::unexpected(base::Error("user home directory is not known"));
  if (base::Error e = base::MakeDirs(*dir, 0700)) return std::unexpected(e);
  return *dir;
}

}  // namespace korvalune::config
