/*
 * Speaks HTTP/1.1 over a plain blocking socket, with poll in front of each receive to keep the
 * time limit. Fill is the one place that receives: it appends to pending_, from which Read cuts
 * one response at a time, so bytes of a following response stay for the next Read. eof_ records
 * that the peer is done, which tells a close from a time-out. RawRequest only builds text, and
 * RawExchange joins the steps for a single request.
 */
#include "support/raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace korvalune::test {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so a char is made unsigned first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Tells a header with an empty value from an absent one, which Header returns alike.
bool RawResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

RawConnection::RawConnection(std::uint16_t port, std::string_view address) {
  const std::string addr(address);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon occurs only in IPv6 literals, so it picks the family. The address must be numeric:
  // inet_pton resolves no names, and its failure leaves fd_ at -1, so ok() is false.
  if (addr.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr) != 1) return;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &in4->sin_addr) != 1) return;
    len = sizeof(sockaddr_in);
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test binary. A send may take only part of the bytes; the loop goes on with the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Does at most one receive. False means either that time ran out or that the connection ended;
// only the latter sets eof_. Less than a whole millisecond left counts as no time.
bool RawConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawResponse> RawConnection::Read(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  RawResponse r;
  const std::string head = pending_.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // The shortest status line accepted is like "HTTP/1.1 200": 12 characters, with the code at
  // offset 9.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::stoi(status_line.substr(9, 3));
  // line_end is the break before the next header and becomes npos at the last one, since head was
  // cut before the blank line.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  pending_.erase(0, head_end + 4);
  // A 100 is interim: the final response follows on the same connection and is read with a new
  // limit.
  if (r.status == 100) return Read(limit);
  const std::string length = r.Header("Content-Length");
  if (!length.empty()) {
    const std::size_t n = std::stoul(length);
    while (pending_.size() < n) {
      if (!Fill(deadline)) return std::nullopt;
    }
    r.body = pending_.substr(0, n);
    pending_.erase(0, n);
  } else {
    // Without a length the body runs until Fill gives up, at the close or at the deadline.
    while (Fill(deadline)) {
    }
    r.body = std::move(pending_);
    pending_.clear();
  }
  return r;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    pending_.clear();
    // A false from Fill with eof_ set is the close waited for; without it the time is up.
    if (!Fill(deadline) && !eof_) return false;
  }
  return true;
}

void RawConnection::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor again, when its number may already belong to
  // another file.
  fd_ = -1;
}

std::optional<RawResponse> RawExchange(std::uint16_t port, std::string_view request) {
  RawConnection c(port);
  if (!c.ok() || !c.Send(request)) return std::nullopt;
  return c.Read();
}

// Extra header lines go in unchecked, so a test can send malformed ones. An empty body gets no
// Content-Length.
std::string RawRequest(std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers, std::string_view body, bool close) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const std::string& h : headers) r.append(h).append("\r\n");
  if (!body.empty())
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (close) r.append("Connection: close\r\n");
  r.append("\r\n").append(body);
  return r;
}

}  // namespace korvalune::test
