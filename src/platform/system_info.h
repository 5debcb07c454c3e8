// The running system's name and processor architecture, as the kernel reports them
// (lower-case system name, e.g. "linux"; machine, e.g. "x86_64").
#pragma once

#include <string>

namespace korvalune::platform {

struct SystemInfo {
  std::string os;
  std::string arch;
};

// Read once per process; "unknown" for a field the system does not give.
const SystemInfo& RunningSystem();

}  // namespace korvalune::platform
