// Outside programs run by name through the search path, as the desktop calls them.
//
// "open" is the desktop's opener: on Linux it is "xdg-open" when that is installed; the
// program named "open" on a Debian search path is the virtual-terminal tool and is never run.
//
// Threads: any; each call but StartProgram blocks until the program ends or ctx ends.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace korvalune::platform {

struct ProgramResult {
  base::ExitStatus status;
  std::string output;  // standard output followed by standard error
};

// Runs name with args and waits. A program that cannot be found or run is an error; one that
// ran is a result, whatever its status.
base::Result<ProgramResult> RunProgram(const base::Context& ctx, const std::string& name,
                                       const std::vector<std::string>& args);

// Runs name with args, wait for it and collects its output. A failed status is the error
// "exit status N" (the output is returned either way through output).
base::Error RunProgramCombined(const base::Context& ctx, const std::string& name,
                               const std::vector<std::string>& args, std::string* output);

// Runs name with args, writes input to its standard input and waits. Standard output and
// standard error are kept apart. A program that cannot be found or run is an error.
base::Result<base::RunOutput> RunProgramWithInput(const base::Context& ctx, const std::string& name,
                                                  const std::vector<std::string>& args,
                                                  std::string_view input);

// Starts name with args and does not wait for it: the child runs on its own (no standard
// streams) and is reaped in the background when it ends, so it never lingers as a zombie. A
// program that cannot be found or started is an error.
base::Error StartProgram(const std::string& name, const std::vector<std::string>& args);

}  // namespace korvalune::platform
