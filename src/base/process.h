// Child processes: one home for every program this process starts.
//
// A child is started from an argument vector (never through a shell), its program found on the
// search path, with an explicit environment when one is given and the pipes asked for. The
// owner waits for it with a context, and signals it through a pidfd, so a signal can never reach
// another process that reused the pid after the child was reaped. A Process that is dropped
// while its child still runs kills and reaps it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace korvalune::base {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a child exited: a code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the terminating signal; 0 when the child exited
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed", as Go's ProcessState prints it.
  std::string String() const;
};

// Where a standard stream of the child goes.
enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Process owns
  kInherit,  // this process's own stream
};

struct ProcessOptions {
  // argv[0] is the program: a path when it holds a '/', else a name looked up on the search
  // path (the PATH of `env` when it is given and has one, else this process's PATH).
  std::vector<std::string> argv;
  // The whole environment as "NAME=value" entries; unset inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  // The working directory; empty keeps this process's.
  std::string dir;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // Starts the child as the leader of a new process group; signals then reach the whole group
  // (a launcher script and the program it starts).
  bool new_process_group = false;
  // With new_process_group: once the leader has exited, whatever is left of its group is
  // killed before the leader is reaped (while its pid, the group's id, cannot be reused), so a
  // helper that outlives the program it served never lingers.
  bool end_group_with_leader = false;
};

// The child's error when the program cannot be found: `exec: "name": executable file not found
// in $PATH`; found with Is().
const Error& ErrExecNotFound();

// The first executable file named `name` in the colon-separated `search_path`. Empty and
// relative elements are skipped, so a search path never runs a program from whatever the working
// directory happens to be. A name holding a '/' is returned as it is when it names an
// executable file.
Result<std::string> LookPath(std::string_view name, std::string_view search_path);

// The value of NAME in an environment of "NAME=value" entries (the last one wins).
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name);
// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnv();

class Process {
 public:
  // Starts the child. Fails when the program is not found or cannot be run. Where this process
  // ignores SIGCHLD (an inherited SIG_IGN, or SA_NOCLDWAIT), SIGCHLD goes back to its default
  // first: the kernel would otherwise reap children before Wait sees their exit.
  static Result<std::unique_ptr<Process>> Start(ProcessOptions opts);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the child when it is still running and reaps it.
  ~Process();

  pid_t Pid() const { return pid_; }
  const std::string& Path() const { return path_; }

  // The parent ends of the pipes asked for; invalid for the others. Taking one moves it out
  // (the caller then owns it; closing stdin is how a child is told its input ended).
  UniqueFd TakeStdin() { return std::move(stdin_); }
  UniqueFd TakeStdout() { return std::move(stdout_); }
  UniqueFd TakeStderr() { return std::move(stderr_); }

  // Blocks until the child exited (and reaps it) or ctx ends (its error then). Any number of
  // threads may wait; all see the same status.
  Result<ExitStatus> Wait(const Context& ctx) KORVALUNE_EXCLUDES(mu_);
  // The status when the child has exited (reaping it), else nothing; never blocks.
  std::optional<ExitStatus> TryWait() KORVALUNE_EXCLUDES(mu_);

  // Sends sig to the child (to its group when it leads one). A child that already exited is
  // not an error: nothing is sent.
  Error Signal(int sig) KORVALUNE_EXCLUDES(mu_);
  // SIGKILL, then waits for the child to be reaped.
  ExitStatus Kill() KORVALUNE_EXCLUDES(mu_);

 private:
  Process() = default;
  // Reaps the child when it exited.
  bool ReapLocked(bool block) KORVALUNE_REQUIRES(mu_);

  // Tests reach leader_probed_ through it.
  friend struct ProcessTestPeer;

  pid_t pid_ = -1;
  std::string path_;
  bool group_leader_ = false;
  bool end_group_ = false;
  // Tests only: called under mu_ when the leader of a group ended with it was just seen running,
  // the moment in which it may exit before that answer is acted on.
  std::function<void()> leader_probed_;
  UniqueFd pidfd_;  // readable once the child exited; signals go through it
  UniqueFd stdin_, stdout_, stderr_;
  // Guards status_: the reap and its record happen under one lock, so Signal never addresses
  // the pid of a reaped child. A leaf lock.
  Mutex mu_;
  std::optional<ExitStatus> status_ KORVALUNE_GUARDED_BY(mu_);
};

// Writes all of data to fd (a pipe to a child), blocking; a reader that is gone is the error
// EPIPE, never a SIGPIPE that ends this process.
Error WriteAll(int fd, std::string_view data);

// Runs a child to its end, feeding it `input` on stdin and capturing stdout and stderr (each up
// to `max_output` bytes; more is read and dropped). When ctx ends first the child is killed and
// ctx's error returned.
struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};
Result<RunOutput> Run(const Context& ctx, ProcessOptions opts, std::string_view input = {},
                      size_t max_output = size_t{64} << 20);

}  // namespace korvalune::base
