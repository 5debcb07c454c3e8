// A small HTTP/1.1 server for local control interfaces: loopback binds only, the request head
// is read and judged before any body byte is read, bounded time for every phase, a bounded
// number of connections (at the cap a new one closes the oldest that runs no handler; when
// every one runs a handler the rest wait in the accept queue), keep-alive with pipelined
// requests answered in order, and a graceful stop that lets answers in flight finish. After a
// large body the allocator's free memory goes back to the system.
//
// Threads: a few I/O threads run the sockets; the handler runs on a fixed pool of handler
// threads, so a slow handler delays only its own connection. The handler may be called from
// several handler threads at once. Nothing of the I/O library leaks into this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvalune::net {

struct ServerHeader {
  std::string name;
  std::string value;
};

struct ServerRequestHead {
  std::string method;  // as sent ("GET")
  std::string target;  // the request target as sent
  // The path of the target (origin or absolute form), the query removed, not percent-decoded.
  std::string path;
  int version = 11;  // 10 or 11
  std::vector<ServerHeader> headers;
  bool has_body = false;  // a Content-Length above 0 or a chunked body follows the head
  std::chrono::steady_clock::time_point received;  // when the head was complete

  // The first value of the header (name without regard to case); nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct ServerRequest {
  ServerRequestHead head;
  std::string body;
};

struct ServerResponse {
  int status = 200;
  std::vector<ServerHeader> headers;  // Content-Length is added by the server
  std::string body;
  bool close = false;  // close the connection after this answer
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Judges a request from its head alone. An answer ends the request: its body is never read,
  // and when it has one the connection is closed after the answer. No answer (nullopt): the
  // body is read and Serve is called.
  virtual std::optional<ServerResponse> OnHead(const ServerRequestHead& head) = 0;
  virtual ServerResponse Serve(const ServerRequest& request) = 0;
};

struct HttpServerOptions {
  // From the first byte of a request (from the accept for the first one) to its last header.
  std::chrono::milliseconds header_timeout{3000};
  // For the whole body, once the handler has asked for it; then the connection is closed.
  std::chrono::milliseconds body_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  // An open connection between two requests.
  std::chrono::milliseconds idle_timeout{60000};
  std::size_t body_limit = 1 << 20;     // larger bodies are answered 413
  std::size_t header_limit = 8 * 1024;  // larger heads are answered 431
  std::size_t max_connections = 256;
  int io_threads = 2;
  int handler_threads = 8;
  // Called once, on an I/O thread, when serving ends on its own because the listener failed
  // for good (not after Shutdown): no new connection is accepted from then on, the ones open
  // are served to their end. Passing errors (out of descriptors, an aborted connection) are
  // retried instead.
  std::function<void(const base::Error&)> on_serve_end;
};

// Splits "host:port" the standard way ("[::1]:80" gives "::1" and "80"); errors read
// "address <addr>: missing port in address" and the like.
[[nodiscard]] base::Error SplitHostPort(std::string_view addr, std::string& host,
                                        std::string& port);

// True for an address of 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, written strictly (no
// shortened IPv4 forms, no zone).
bool IsLoopbackIP(std::string_view host);

class HttpServer {
 public:
  // Resolves host ("localhost" or an address), refuses unless every address it stands for is
  // loopback, binds the first one (an IPv4-mapped address as plain IPv4) and starts serving.
  [[nodiscard]] static base::Result<std::unique_ptr<HttpServer>> Listen(
      std::string_view host, std::string_view port, std::shared_ptr<HttpHandler> handler,
      HttpServerOptions options = {});

  // Stops at once (no grace) unless Shutdown has already run.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address, "127.0.0.1:38787" or "[::1]:38787".
  std::string Address() const;
  std::uint16_t Port() const;

  // Open connections that run no handler: idle keep-alive ones once their last answer is
  // written, ones still waiting for their head, and refused ones that linger. At the cap these
  // make room for a newer connection, oldest first.
  std::size_t WaitingConnections() const;

  // Stops accepting, closes connections that wait for a request, lets requests in progress
  // finish and closes their connections after the answer, all within limit; then closes what
  // is left ("context deadline exceeded") and joins every thread. Handlers still running are
  // waited for. Later and concurrent calls wait for the first one and return no error.
  [[nodiscard]] base::Error Shutdown(std::chrono::milliseconds limit);

  class Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvalune::net
