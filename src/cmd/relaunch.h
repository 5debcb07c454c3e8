// The companion's relaunch: a detached shell script that waits until this process and the
// companion workspace process it launched have ended, then opens the application bundle again.
//
// The target is the first existing application candidate, else the bundle that holds the
// running executable. Where neither exists (this platform ships no bundle) the relaunch is
// refused with "未找到可重启的 Mavlin.app".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hook.h"

namespace korvalune::cmd {

struct RelaunchSettings {
  // The program the script opens the bundle with, by absolute path.
  std::string opener = "/usr/bin/open";
  // Bundles tried first, in order; the first that exists (any kind of entry) is the target.
  std::vector<std::string> candidates = {"/Applications/Mavlin.app"};
  // The running executable's path.
  std::function<base::Result<std::string>()> executable_path;
  // The ids the script waits for; 0 for none.
  std::function<pid_t()> self_pid;
  std::function<pid_t()> companion_pid;
};

// The settings the control API's relaunch uses; tests point them into a temporary folder.
base::Hook<RelaunchSettings()>& RelaunchSettingsHook();

// Chooses the target and starts the script detached (its own process group, standard streams
// on the null device, reaped in the background while this process lives).
[[nodiscard]] base::Error ScheduleCompanionRelaunch(const RelaunchSettings& settings);
[[nodiscard]] base::Error ScheduleCompanionRelaunch();

// The script: a wait loop per process id (self when > 0; the companion when > 0 and not self),
// then the opener with the quoted target, joined with "; ". The target is written in double
// quotes with '\', '"', '$' and '`' escaped, so the shell takes it literally; a target holding
// control characters or invalid UTF-8 is refused.
base::Result<std::string> RelaunchScript(pid_t self, pid_t companion, std::string_view target,
                                         std::string_view opener = "/usr/bin/open");

// The bundle of an executable at <bundle>.app/Contents/MacOS/<name> (exact letter case, after
// the path is cleaned of repeated separators and "." elements); empty otherwise.
std::string AppBundleRootFromExecutable(std::string_view exe);

}  // namespace korvalune::cmd
