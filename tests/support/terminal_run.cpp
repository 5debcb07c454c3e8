/*
 * Spawns a program with the slave side of a pseudo-terminal as its standard error and collects
 * what arrives on the master side. Start hands the master to a reader thread, which appends to a
 * buffer under the mutex and wakes WaitForOutput. The reader ends when the last slave descriptor
 * is closed, so Output and the destructor simply join it, and the master is closed only
 * afterwards.
 */
#include "support/terminal_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/wait.h"

namespace korvalune::test {

std::unique_ptr<TerminalRun> TerminalRun::Start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) {
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return nullptr;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // From here the object owns master, so the return after a failed spawn closes it through the
  // destructor.
  auto run = std::unique_ptr<TerminalRun>(new TerminalRun(master, name));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);  // clears close-on-exec on 2
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&run->pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);  // the child's copies are the only ones left
  // posix_spawn returns its error number, so the message is made from rc and not from errno.
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    run->pid_ = -1;
    return nullptr;
  }
  // The raw pointer stays good for the thread's whole life because the destructor joins it before
  // the fields go.
  run->drain_ = std::jthread([run = run.get()] {
    char buf[4096];
    // EIO once no process holds the far side any more.
    for (ssize_t n; (n = ::read(run->master_, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(run->mu_);
      run->out_.append(buf, static_cast<size_t>(n));
      run->grew_.notify_all();
    }
  });
  return run;
}

TerminalRun::~TerminalRun() {
  // The pid of a reaped child may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (drain_.joinable()) drain_.join();
  ::close(master_);
}

int TerminalRun::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TerminalRun::WaitForOutput(std::string_view text, std::string_view what) {
  std::unique_lock lock(mu_);
  // Each look searches the whole buffer, so a text split over two reads is still found.
  return WaitFor(
      grew_, lock, [&] { return WithoutCR(out_).find(text) != std::string::npos; }, what);
}

std::string TerminalRun::OutputSoFar() const {
  std::lock_guard lock(mu_);
  return WithoutCR(out_);
}

std::string TerminalRun::Output() {
  if (drain_.joinable()) drain_.join();
  return OutputSoFar();
}

std::string TerminalRun::WithoutCR(const std::string& raw) {
  std::string text;
  for (char c : raw) {
    if (c != '\r') text += c;
  }
  return text;
}

}  // namespace korvalune::test
