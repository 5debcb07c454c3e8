/*
 * Performs one HTTP exchange with the bridge by mapping the request onto the shared client's
 * Stream call. A child context and an optional timer limit the wait for the reply head; once the
 * head arrives, the timer is stopped and the body depends on the caller's context. The outcome
 * separates a failure to get a reply from a body that broke off.
 */
#include "agent/bridge_transport.h"

#include <atomic>

#include "base/clock.h"
#include "net/http_client.h"
#include "net/url.h"

namespace korvalune::agent {

bool BridgeURLAllowed(std::string_view url) { return net::MaySendSecretTo(url); }

BridgeExchange ExchangeWithBridge(const base::Context& ctx, const BridgeRequest& request,
                                  const std::function<void(const BridgeReplyHead&)>& on_head,
                                  const std::function<bool(std::string_view)>& on_body) {
  net::HttpRequest req;
  req.method = request.method;
  req.url = request.url;
  req.headers = request.headers;
  req.body = request.body;
  req.connect_timeout = request.connect_timeout;
  // The bridge is on this machine: the token and the conversation never go through a proxy.
  req.no_proxy = true;

  // The reply head must come within its own limit; the body may take as long as it needs.
  auto [head_ctx, cancel] = base::WithCancel(ctx);
  // Shared with the timer callback, which owns its own reference and so may still run after this
  // function has returned. The flags are atomic because the callback may run on another thread.
  struct HeadWatch {
    std::atomic<bool> arrived{false};
    std::atomic<bool> expired{false};
    base::CancelFunc cancel;
  };
  auto watch = std::make_shared<HeadWatch>();
  watch->cancel = cancel;
  std::shared_ptr<base::Timer> timer;
  if (request.header_timeout > base::Duration::zero()) {
    timer = base::RealClock().AfterFunc(request.header_timeout, [watch] {
      if (watch->arrived) return;
      watch->expired = true;
      watch->cancel();
    });
  }

  BridgeExchange ex;
  auto result = net::DefaultHttpClient().Stream(
      head_ctx, req,
      [&](const net::HttpResponseHead& head) {
        watch->arrived = true;
        if (timer) timer->Stop();
        ex.head_received = true;
        on_head(BridgeReplyHead{head.status, head.Header("Content-Type")});
      },
      on_body);
  if (timer) timer->Stop();
  cancel();

  if (!result) {
    // Reset because the head callback may already have set it before Stream failed.
    ex.head_received = false;
    // The timeout message is used only if the timer fired and the caller's own context is still
    // live; otherwise the caller's cancellation would be reported as a slow head.
    ex.error = watch->expired && !ctx.Done()
                   ? base::Errorf("等待响应头超过 %v: %w", request.header_timeout, result.error())
                   : result.error();
    return ex;
  }
  ex.head_received = true;
  ex.stopped = result->stopped;
  ex.error = result->body_error;
  return ex;
}

}  // namespace korvalune::agent
