/*
 * Serves scripted HTTP/1.1 replies over loopback sockets and records what clients sent. Each
 * accepted socket becomes a shared Connection, registered on the accept thread and then served on
 * its own thread, which parses a request, logs it, wakes waiters and runs the handler. The handler
 * writes synchronously through an HttpTestReply on that same thread. Teardown sets the stop event
 * before shutting the sockets down, so that handler waits and blocked reads end and the threads
 * can be joined.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "base/text.h"
#include "support/wait.h"

namespace korvalune::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Takes over the accepted descriptor. Shutdown can come from the serving thread and from the
// server's destructor, and the exchange lets only the first call through. It leaves the descriptor
// open, so a read blocked on another thread returns and the number cannot be reused meanwhile; the
// socket closes it when the last shared_ptr goes.
struct HttpTestReply::Connection {
  explicit Connection(int fd) { socket.assign(asio::ip::tcp::v4(), fd); }
  // Declared before socket, which is built on it and must be destroyed first.
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  std::atomic<bool> closed{false};
  int fd() { return socket.native_handle(); }
  void Shutdown() {
    if (!closed.exchange(true)) ::shutdown(fd(), SHUT_RDWR);
  }
};

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Leaves out the blank line that ends the head, so the caller can still add its framing header.
std::string Head(int status, const TestHeaders& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out;
}

// Finds a whole parameter name: in form-data; filename="a.wav"; name="file" a search for name
// skips the match inside filename, because an 'e' precedes it. Returns an empty string when the
// key is absent.
std::string ParamOf(std::string_view header, std::string_view key) {
  // key="value" or key=value inside a header value.
  std::size_t at = 0;
  while ((at = header.find(key, at)) != std::string_view::npos) {
    const bool start = at == 0 || header[at - 1] == ';' || header[at - 1] == ' ';
    at += key.size();
    if (!start || at >= header.size() || header[at] != '=') continue;
    ++at;
    if (at < header.size() && header[at] == '"') {
      std::string out;
      for (++at; at < header.size() && header[at] != '"'; ++at) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (header[at] == '\\' && at + 1 < header.size()) ++at;
        out.push_back(header[at]);
      }
      return out;
    }
    const auto end = header.find(';', at);
    return std::string(base::TrimSpace(header.substr(at, end - at)));
  }
  return {};
}

}  // namespace

std::string HttpTestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool HttpTestRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

// Walks from delimiter to delimiter, with at on the start of one at the top of each round. Any
// malformed piece discards the parts already gathered; only the closing delimiter, boundary plus
// two dashes, returns them.
std::vector<MultipartPart> ParseMultipart(const HttpTestRequest& request) {
  const std::string type = request.Header("Content-Type");
  if (!type.starts_with("multipart/form-data")) return {};
  const std::string boundary = ParamOf(type, "boundary");
  if (boundary.empty()) return {};
  const std::string delim = "--" + boundary;
  std::string_view body = request.body;
  std::vector<MultipartPart> parts;
  std::size_t at = body.find(delim);
  // The body must open with the delimiter; a preamble is rejected.
  if (at != 0) return {};
  while (true) {
    at += delim.size();
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return {};
    at += 2;
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return {};
    MultipartPart part;
    std::string_view head = body.substr(at, head_end - at);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return {};
      const std::string name(line.substr(0, colon));
      const std::string value(base::TrimSpace(line.substr(colon + 1)));
      if (base::EqualFoldASCII(name, "Content-Disposition")) {
        part.name = ParamOf(value, "name");
        part.filename = ParamOf(value, "filename");
      } else if (base::EqualFoldASCII(name, "Content-Type")) {
        part.content_type = value;
      }
    }
    const auto data_start = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, not to the data: ab, CRLF, CRLF,
    // delimiter yields ab plus one CRLF.
    const auto next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return {};
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    at = next + 2;
  }
}

// Write errors are dropped, so a handler runs on undisturbed when the client has hung up in the
// middle of a reply.
void HttpTestReply::Send(std::string_view bytes) {
  if (closed_) return;
  boost::system::error_code ec;
  asio::write(conn_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
}

void HttpTestReply::Respond(int status, std::string_view body, const TestHeaders& headers) {
  replied_ = true;
  std::string out = Head(status, headers);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  Send(out);
}

void HttpTestReply::StartChunked(int status, const TestHeaders& headers) {
  replied_ = true;
  Send(Head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

void HttpTestReply::Chunk(std::string_view data) {
  // A chunk of size zero would end the body, so empty data sends nothing.
  if (data.empty()) return;
  char size[32];
  // Chunk sizes are hexadecimal: 26 bytes are announced as 1a.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  Send(out);
}

void HttpTestReply::EndChunked() { Send("0\r\n\r\n"); }

void HttpTestReply::Raw(std::string_view bytes) {
  replied_ = true;
  Send(bytes);
}

// Marking the reply as given keeps Serve from adding its default 200; closed_ turns later sends
// into no-ops.
void HttpTestReply::CloseConnection() {
  replied_ = true;
  closed_ = true;
  conn_->Shutdown();
}

// Returns false only when the time runs out. A server stop also returns true, so true alone does
// not prove that the client left.
bool HttpTestReply::WaitForClientClose(base::Duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_->IsSet()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn_->fd(), POLLIN | POLLRDHUP, 0};
    // Slices of at most 50 ms let the loop notice a server stop while the socket stays quiet.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
    if (n > 0 && (p.revents & POLLIN)) {
      char c;
      // A peek of zero bytes is end of stream. Peeking leaves real data in place for the next
      // request's read.
      if (::recv(conn_->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return true;
    }
  }
  return true;
}

void HttpTestReply::Pause(base::Duration d) { stopping_->WaitFor(d); }

HttpTestServer::HttpTestServer(HttpTestHandler handler)
    : handler_(std::move(handler)), listener_([this](int fd) -> std::function<void()> {
        auto conn = std::make_shared<HttpTestReply::Connection>(fd);
        base::MutexLock lock(mu_);
        // Registered before the serving thread exists, so the destructor, which acts after the
        // accept thread has ended, reaches every connection.
        connections_.push_back(conn);
        return [this, conn] { Serve(conn); };
      }) {}

// The event wakes handlers inside Pause or WaitForClientClose; the shutdowns end reads on idle
// keep-alive connections. Without both, joining the threads could wait on them.
HttpTestServer::~HttpTestServer() {
  stopping_.Set();
  listener_.Stop([this] {
    base::MutexLock lock(mu_);
    for (auto& c : connections_) c->Shutdown();
  });
}

std::string HttpTestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<HttpTestRequest> HttpTestServer::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

// Counts requests as they are recorded, before their handlers run, so true does not mean that they
// were answered.
bool HttpTestServer::WaitForRequests(std::size_t n) const {
  base::MutexLock lock(mu_);
  return test::WaitFor(
      cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return requests_.size() >= n; }, "requests");
}

void HttpTestServer::Serve(std::shared_ptr<HttpTestReply::Connection> conn) {
  // Lives across requests: a read may take in bytes past the end of one message, and the next
  // parse needs them.
  boost::beast::flat_buffer buffer;
  while (!conn->closed) {
    // A parser handles a single message, so each round makes a new one. The body limit is 64 MiB.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    http::read(conn->socket, buffer, parser, ec);
    // End of stream, a shutdown, a malformed request or an oversized body all end the connection
    // without a reply.
    if (ec) break;
    const auto& msg = parser.get();
    HttpTestRequest request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    for (const auto& field : msg) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = msg.body();
    {
      base::MutexLock lock(mu_);
      // The log gets a copy, so the handler can use its own request without holding mu_.
      requests_.push_back(request);
    }
    cv_.NotifyAll();
    HttpTestReply reply(conn, &stopping_);
    if (handler_) handler_(request, reply);
    if (!reply.replied()) reply.Respond(200, "");
    if (!msg.keep_alive()) break;
  }
  conn->Shutdown();
}

namespace {
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
}  // namespace

ScopedProxyEnv::ScopedProxyEnv() {
  for (const char* name : kProxyVariables) {
    const char* v = std::getenv(name);
    // Copied before unsetenv. nullopt keeps an unset variable apart from one set to an empty
    // value, and the destructor restores each as it was.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
}

ScopedProxyEnv::~ScopedProxyEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Nothing is saved here: the destructor undoes the change only for the names in kProxyVariables.
void ScopedProxyEnv::Set(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

}  // namespace korvalune::test
