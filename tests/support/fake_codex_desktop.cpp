/*
 * Serves a Unix socket with one accepting thread and one reading thread per client. Serve reads a
 * frame, stores it in frames_, wakes WaitForFrames and then calls the test's handler, which
 * answers through the Peer it is given. The test may also write to a client on its own through
 * LastPeer, from another thread. The destructor ends the accepting thread first and the readers
 * after it, since only the former adds peers and threads.
 */
#include "support/fake_codex_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "support/wait.h"

namespace korvalune::test {
namespace {

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    // End of input and errors both count as failure, even after part of the n bytes has arrived;
    // Serve then ends its thread.
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

void FakeCodexDesktop::Peer::SendRaw(const std::string& bytes) {
  std::lock_guard lock(mu_);
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a departed client into an error return instead of a SIGPIPE
    // that would kill the test process.
    ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

void FakeCodexDesktop::Peer::Send(const base::Json& frame) {
  std::string body = base::EncodeJSON(frame);
  std::string bytes(4, '\0');
  // The length goes out lowest byte first and counts the body alone: 300 bytes give 2C 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
  SendRaw(bytes + body);
}

base::Json FakeCodexDesktop::Respond(const base::Json& request, base::Json result,
                                     const std::string& handled_by) {
  base::Json r = {{"type", "response"},
                  {"requestId", request.value("requestId", "")},
                  {"resultType", "success"},
                  {"result", std::move(result)}};
  if (!handled_by.empty()) r["handledByClientId"] = handled_by;
  return r;
}

base::Json FakeCodexDesktop::Fail(const base::Json& request, base::Json error) {
  return {{"type", "response"},
          {"requestId", request.value("requestId", "")},
          {"resultType", "error"},
          {"error", std::move(error)}};
}

FakeCodexDesktop::FakeCodexDesktop(const std::string& path, Handler handler)
    : handler_(std::move(handler)) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // bind fails when the path already exists, so a socket file left there must go first.
  std::filesystem::remove(path);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    std::abort();
  }
  // Started last, because Accept polls both the listening socket and the stop pipe.
  acceptor_ = std::thread(&FakeCodexDesktop::Accept, this);
}

FakeCodexDesktop::~FakeCodexDesktop() {
  // The byte makes the pipe readable and so wakes the poll in Accept, which has no timeout.
  char c = 0;
  (void)!::write(stop_pipe_[1], &c, 1);
  // After this join nothing adds to threads_ or peers_, so the loops below see them complete.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // shutdown makes a blocked read return, while the descriptor stays open until its reader is
    // joined; closing it here could let its number be reused under that reader.
    for (auto& p : peers_) ::shutdown(p->fd_, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (auto& p : peers_) ::close(p->fd_);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FakeCodexDesktop::Accept() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Peer's constructor is private to this class, so make_shared could not call it.
    auto peer = std::shared_ptr<Peer>(new Peer(fd));
    {
      std::lock_guard lock(mu_);
      peers_.push_back(peer);
    }
    threads_.emplace_back(&FakeCodexDesktop::Serve, this, peer);
  }
}

void FakeCodexDesktop::Serve(std::shared_ptr<Peer> peer) {
  for (;;) {
    unsigned char head[4];
    if (!ReadFull(peer->fd_, reinterpret_cast<char*>(head), 4)) return;
    // The reverse of Send: 2C 01 00 00 gives 44 + 256 = 300. The top byte is widened first, as a
    // value of 128 or more shifted by 24 would not fit an int.
    size_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (size_t{head[3]} << 24);
    std::string body(n, '\0');
    if (!ReadFull(peer->fd_, body.data(), n)) return;
    auto frame = base::DecodeJSON(body);
    base::Json f = frame ? *frame : base::Json(body);
    {
      std::lock_guard lock(mu_);
      frames_.push_back(f);
    }
    cv_.notify_all();
    // Runs without mu_, so the handler may call Frames or LastPeer. The frame is already counted
    // by then, so WaitForFrames can return before the handler has finished.
    if (handler_) handler_(f, *peer);
  }
}

std::vector<base::Json> FakeCodexDesktop::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

bool FakeCodexDesktop::WaitForFrames(size_t n) const {
  std::unique_lock lock(mu_);
  return WaitFor(
      cv_, lock, [&] { return frames_.size() >= n; }, "frames from the client");
}

int FakeCodexDesktop::Connections() const {
  std::lock_guard lock(mu_);
  // Clients that have left still count, as peers_ keeps every accepted one.
  return static_cast<int>(peers_.size());
}

FakeCodexDesktop::Peer* FakeCodexDesktop::LastPeer() {
  std::lock_guard lock(mu_);
  // The pointer stays valid until the destructor, because peers are not removed earlier.
  return peers_.empty() ? nullptr : peers_.back().get();
}

}  // namespace korvalune::test
