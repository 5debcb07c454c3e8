// The developer command run: the hardware mode (the runtime without the status-bar menu until
// SIGINT or SIGTERM) and the command-line mode (a chosen agent driven by lines on standard
// input that stand in for the mouse's actions).
#pragma once

#include <string>

#include "base/error.h"

namespace korvalune::cmd {

class SignalWatcher;

// Builds and starts the App, serves until SIGINT or SIGTERM and ends the process (status 0).
// It writes no pid file and never removes the one of a resident instance.
[[nodiscard]] base::Error RunHardwareMode(SignalWatcher& signals);
// The command loop over standard input; agent_name picks the agent ("" asks).
[[nodiscard]] base::Error RunCLIMode(const std::string& agent_name);

}  // namespace korvalune::cmd
