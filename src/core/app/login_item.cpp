/*
 * Turns start at login on and off by writing or deleting one desktop entry, and reads that entry
 * back to tell whether it is in force. The same path function serves the write, the removal and
 * the check, so they agree on the file as long as the environment does not change. The Exec line
 * is built in two escaping passes whose order matters.
 */
#include "core/app/login_item.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "config/paths.h"
#include "product/identity.h"

namespace korvalune::core {

namespace fs = std::filesystem;

base::Hook<base::Result<std::string>()> ExecutablePathHook([]() -> base::Result<std::string> {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(base::Error("readlink /proc/self/exe: " + ec.message()));
  return exe.string();
});

namespace {

fs::path AutostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute value is accepted; an unset, empty or relative one falls through to the home
  // folder.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "autostart";
  fs::path home = config::UserHomeHook().value_or(fs::path());
  return home / ".config" / "autostart";
}

// One argument of an Exec line: quoted when it holds a reserved character, with the quoting's
// own escapes, then the escapes of a string value.
std::string ExecArgument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // '%' is not in the reserved set, so a path such as /opt/a%b stays unquoted here but still gets
  // its percent sign doubled below.
  if (arg.find_first_of(kReserved) == std::string_view::npos) {
    out = arg;
  } else {
    out = "\"";
    for (char c : arg) {
      // First pass, the quoting: /opt/a $b becomes "/opt/a \$b" with the quotes included.
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // The second pass must run on the finished quoted text, because it doubles the backslashes the
  // first pass added: "/opt/a \$b" becomes "/opt/a \\$b". A reader undoes the two layers in the
  // opposite order.
  std::string value;
  for (char c : out) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      case '%':
        value += "%%";  // not a field code
        break;
      default:
        value += c;
    }
  }
  return value;
}

}  // namespace

std::string AutostartPath() {
  return (AutostartDir() / (std::string(kLaunchAgentLabel) + ".desktop")).string();
}

std::string AutostartEntry(std::string_view exe) {
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + product::AppName() + "\n";
  // Only exe is quoted; " start" is added after it and so stays a separate argument.
  out += "Exec=" + ExecArgument(exe) + " start\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

bool IsAutoStartEnabled() {
  struct stat st {};
  if (::stat(AutostartPath().c_str(), &st) != 0) return false;
  // An entry marked Hidden=true in its [Desktop Entry] group counts as removed (the user's
  // desktop turned it off that way).
  auto text = base::ReadFile(AutostartPath(), 64 * 1024);
  // If the file exists but gives no text, its existence alone decides.
  if (!text) return true;
  // Keys count only inside the [Desktop Entry] group, so a Hidden line before any header or under
  // another group is ignored.
  bool in_entry = false;
  std::size_t at = 0;
  while (at <= text->size()) {
    std::size_t end = text->find('\n', at);
    // A last line without a newline ends at the text's end; at then becomes size + 1, which stops
    // the loop.
    if (end == std::string::npos) end = text->size();
    std::string_view line = base::TrimSpace(std::string_view(*text).substr(at, end - at));
    at = end + 1;
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !line.starts_with("Hidden")) continue;
    // After the six letters of Hidden only blanks may precede '=', so "Hidden = true" matches and
    // "HiddenX=true" does not.
    std::string_view rest = base::TrimSpace(line.substr(6));
    if (rest.starts_with('=') && base::TrimSpace(rest.substr(1)) == "true") return false;
  }
  return true;
}

base::Error SetAutoStart(bool enabled) {
  const std::string path = AutostartPath();
  if (!enabled) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Errorf("删除 plist 失败: %w", base::Error(path + ": " + ec.message()));
    }
    return {};
  }
  // The executable is resolved before anything is created, so a failure here leaves the disk as it
  // was.
  auto exe = ExecutablePathHook();
  if (!exe) return base::Errorf("获取可执行路径失败: %w", exe.error());
  if (base::Error err = base::MakeDirs(AutostartDir(), 0755)) {
    return base::Errorf("创建 LaunchAgents 目录失败: %w", err);
  }
  if (base::Error err = base::WriteFileAtomic(path, AutostartEntry(*exe), 0644)) {
    return base::Errorf("写入 plist 失败: %w", err);
  }
  return {};
}

}  // namespace korvalune::core
