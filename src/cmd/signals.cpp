/*
 * Collects the termination signals on one thread and passes them to the handler that is set. They
 * are blocked for normal delivery and read from a signalfd, so handlers run as ordinary code and
 * may take locks. Run polls that descriptor together with an eventfd that the destructor writes to
 * stop it; mu_ guards the handler and the pending signal between the watcher thread and callers of
 * SetHandler.
 */
#include "cmd/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/thread.h"

namespace korvalune::cmd {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Closing the terminal (SIGHUP) and Ctrl+\ (SIGQUIT) end the process as cleanly.
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  if (sig == SIGHUP) return "hangup";
  if (sig == SIGQUIT) return "quit";
  return "signal " + std::to_string(sig);
}

SignalWatcher::SignalWatcher() {
  const sigset_t set = TerminationSet();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = base::NamedThread("signals", [this] { Run(); });
}

SignalWatcher::~SignalWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The join comes before the closes, as the thread may still be polling both descriptors.
  thread_.Join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

void SignalWatcher::SetHandler(Handler handler) {
  std::optional<int> pending;
  {
    base::MutexLock lock(mu_);
    handler_ = handler;
    if (first_ && !delivered_) {
      delivered_ = true;
      pending = first_;
    }
  }
  // Called without mu_ held and on the caller's thread: a SIGTERM kept while no handler was set
  // arrives here as 15.
  if (pending && handler) handler(*pending);
}

std::optional<int> SignalWatcher::FirstSignal() const {
  base::MutexLock lock(mu_);
  return first_;
}

void SignalWatcher::Run() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != sizeof info) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    Handler handler;
    {
      base::MutexLock lock(mu_);
      // Only the first signal is remembered; a later one that finds no handler is dropped.
      if (!first_) first_ = sig;
      handler = handler_;
      if (handler) delivered_ = true;
    }
    if (handler) handler(sig);
  }
}

}  // namespace korvalune::cmd
