// A scripted HTTP/1.1 server on 127.0.0.1 (a port of its own) for tests.
//
// Every request is recorded; the test's handler answers it through HttpTestReply: a whole
// reply, a chunked body sent piece by piece with pauses, or a connection closed before or in
// the middle of the reply. A handler that sends nothing gets "200 OK" with an empty body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "support/loopback_listener.h"

namespace korvalune::test {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpTestRequest {
  std::string method;
  std::string target;
  TestHeaders headers;
  std::string body;
  // First value of a header (names without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;  // empty when the part has none
  std::string data;
};

// The parts of a multipart/form-data body, in order; empty when the request is not one or
// the body does not parse.
std::vector<MultipartPart> ParseMultipart(const HttpTestRequest& request);

class HttpTestReply {
 public:
  // A whole reply with Content-Length.
  void Respond(int status, std::string_view body, const TestHeaders& headers = {});
  // A chunked reply: the head, then Chunk() per piece and EndChunked().
  void StartChunked(int status, const TestHeaders& headers = {});
  void Chunk(std::string_view data);
  void EndChunked();
  // Raw bytes, for replies a well-behaved server would not send.
  void Raw(std::string_view bytes);
  // Closes the connection now (before any reply, or in the middle of one).
  void CloseConnection();
  // Waits until the client has closed its side, or d passed, or the server stops.
  bool WaitForClientClose(base::Duration d);
  // Sleeps d, cut short when the server stops.
  void Pause(base::Duration d);
  bool replied() const { return replied_; }

 private:
  friend class HttpTestServer;
  struct Connection;
  HttpTestReply(std::shared_ptr<Connection> conn, const base::OneShotEvent* stopping)
      : conn_(std::move(conn)), stopping_(stopping) {}
  void Send(std::string_view bytes);
  std::shared_ptr<Connection> conn_;
  const base::OneShotEvent* stopping_;
  bool replied_ = false;
  bool closed_ = false;
};

using HttpTestHandler = std::function<void(const HttpTestRequest&, HttpTestReply&)>;

class HttpTestServer {
 public:
  explicit HttpTestServer(HttpTestHandler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "/") const;
  std::vector<HttpTestRequest> Requests() const;
  // Waits until n requests arrived (a hang guard of 10 s); true when they did.
  bool WaitForRequests(std::size_t n) const;

 private:
  void Serve(std::shared_ptr<HttpTestReply::Connection> conn);

  HttpTestHandler handler_;
  base::OneShotEvent stopping_;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::vector<HttpTestRequest> requests_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<HttpTestReply::Connection>> connections_ KORVALUNE_GUARDED_BY(mu_);
  LoopbackListener listener_;  // last: its threads use everything above
};

// Clears the proxy variables of the environment for its life and restores them afterwards:
// tests talk to local servers and set proxies only on purpose.
class ScopedProxyEnv {
 public:
  ScopedProxyEnv();
  ~ScopedProxyEnv();
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;
  void Set(const char* name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvalune::test
