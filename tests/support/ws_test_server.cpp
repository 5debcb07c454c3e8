#include "support/ws_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <stdexcept>

namespace korvalune::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

int ListenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

struct WsTestConnection::Impl {
  explicit Impl(int fd) : ws(asio::ip::tcp::socket(io)) {
    ws.next_layer().assign(asio::ip::tcp::v4(), fd);
  }
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws;
  std::mutex write_mu;
};

std::optional<WsTestMessage> WsTestConnection::Read() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return WsTestMessage{impl_->ws.got_binary(), beast::buffers_to_string(buffer.data())};
}

bool WsTestConnection::SendText(std::string_view text) {
  std::lock_guard lock(impl_->write_mu);
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

bool WsTestConnection::SendBinary(std::string_view data) {
  std::lock_guard lock(impl_->write_mu);
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

void WsTestConnection::Close() {
  std::lock_guard lock(impl_->write_mu);
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
  ::shutdown(impl_->ws.next_layer().native_handle(), SHUT_RDWR);
}

void WsTestConnection::Drop() { ::shutdown(impl_->ws.next_layer().native_handle(), SHUT_RDWR); }

void WsTestConnection::Pause(base::Duration d) { stopping_->WaitFor(d); }

WsTestServer::WsTestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ListenLoopback(port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

WsTestServer::~WsTestServer() {
  stopping_.Set();
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string WsTestServer::URL(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpTestRequest> WsTestServer::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

bool WsTestServer::WaitForHandshakes(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return handshakes_.size() >= n; });
}

bool WsTestServer::WaitForIdle() const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return active_ == 0; });
}

void WsTestServer::AcceptLoop() {
  while (!stopping_.IsSet()) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_.IsSet()) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    ++active_;
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void WsTestServer::Serve(int fd) {
  auto impl = std::make_shared<WsTestConnection::Impl>(fd);
  auto& socket = impl->ws.next_layer();
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(socket, buffer, req, ec);
  if (!ec) {
    HttpTestRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    for (const auto& field : req) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard lock(mu_);
      handshakes_.push_back(record);
    }
    cv_.notify_all();
    stopping_.WaitFor(base::Duration(handshake_delay_.load()));
    if (const int status = refuse_status_.load(); status != 0) {
      http::response<http::string_body> res(static_cast<http::status>(status), 11);
      res.body() = "refused";
      res.prepare_payload();
      http::write(socket, res, ec);
    } else if (!stopping_.IsSet()) {
      impl->ws.accept(req, ec);
      if (!ec) {
        WsTestConnection conn(impl, std::move(record), &stopping_);
        if (handler_) handler_(conn);
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    std::erase(open_fds_, fd);
    --active_;
  }
  cv_.notify_all();
  // The socket closes with impl.
}

// --- CONNECT proxy -----------------------------------------------------------------------

ConnectProxy::ConnectProxy() {
  listen_fd_ = ListenLoopback(port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> ConnectProxy::Authorizations() const {
  std::lock_guard lock(mu_);
  return auths_;
}

void ConnectProxy::AcceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Tunnel(fd); });
  }
}

void ConnectProxy::Tunnel(int client) {
  // Reads the CONNECT head byte by byte so nothing after it is consumed.
  std::string head;
  char c;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && ::recv(client, &c, 1, 0) == 1) {
    head.push_back(c);
  }
  int upstream = -1;
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  if (head.starts_with("CONNECT ") && sp2 != std::string::npos) {
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string auth;
    if (auto at = head.find("Proxy-Authorization: "); at != std::string::npos) {
      auth = head.substr(at + 21, head.find("\r\n", at) - at - 21);
    }
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
      auths_.push_back(auth);
    }
    const auto colon = target.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
      upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(upstream);
        upstream = -1;
      }
    }
  }
  const std::string answer = upstream >= 0
                                 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                 : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
  ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
  if (upstream >= 0) {
    {
      std::lock_guard lock(mu_);
      open_fds_.push_back(upstream);
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    bool open = true;
    while (open && !stopping_ && ::poll(fds, 2, 100) >= 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          open = false;
        }
      }
    }
  }
  std::lock_guard lock(mu_);
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    std::erase(open_fds_, fd);
    ::close(fd);
  }
}

}  // namespace korvalune::testing
