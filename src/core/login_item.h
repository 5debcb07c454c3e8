// Start at login: a per-user launch-agent property list that runs this program with "start"
// when the user logs in. The file takes effect at the next login; nothing is loaded now.
//
// Threads: any; plain file operations.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hook.h"

namespace korvalune::core {

inline constexpr std::string_view kLaunchAgentLabel = "com.tamberly.korvalune";

// The absolute path of the running executable.
extern base::Hook<base::Result<std::string>()> ExecutablePathHook;

// <home>/Library/LaunchAgents/com.tamberly.korvalune.plist (relative to the working directory
// when no home directory is known).
std::string PlistPath();
// The property list that starts exe with "start"; the path is XML-escaped.
std::string LaunchAgentPlist(std::string_view exe);

// True when the launch-agent file exists.
bool IsAutoStartEnabled();
// Writes (mode 0644, replacing any previous file) or removes the launch-agent file; removing
// a file that is not there succeeds.
base::Error SetAutoStart(bool enabled);

}  // namespace korvalune::core
