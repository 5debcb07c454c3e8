// Listens on 127.0.0.1 at a free port and runs every accepted connection on a thread of its
// own: the accept loop and shutdown shared by the scripted test servers.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace korvalune::test {

class LoopbackListener {
 public:
  // Called on the accept thread for each connection, before its thread starts: register the
  // connection there and return the work its thread runs (the work owns fd).
  using Accept = std::function<std::function<void()>(int fd)>;

  explicit LoopbackListener(Accept accept);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Stops accepting, then runs close_connections, which must make every connection's work
  // return, then joins every connection thread. Only the first call does anything.
  void Stop(const std::function<void()>& close_connections);

 private:
  void AcceptLoop();

  Accept accept_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;  // written only by the accept thread
  std::thread accept_thread_;
};

}  // namespace korvalune::test
