/*
 * Reopens the application bundle after this process and its companion have ended, by leaving a
 * shell script behind to do it. ScheduleCompanionRelaunch picks a target path, from the settings'
 * candidates or from the running executable, turns it into a script with RelaunchScript and starts
 * that under /bin/sh. The settings are a record of functions, so the path and the process ids are
 * read when a relaunch is asked for. A failure on the way comes back as an error, and then no
 * script is running.
 */
#include "cmd/relaunch.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "agent/companion_launcher.h"
#include "base/blocking_pool.h"
#include "base/format.h"
#include "base/process.h"
#include "base/text.h"

namespace korvalune::cmd {

namespace {

constexpr std::string_view kNoBundle = "未找到可重启的 Mavlin.app";

// The kernel keeps /proc/self/exe as a link to the running binary, so neither argv[0] nor the
// working folder matters.
base::Result<std::string> CurrentExecutable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(base::Error(ec.message()));
  return p.string();
}

RelaunchSettings DefaultSettings() {
  RelaunchSettings s;
  s.executable_path = CurrentExecutable;
  s.self_pid = [] { return ::getpid(); };
  s.companion_pid = agent::ManagedMavlinPIDSnapshot;
  return s;
}

// symlink_status does not follow links, so a dangling link counts as existing, while a path that
// cannot be examined counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// A code point the shell cannot be given literally inside double quotes.
bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

// The path's elements without empty, "." and resolved ".." elements, and whether it is rooted.
std::vector<std::string_view> CleanElements(std::string_view path) {
  std::vector<std::string_view> out;
  const bool rooted = path.starts_with('/');
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view e = path.substr(pos, end - pos);
    // One past the separator; after the last element this is size + 1, which ends the loop.
    pos = end + 1;
    if (e.empty() || e == ".") continue;
    // A ".." takes back the element before it; with none left it is dropped under a root and kept
    // in a relative path: "/a/../../b" gives b, while "a/../../b" gives .. and b.
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

base::Hook<RelaunchSettings()>& RelaunchSettingsHook() {
  static auto* hook = new base::Hook<RelaunchSettings()>(DefaultSettings);
  return *hook;
}

base::Result<std::string> RelaunchScript(pid_t self, pid_t companion, std::string_view target,
                                         std::string_view opener) {
  for (std::size_t i = 0; i < target.size();) {
    const base::DecodedRune d = base::DecodeRune(target, i);
    // An error rune of size 1 is a stray byte; a properly encoded U+FFFD takes three bytes and
    // passes.
    if ((d.rune == base::kRuneError && d.size == 1) || IsControl(d.rune)) {
      return std::unexpected(
          base::Errorf("重启目标路径含有控制字符或无效 UTF-8: %s", base::Quote(target)));
    }
    i += d.size;
  }
  // Inside double quotes the shell gives these four a meaning; every other character of the
  // path stands for itself and is written as it is.
  std::string quoted = "\"";
  for (const char c : target) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  quoted += '"';

  std::vector<std::string> commands;
  const auto wait_for = [&](pid_t pid) {
    commands.push_back(base::Sprintf("while kill -0 %d 2>/dev/null; do sleep 0.2; done", pid));
  };
  // With self 100 and companion 200 the script loops on 100, then on 200, and then runs the
  // opener. An id of 0 must add no loop: kill -0 0 addresses the script's own process group, so it
  // would keep succeeding and the opener would never run.
  if (self > 0) wait_for(self);
  if (companion > 0 && companion != self) wait_for(companion);
  commands.push_back(std::string(opener) + " " + quoted);
  std::string script;
  for (const std::string& c : commands) {
    if (!script.empty()) script += "; ";
    script += c;
  }
  return script;
}

std::string AppBundleRootFromExecutable(std::string_view exe) {
  std::vector<std::string_view> e = CleanElements(exe);
  // <bundle>.app / Contents / MacOS / <name>
  if (e.size() < 4) return "";
  const std::size_t n = e.size();
  if (e[n - 2] != "MacOS" || e[n - 3] != "Contents") return "";
  const std::string_view bundle = e[n - 4];
  if (!bundle.ends_with(".app")) return "";
  std::string out = exe.starts_with('/') ? "/" : "";
  // Joins the elements up to and including the bundle: for
  // "/Applications/Mavlin.app/Contents/MacOS/x" n is 5, so i takes 0 and 1 and the result is
  // "/Applications/Mavlin.app".
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (i > 0) out += '/';
    out += e[i];
  }
  return out;
}

base::Error ScheduleCompanionRelaunch(const RelaunchSettings& settings) {
  std::string target;
  for (const std::string& candidate : settings.candidates) {
    if (Exists(candidate)) {
      target = candidate;
      break;
    }
  }
  if (target.empty()) {
    base::Result<std::string> exe = settings.executable_path
                                        ? settings.executable_path()
                                        : base::Result<std::string>(CurrentExecutable());
    if (!exe) return base::Errorf("定位当前 Mavlin 失败: %w", exe.error());
    target = AppBundleRootFromExecutable(*exe);
    if (target.empty()) return base::Error(std::string(kNoBundle));
  }
  const pid_t self = settings.self_pid ? settings.self_pid() : ::getpid();
  // 0 makes RelaunchScript leave out the companion's loop.
  const pid_t companion = settings.companion_pid ? settings.companion_pid() : 0;
  base::Result<std::string> script = RelaunchScript(self, companion, target, settings.opener);
  if (!script) return script.error();

  base::ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", std::move(*script)};
  opts.new_process_group = true;  // a terminal's interrupt for this process leaves it alone
  base::Result<std::unique_ptr<base::Process>> child = base::Process::Start(std::move(opts));
  if (!child) return child.error();
  // Reaped in the background while this process lives; after it ends, the script goes on.
  base::DetachedPool().Post(
      [proc = std::shared_ptr<base::Process>(std::move(*child))] {
        proc->Wait(base::Context::Background()).IgnoreError();  // only the reaping matters
      },
      "relaunch");
  return {};
}

base::Error ScheduleCompanionRelaunch() {
  return ScheduleCompanionRelaunch(RelaunchSettingsHook()());
}

}  // namespace korvalune::cmd
