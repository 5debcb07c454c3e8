/*
 * Runs selected tests of the current binary again in a child whose network and mount namespaces
 * are its own, so that name lookups go to a loopback server that takes queries and never replies.
 * RunInStalledDnsNamespace prepares the files, forks, collects the output and reports how the
 * child ended; the marker in the environment tells the second run that it is the inner one.
 * SilentDnsServer plays the name server there, and FinishesWithin puts a bound on a call that
 * might wait for it.
 */
#include "support/stalled_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern char** environ;

namespace korvalune::test {
namespace {

constexpr const char* kMarker = "KORVALUNE_STALLED_DNS_NAMESPACE";
// Taken as a refusal by the parent only when the child also printed nothing, so a test run that
// exits with the same code after output still counts as started.
constexpr int kNoNamespace = 77;

// Between fork and exec: system calls only. Exits kNoNamespace when a step is not allowed.
[[noreturn]] void EnterAndExec(const char* resolv, const char* hosts, char* const argv[],
                               char* const envp[], int out) {
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
  // Makes mount changes private first; with shared propagation the two bind mounts below could
  // show up outside this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
  if (::mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoNamespace);
  if (::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoNamespace);
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  // Three bytes: the two letters and the terminating null.
  std::memcpy(ifr.ifr_name, "lo", 3);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(kNoNamespace);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(kNoNamespace);
  ::close(s);
  ::execve("/proc/self/exe", argv, envp);
  ::_exit(kNoNamespace);
}

}  // namespace

bool InStalledDnsNamespace() { return std::getenv(kMarker) != nullptr; }

NamespaceRun RunInStalledDnsNamespace(const std::string& gtest_filter, const std::string& hosts) {
  NamespaceRun run;
  char tmpl[] = "/tmp/stalled-dns-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    run.why = "cannot make a temporary directory";
    return run;
  }
  const std::string dir = tmpl;
  const std::string resolv = dir + "/resolv.conf";
  const std::string hosts_file = dir + "/hosts";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  std::ofstream(hosts_file) << hosts;

  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + gtest_filter};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kMarker) + "=1");
  // These point into the strings of args and env, which must not change from here on. All of it is
  // built before the fork, because the child may make only system calls.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec drops the original ends at the exec, while the copies dup2 makes on standard
  // output and error stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.why = "cannot make a pipe";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0)
    EnterAndExec(resolv.c_str(), hosts_file.c_str(), argv.data(), envp.data(), pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    run.why = "cannot fork";
    return run;
  }
  char buf[4096];
  ssize_t n;
  // Read to the end before waitpid: a child that fills the pipe would otherwise block while the
  // parent waits for its exit. The end comes only once the parent's own write end is closed, as
  // above.
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::filesystem::remove_all(dir);
  // A death by signal is reported as shells do: signal 9 gives 128 + 9 = 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (run.exit_code == kNoNamespace && run.output.empty()) {
    run.why = "network and mount namespaces are not allowed here";
    return run;
  }
  run.started = true;
  return run;
}

SilentDnsServer::SilentDnsServer() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // On a failure here no thread starts, and the destructor then only closes descriptors.
  if (::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(tcp_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  thread_ = std::thread([this] {
    std::vector<int> held;  // accepted TCP connections, never answered
    pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Polls without a time limit; a byte in the wake pipe is what ends the loop.
    while (::poll(fds, 3, -1) >= 0 && (fds[2].revents & POLLIN) == 0) {
      if (fds[0].revents & POLLIN) {
        char query[512];
        if (::recv(udp_, query, sizeof query, 0) > 0) first_query_.Set();
      }
      if (fds[1].revents & POLLIN) {
        if (const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
          // Kept open so that the client goes on waiting instead of seeing a close.
          held.push_back(c);
          first_query_.Set();
        }
      }
    }
    for (int c : held) ::close(c);
  });
}

SilentDnsServer::~SilentDnsServer() {
  if (thread_.joinable()) {
    const char stop = 1;
    [[maybe_unused]] auto ignored = ::write(wake_[1], &stop, 1);
    // Joined before the descriptors are closed, since the thread polls them until it ends.
    thread_.join();
  }
  for (int fd : {udp_, tcp_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Runs fn on a second thread so that a blocked call can be given up on. A blocked thread can be
// neither joined nor destroyed while joinable, so a time-out ends the whole process. That also
// keeps the reference to fn valid: the function returns only after the join.
void FinishesWithin(base::Duration guard, const char* what, const std::function<void()>& fn) {
  auto done = std::make_shared<base::OneShotEvent>();
  std::thread worker([&fn, done] {
    fn();
    done->Set();
  });
  if (!done->WaitFor(guard)) {
    std::fprintf(stderr, "%s did not finish within %s: it waited for the name server\n", what,
                 base::FormatDuration(guard).c_str());
    // _exit does not flush stdio, so the message is pushed out first.
    std::fflush(stderr);
    ::_exit(1);
  }
  worker.join();
}

}  // namespace korvalune::test
