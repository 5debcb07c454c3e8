// The one HTTP exchange the companion bridge code needs: a request sent directly (never
// through a proxy) whose reply head is seen first and whose body then arrives in pieces.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace korvalune::agent {

struct BridgeRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  base::Duration connect_timeout = std::chrono::seconds(30);
  // From the end of the request to the status line; zero: no limit of its own.
  base::Duration header_timeout = std::chrono::seconds(30);
};

struct BridgeReplyHead {
  int status = 0;
  std::string content_type;
};

struct BridgeExchange {
  // Set when the exchange failed: before the reply head (head_received false) it is the
  // transport's failure; after it, the body could not be read to its end.
  base::Error error;
  bool head_received = false;
  // The body callback asked to stop; not an error.
  bool stopped = false;
};

// Sends the request under ctx. on_head sees the status and content type once; on_body gets
// the body in pieces and returns false to stop reading. Ends when the body ends, on a
// failure, when a callback stops it, or when ctx ends (a failure with ctx's error).
BridgeExchange ExchangeWithBridge(const base::Context& ctx, const BridgeRequest& request,
                                  const std::function<void(const BridgeReplyHead&)>& on_head,
                                  const std::function<bool(std::string_view)>& on_body);

// True when the URL may carry the bridge token: https to any host, or http to this machine.
bool BridgeURLAllowed(std::string_view url);

}  // namespace korvalune::agent
