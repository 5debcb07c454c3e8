// WebSocket client connections (Boost.Beast): ws and wss, custom handshake headers, a limit
// on the whole dial (connect, proxy tunnel, TLS, upgrade), per-write deadlines, and an HTTP
// CONNECT tunnel when the environment names a proxy for the URL.
//
// One connection serves one reader thread and one writer thread at a time; Close may be
// called from any thread and ends reads and writes in progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "net/http_client.h"

namespace korvalune::net {

struct WebSocketDialOptions {
  Headers headers{};
  // Limit for the whole dial; zero: only the context's deadline.
  base::Duration handshake_timeout{0};
  bool no_proxy = false;
  // Extra certificate authorities to trust (PEM file), in addition to the system's.
  std::string ca_file{};
  // Larger server messages fail the read ("message too big").
  std::size_t max_message = 1u << 20;
};

// Payload of a dial error when the server answered the upgrade request without upgrading.
struct WebSocketHandshakeRefused {
  int status = 0;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Sends one message; fails when it is not sent within timeout (zero: no limit), which also
  // closes the connection. Missed deadlines (here and in Read), and every later failure of a
  // connection closed by one, wrap base::ErrDeadlineExceeded.
  virtual base::Error WriteText(std::string_view data, base::Duration timeout) = 0;
  virtual base::Error WriteBinary(std::string_view data, base::Duration timeout) = 0;
  // Reads the next message; a deadline that passes first fails the read and closes the
  // connection.
  virtual base::Result<WebSocketMessage> Read(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) = 0;
  // Closes the network connection (no closing handshake). Idempotent.
  virtual void Close() = 0;
};

// Dials url (ws:// or wss://) under ctx and options. A refused upgrade fails with a
// WebSocketHandshakeRefused payload carrying the server's status.
base::Result<std::shared_ptr<WebSocketConn>> DialWebSocket(const base::Context& ctx,
                                                           std::string_view url,
                                                           const WebSocketDialOptions& options);

}  // namespace korvalune::net
