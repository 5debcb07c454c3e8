// Where the configuration lives: the configuration home ~/.korvalune (also the home of the
// logs, the pid file and the agent session files) and its config.json.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/hook.h"

namespace korvalune::config {

// The user's home directory: $HOME when it is an absolute path, else the password
// database's entry for this user; empty when neither is known. Tests replace it.
extern base::Hook<std::optional<std::filesystem::path>()> UserHomeHook;

// The configuration home, <home>/.korvalune; empty when no home directory is known (never a
// path relative to the working directory).
std::optional<std::filesystem::path> ConfigHome();

// <configuration home>/config.json; empty when no home directory is known.
std::optional<std::filesystem::path> ConfigFilePath();

// Creates the configuration home (mode 0700) when it is missing and returns it.
base::Result<std::filesystem::path> EnsureConfigHome();

}  // namespace korvalune::config
