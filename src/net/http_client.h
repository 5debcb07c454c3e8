// The HTTP client every outgoing request of the application goes through (libcurl).
//
// One call is one request: no redirects are followed and nothing is retried. The context
// bounds the whole exchange (its deadline and cancellation abort the transfer in flight),
// together with the request's own time limit. Proxies come from the environment through
// ProxyForURL unless the request asks for a direct connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace korvalune::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};  // http or https
  Headers headers{};
  std::string body{};
  // Overall limit (connection, request, reply head and body); zero: only the context's.
  base::Duration timeout{0};
  // Limit for establishing the connection; zero: only the overall limits.
  base::Duration connect_timeout{0};
  // Connect directly, whatever the environment's proxy settings say.
  bool no_proxy = false;
  // Reply bodies read whole are cut here; the cut is reported as a body error.
  std::size_t max_body = 16u << 20;
};

struct HttpResponseHead {
  int status = 0;
  Headers headers;  // in arrival order, names as sent
  // The first value of a header, names compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body{};
  // Set when the body could not be read to its end (connection lost, size limit, context
  // ended); body then holds what arrived.
  base::Error body_error;
  int status() const { return head.status; }
};

struct HttpStreamResult {
  HttpResponseHead head;
  // The body callback asked to stop; not an error.
  bool stopped = false;
  base::Error body_error;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the reply body (at most request.max_body bytes). Fails when
  // no reply head arrived: the error names the method and URL (scheme, host and path only)
  // and wraps the cause; base::ErrCanceled / base::ErrDeadlineExceeded stay reachable.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request) const;

  // Sends the request and hands the reply to callbacks as it arrives: on_head once, when the
  // status and headers are in; on_body with each piece of the body, returning false to stop
  // reading. Fails like Do when no head arrived.
  base::Result<HttpStreamResult> Stream(const base::Context& ctx, const HttpRequest& request,
                                        const std::function<void(const HttpResponseHead&)>& on_head,
                                        const std::function<bool(std::string_view)>& on_body) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The process-wide client (shares DNS and TLS session caches between requests).
HttpClient& DefaultHttpClient();

}  // namespace korvalune::net
