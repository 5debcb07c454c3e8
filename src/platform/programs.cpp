/*
 * Runs external programs by name. Resolve turns the name into a path through PATH, and each entry
 * point puts that path first in argv, followed by the caller's arguments. RunProgram,
 * RunProgramCombined and RunProgramWithInput wait for the result and capture output, while
 * StartProgram returns once the child has started.
 */
#include "platform/programs.h"

#include <cstdlib>
#include <memory>

#include "base/blocking_pool.h"
#include "base/format.h"

namespace korvalune::platform {

namespace {

// Read at each call, so a changed PATH takes effect on the next run. An unset PATH becomes an
// empty string, because a std::string cannot be built from null.
std::string SearchPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// The program that stands for name on this desktop.
base::Result<std::string> Resolve(const std::string& name) {
  // Callers ask for "open" on every desktop; here xdg-open takes its place, with an error that
  // says so when it is absent.
  if (name == "open") {
    base::Result<std::string> opener = base::LookPath("xdg-open", SearchPath());
    if (!opener) {
      return std::unexpected(
          base::Errorf("open: xdg-open is not installed, nothing was opened: %w", opener.error()));
    }
    return opener;
  }
  return base::LookPath(name, SearchPath());
}

}  // namespace

base::Result<ProgramResult> RunProgram(const base::Context& ctx, const std::string& name,
                                       const std::vector<std::string>& args) {
  base::Result<std::string> path = Resolve(name);
  if (!path) return std::unexpected(path.error());
  base::ProcessOptions opts;
  opts.argv.push_back(*path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  base::Result<base::RunOutput> run = base::Run(ctx, std::move(opts), {}, 1 << 20);
  if (!run) return std::unexpected(run.error());
  // Standard error is appended after all of standard output, so the order in which the program
  // wrote the two is lost. A non-zero exit is still a result here, not an error.
  return ProgramResult{run->status, run->out + run->err};
}

base::Error RunProgramCombined(const base::Context& ctx, const std::string& name,
                               const std::vector<std::string>& args, std::string* output) {
  base::Result<ProgramResult> r = RunProgram(ctx, name, args);
  if (!r) return r.error();
  // Filled in before the status is checked, so a caller can show what a failing program printed.
  // It is left untouched when the program could not be run.
  if (output) *output = r->output;
  if (!r->status.Success()) return base::Error(r->status.String());
  return {};
}

base::Result<base::RunOutput> RunProgramWithInput(const base::Context& ctx, const std::string& name,
                                                  const std::vector<std::string>& args,
                                                  std::string_view input) {
  base::Result<std::string> path = Resolve(name);
  if (!path) return std::unexpected(path.error());
  base::ProcessOptions opts;
  opts.argv.push_back(*path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // Unlike RunProgram, standard input is a pipe that carries input, and the two output streams are
  // returned separately.
  opts.stdin_mode = base::Stdio::kPipe;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  return base::Run(ctx, std::move(opts), input, 1 << 20);
}

// An empty error means only that the child started; its exit status is never reported to the
// caller.
base::Error StartProgram(const std::string& name, const std::vector<std::string>& args) {
  base::Result<std::string> path = Resolve(name);
  if (!path) return path.error();
  base::ProcessOptions opts;
  opts.argv.push_back(*path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  base::Result<std::unique_ptr<base::Process>> child = base::Process::Start(std::move(opts));
  if (!child) return child.error();
  // The reaper is detached: an opener that outlives its caller is still waited for, and
  // nothing at exit waits on a child that never ends.
  base::DetachedPool().Post(
      [proc = std::shared_ptr<base::Process>(std::move(*child))] {
        // The lambda's shared pointer keeps the Process object alive until this wait returns.
        proc->Wait(base::Context::Background()).IgnoreError();  // only the reaping matters
      },
      "reap");
  return {};
}

}  // namespace korvalune::platform
