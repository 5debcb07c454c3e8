/*
 * Accepts loopback connections on one thread and gives each a thread of its own, running the work
 * that the accept callback returned.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace korvalune::test {

LoopbackListener::LoopbackListener(Accept accept) : accept_(std::move(accept)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so bind picks a free one and getsockname reads it back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("test server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackListener::~LoopbackListener() {
  Stop([] {});
}

void LoopbackListener::Stop(const std::function<void()>& close_connections) {
  if (stopped_) return;
  stopped_ = true;
  // Shutting the listening socket down makes the blocked accept fail, which ends the loop.
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  // Runs once the accept loop has ended, so no connection can appear after it and threads_ no
  // longer changes while it is joined.
  close_connections();
  for (auto& t : threads_) t.join();
}

void LoopbackListener::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early does not end the loop; other errors do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    threads_.emplace_back(accept_(fd));
  }
}

}  // namespace korvalune::test
