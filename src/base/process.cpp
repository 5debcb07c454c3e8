#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

extern char** environ;

namespace korvalune::base {
namespace {

Error ErrnoError(std::string_view what, int err) {
  return Error(Sprintf("%s: %s", what, std::strerror(err)));
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Children are reaped by Wait, which needs their exit to wait for it: where this process ignores
// SIGCHLD or asked not to keep exited children (an inherited SIG_IGN survives exec), the kernel
// reaps them at once, their statuses are lost and a group's leader vanishes before its group can
// be ended. SIGCHLD's default disposition also discards the signal, without that reaping.
void KeepExitedChildrenForWait() {
  struct sigaction old {};
  if (::sigaction(SIGCHLD, nullptr, &old) != 0) return;
  if (old.sa_handler != SIG_IGN && (old.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// An eventfd that becomes readable when a context ends, for poll loops. The registration is
// dropped before the descriptor closes, so the callback never writes to a closed descriptor.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.Valid()) return;
    int fd = fd_.Get();
    reg_ = ctx.OnDone([fd] {
      uint64_t one = 1;
      ssize_t n = ::write(fd, &one, sizeof one);
      (void)n;  // the counter cannot overflow with one write per context
    });
  }
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  Context::Registration reg_;
};

// Blocks SIGPIPE on this thread for a scope; a SIGPIPE raised meanwhile is consumed before the
// old mask returns, so a write to a gone reader fails with EPIPE instead of ending the process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!already_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool already_pending_ = false;
};

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGKILL:
      return "killed";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", sig);
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return Sprintf("exit status %d", code);
}

const Error& ErrExecNotFound() {
  static const Error err("executable file not found in $PATH");
  return err;
}

Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  std::string n(name);
  if (n.empty()) {
    return std::unexpected(
        Error::Wrap(R"(exec: "": executable file not found in $PATH)", {ErrExecNotFound()}));
  }
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return std::unexpected(
        Error::Wrap(Sprintf("exec: %q: not an executable file", n), {ErrExecNotFound()}));
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += n;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::unexpected(
      Error::Wrap(Sprintf("exec: %q: executable file not found in $PATH", n), {ErrExecNotFound()}));
}

std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> value;
  for (const std::string& kv : env) {
    if (kv.size() > name.size() && kv[name.size()] == '=' &&
        kv.compare(0, name.size(), name) == 0) {
      value = kv.substr(name.size() + 1);
    }
  }
  return value;
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.argv.empty()) return std::unexpected(Error("exec: no command"));
  std::string search_path;
  if (opts.env) {
    search_path = EnvValue(*opts.env, "PATH").value_or("");
  } else if (const char* p = std::getenv("PATH")) {
    search_path = p;
  }
  auto path = LookPath(opts.argv[0], search_path);
  if (!path) return std::unexpected(path.error());

  KeepExitedChildrenForWait();
  std::unique_ptr<Process> proc(new Process());
  proc->path_ = *path;
  proc->group_leader_ = opts.new_process_group;
  proc->end_group_ = opts.new_process_group && opts.end_group_with_leader;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  UniqueFd child_ends[3];
  UniqueFd* parent_ends[3] = {&proc->stdin_, &proc->stdout_, &proc->stderr_};
  const Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  Error err;
  for (int fd = 0; fd < 3 && !err; ++fd) {
    switch (modes[fd]) {
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
        break;
      case Stdio::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          err = ErrnoError("pipe", errno);
          break;
        }
        // The child reads stdin from the read end and writes the others to the write end.
        parent_ends[fd]->Reset(fd == 0 ? p[1] : p[0]);
        child_ends[fd].Reset(fd == 0 ? p[0] : p[1]);
        posix_spawn_file_actions_adddup2(&actions, child_ends[fd].Get(), fd);
        break;
      }
      case Stdio::kInherit:
        break;
    }
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling and an empty mask, whatever this process set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (std::string& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (std::string& kv : *opts.env) envp.push_back(kv.data());
    envp.push_back(nullptr);
  }

  if (!err) {
    int rc = posix_spawn(&proc->pid_, proc->path_.c_str(), &actions, &attr, argv.data(),
                         opts.env ? envp.data() : environ);
    if (rc != 0) {
      proc->pid_ = -1;
      err = ErrnoError(Sprintf("fork/exec %s", proc->path_), rc);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err) {
    MutexLock lock(proc->mu_);  // the child never started: nothing to reap or kill
    proc->status_ = ExitStatus{};
    return std::unexpected(err);
  }

  // The child is not reaped yet, so its pid cannot have been reused: the pidfd names it.
  proc->pidfd_.Reset(PidfdOpen(proc->pid_));
  if (!proc->pidfd_.Valid()) {
    int e = errno;
    ::kill(proc->pid_, SIGKILL);
    MutexLock lock(proc->mu_);
    proc->ReapLocked(true);
    return std::unexpected(ErrnoError("pidfd_open", e));
  }
  return proc;
}

Process::~Process() {
  bool running;
  {
    MutexLock lock(mu_);
    running = !status_ && pid_ > 0;
  }
  if (running) Kill();
}

bool Process::ReapLocked(bool block) {
  if (status_) return true;
  if (end_group_) {
    // Only an exit this probe saw is reaped, and only after the group was killed: until the
    // leader is reaped its pid, the group's id, names this group alone. A leader that exits
    // after the probe is left for the next call.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                    WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Someone else reaped it (ECHILD): its status is lost, but it is gone. Whatever is left
      // of its group still holds the group's id, so the id names this group alone.
      ::kill(-pid_, SIGKILL);
      status_ = ExitStatus{};
      return true;
    }
    if (info.si_pid != pid_) {
      if (leader_probed_) leader_probed_();
      return false;
    }
    ::kill(-pid_, SIGKILL);
  }
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
      } else {
        s.code = WEXITSTATUS(st);
      }
      status_ = s;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // Someone else reaped it (ECHILD): its status is lost, but it is gone.
    status_ = ExitStatus{};
    return true;
  }
}

std::optional<ExitStatus> Process::TryWait() {
  MutexLock lock(mu_);
  ReapLocked(false);
  return status_;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  ContextWaker waker(ctx);
  for (;;) {
    {
      MutexLock lock(mu_);
      if (ReapLocked(false)) return *status_;
    }
    if (Error e = ctx.Err()) return std::unexpected(e);
    pollfd fds[2] = {{pidfd_.Get(), POLLIN, 0}, {waker.Fd(), POLLIN, 0}};
    int n = ::poll(fds, waker.Fd() >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return std::unexpected(ErrnoError("poll", errno));
  }
}

Error Process::Signal(int sig) {
  MutexLock lock(mu_);
  if (ReapLocked(false)) return {};
  // While the leader is unreaped its pid, and so the group id, cannot be reused.
  int rc = group_leader_ ? ::kill(-pid_, sig) : PidfdSendSignal(pidfd_.Get(), sig);
  if (rc != 0 && errno != ESRCH) return ErrnoError("signal", errno);
  return {};
}

ExitStatus Process::Kill() {
  Signal(SIGKILL).IgnoreError();  // only EPERM can fail here, and our own child never refuses it
  auto st = Wait(Context::Background());
  return st ? *st : ExitStatus{};
}

Error WriteAll(int fd, std::string_view data) {
  SigpipeBlock block;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<RunOutput> Run(const Context& ctx, ProcessOptions opts, std::string_view input,
                      size_t max_output) {
  opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  opts.stderr_mode = Stdio::kPipe;
  auto started = Process::Start(std::move(opts));
  if (!started) return std::unexpected(started.error());
  Process& proc = **started;
  UniqueFd in = proc.TakeStdin();
  UniqueFd outs[2] = {proc.TakeStdout(), proc.TakeStderr()};
  for (UniqueFd* f : {&in, &outs[0], &outs[1]}) {
    ::fcntl(f->Get(), F_SETFL, ::fcntl(f->Get(), F_GETFL) | O_NONBLOCK);
  }
  if (input.empty()) in.Reset();

  RunOutput result;
  std::string* bufs[2] = {&result.out, &result.err};
  ContextWaker waker(ctx);
  SigpipeBlock block;
  char chunk[65536];
  while (in.Valid() || outs[0].Valid() || outs[1].Valid()) {
    if (Error e = ctx.Err()) {
      proc.Kill();
      return std::unexpected(e);
    }
    pollfd fds[4] = {{in.Get(), POLLOUT, 0},
                     {outs[0].Get(), POLLIN, 0},
                     {outs[1].Get(), POLLIN, 0},
                     {waker.Fd(), POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0 && errno != EINTR) return std::unexpected(ErrnoError("poll", errno));
    if (fds[0].revents) {
      ssize_t n = ::write(in.Get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      // A child that stops reading (EPIPE) simply gets no more input.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.Reset();
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i + 1].revents) continue;
      ssize_t n = ::read(outs[i].Get(), chunk, sizeof chunk);
      if (n > 0) {
        size_t keep =
            std::min(static_cast<size_t>(n), max_output - std::min(max_output, bufs[i]->size()));
        bufs[i]->append(chunk, keep);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        outs[i].Reset();
      }
    }
  }
  auto st = proc.Wait(ctx);
  if (!st) {
    proc.Kill();
    return std::unexpected(st.error());
  }
  result.status = *st;
  return result;
}

}  // namespace korvalune::base
