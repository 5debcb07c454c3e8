// The companion workspace application carried inside this program's bundle: found next to this
// executable, started when its bridge does not answer, waited for, shown when it runs, and
// stopped at quit. Every companion this process starts is tracked until it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/bridge.h"
#include "base/error.h"
#include "base/format.h"

namespace korvalune::agent {

// The control API the companion reaches this program through; put into the companion's
// environment only (never into this process's own, where every child would inherit it).
void SetCompanionControlAPI(std::string addr, std::string token);

std::vector<std::string> BundledMavlinExecutableCandidatesFrom(std::string_view exe);
base::Result<std::string> BundledMavlinExecutableFrom(std::string_view exe);
base::Result<std::string> BundledMavlinExecutable();

// env with MAVLIN_KORVALUNE_MANAGED and MAVLIN_KORVALUNE_RUNTIME_DISABLED forced to "1" and the
// control API's address and token (KORVALUNE_RUNTIME_ADDR, KORVALUNE_RUNTIME_TOKEN) when given.
std::vector<std::string> MavlinManagedEnv(std::vector<std::string> env, std::string_view addr,
                                          std::string_view token);

// The bridge, starting the bundled companion when it does not answer (or waiting for the one
// this process started before, while it runs).
base::Result<MavlinEndpoint> EnsureBundledMavlinBridge(base::Duration timeout);
// Shows the running companion's window, or starts the workspace.
base::Error OpenBundledMavlinWorkspace();
base::Result<MavlinEndpoint> WaitForMavlinEndpoint(base::Duration timeout);

bool StopBundledMavlinWorkspace();
bool StopBundledMavlinWorkspaceAndWait(base::Duration timeout);
pid_t ManagedMavlinPIDSnapshot();
// Kills every companion this process started and waits for them (at quit).
void StopAllBundledMavlinCompanions();

}  // namespace korvalune::agent
