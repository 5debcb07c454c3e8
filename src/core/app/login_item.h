// Start at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart, ~/.config/autostart by
// default) that runs this program with "start" when the user's desktop session begins. The
// file takes effect at the next login; nothing is started now.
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

// <config home>/autostart/com.tamberly.korvalune.desktop, where the config home is
// $XDG_CONFIG_HOME when it names an absolute folder, else <home>/.config.
std::string AutostartPath();
// The desktop entry that starts exe with "start": the path quoted and escaped as the entry
// format asks, so any path runs as it is.
std::string AutostartEntry(std::string_view exe);

// True when the autostart file exists.
bool IsAutoStartEnabled();
// Writes (mode 0644, replacing any previous file) or removes the autostart file; removing a
// file that is not there succeeds.
base::Error SetAutoStart(bool enabled);

}  // namespace korvalune::core
