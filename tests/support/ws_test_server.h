// A scripted WebSocket server on 127.0.0.1 (a port of its own) for tests, and an HTTP
// CONNECT proxy to put in front of it.
//
// Each connection runs the test's handler on a thread of its own after the upgrade; the
// handler reads the client's messages and plays frames back. Upgrade requests are recorded;
// the server can refuse them with a status or answer them late.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "support/http_test_server.h"
#include "support/loopback_listener.h"

namespace korvalune::test {

struct WsTestMessage {
  bool binary = false;
  std::string data;
};

class WsTestConnection {
 public:
  const HttpTestRequest& handshake() const { return handshake_; }
  // The next message from the client; nullopt once the client closed or the link broke.
  std::optional<WsTestMessage> Read();
  bool SendText(std::string_view text);
  bool SendBinary(std::string_view data);
  // A closing handshake (close frame), then the connection ends.
  void Close();
  // Drops the TCP connection without a close frame.
  void Drop();
  // Sends a close frame (code 1000) and nothing else: the TCP connection stays open until
  // the handler returns. Plain connections only.
  bool SendCloseFrameOnly();
  // Sleeps d, cut short when the server stops.
  void Pause(base::Duration d);

 private:
  friend class WsTestServer;

 public:
  struct Impl;

 private:
  WsTestConnection(std::shared_ptr<Impl> impl, HttpTestRequest handshake,
                   const base::OneShotEvent* stopping)
      : impl_(std::move(impl)), handshake_(std::move(handshake)), stopping_(stopping) {}
  std::shared_ptr<Impl> impl_;
  HttpTestRequest handshake_;
  const base::OneShotEvent* stopping_;
};

// A certificate and its key (PEM files) for a server that speaks TLS (wss).
struct TlsIdentity {
  std::string cert_file;
  std::string key_file;
};

// Writes a fresh self-signed certificate for "localhost" and 127.0.0.1 into dir; the
// certificate file doubles as the CA file a client should trust.
TlsIdentity MakeSelfSignedIdentity(const std::string& dir);

class WsTestServer {
 public:
  using Handler = std::function<void(WsTestConnection&)>;
  explicit WsTestServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  // Answer upgrade requests with this HTTP status instead of upgrading (0: upgrade).
  void RefuseWith(int status) { refuse_status_ = status; }
  // Wait this long (cut short when the server stops) before answering an upgrade request.
  void DelayHandshake(base::Duration d) { handshake_delay_ = d.count(); }

  std::uint16_t port() const { return listener_.port(); }
  // "ws://127.0.0.1:<port>" (wss with TLS) followed by path.
  std::string URL(std::string_view path = "/") const;
  std::vector<HttpTestRequest> Handshakes() const;
  // Waits until n upgrade requests arrived (bounded, see support/wait.h).
  bool WaitForHandshakes(std::size_t n) const;
  // Waits until every connection handler has returned (bounded, see support/wait.h).
  bool WaitForIdle() const;

 private:
  void Serve(int fd, int handle);
  template <class Stream>
  void Upgrade(std::shared_ptr<WsTestConnection::Impl> impl, Stream& ws);

  Handler handler_;
  std::optional<TlsIdentity> tls_;
  std::atomic<int> refuse_status_{0};
  std::atomic<base::Duration::rep> handshake_delay_{0};
  base::OneShotEvent stopping_;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::vector<HttpTestRequest> handshakes_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<int> open_fds_ KORVALUNE_GUARDED_BY(mu_);
  int active_ KORVALUNE_GUARDED_BY(mu_) = 0;
  LoopbackListener listener_;  // last: its threads use everything above
};

// An HTTP proxy that only tunnels: CONNECT host:port, then bytes both ways. Whatever the
// host, the tunnel leads to 127.0.0.1 at that port, so clients can name remote hosts.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  std::uint16_t port() const { return listener_.port(); }
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // The CONNECT targets seen so far, in order.
  std::vector<std::string> Targets() const;
  // The Proxy-Authorization values seen so far.
  std::vector<std::string> Authorizations() const;

 private:
  void Tunnel(int client);

  std::atomic<bool> stopping_{false};
  mutable base::Mutex mu_;
  std::vector<std::string> targets_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<std::string> auths_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<int> open_fds_ KORVALUNE_GUARDED_BY(mu_);
  LoopbackListener listener_;  // last: its threads use everything above
};

}  // namespace korvalune::test
