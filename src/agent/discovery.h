// Which agents are installed on this computer: command-line agents by their command name on
// the search path and in the usual install locations, the companion through its bridge; and
// the environment for the children of command-line agents, with a node interpreter's
// directories put in front of the search path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"

namespace korvalune::agent {

// Where the install locations are looked for. The defaults are the real ones: the user's home
// and the file system root; tests point both into a temporary folder.
struct InstallRoots {
  std::string home;    // empty: the items under the home are skipped
  std::string system;  // prefix of the absolute system locations ("" for the real root)

  static InstallRoots Current();
};

// The installed agents of the catalog, command-line agents first, then the companion when its
// bridge answers. Never fails; empty when nothing was found.
std::vector<AgentInfo> Discover();

// The path of a command: an executable file of that name on PATH, else the first candidate
// install path that exists; else "executable file not found in $PATH".
base::Result<std::string> FindBinary(std::string_view name, const InstallRoots& roots);
base::Result<std::string> FindBinary(std::string_view name);

// The install paths tried for a command, in order (duplicates kept).
std::vector<std::string> CandidatePaths(std::string_view name, const InstallRoots& roots);

// The directories of a node interpreter to put in front of a child's search path.
std::vector<std::string> ExtraPaths(const InstallRoots& roots);

// env with ExtraPaths in front of its first PATH entry; unchanged without extra directories or
// without a PATH entry.
std::vector<std::string> EnrichPath(std::vector<std::string> env,
                                    const std::vector<std::string>& extra);
// This process's environment, enriched.
std::vector<std::string> EnrichedEnv();

// The enriched environment without the secrets only the companion may see: the control API's
// token and the bridge token. Every other variable (CODEX_HOME, API keys, proxies, certificate
// settings) passes.
std::vector<std::string> CommandLineAgentEnv();
std::vector<std::string> WithoutSecrets(std::vector<std::string> env);

}  // namespace korvalune::agent
