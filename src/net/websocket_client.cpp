#include "net/websocket_client.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>

#include "base/thread.h"
#include "net/proxy.h"
#include "net/resolve.h"
#include "net/tls.h"
#include "net/url.h"

namespace korvalune::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using steady = std::chrono::steady_clock;

constexpr auto kAwait = asio::use_awaitable;

// How long the server may keep the TCP connection open after its close frame (our answer
// goes out at once). Beast would otherwise wait for the end of the stream for ever.
constexpr auto kClosingHandshakeTimeout = std::chrono::seconds(1);

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One running io_context on a thread of its own; everything a connection does runs there.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_("ws-io", [this] { io_.run(); }) {}
  ~Loop() { Stop(); }
  // Ends the thread; handlers not yet run are destroyed with the io_context.
  void Stop() {
    if (!thread_.Joinable()) return;
    work_.reset();
    io_.stop();
    thread_.Join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  base::NamedThread thread_;
};

// Shared between an operation and its deadline timer, whose handler may run after the
// operation has finished.
struct TimerGuard {
  bool finished = false;
  bool timed_out = false;
};

// The stream under the WebSocket layer: TCP, with TLS on top for wss. One type for both,
// chosen when the connection is made, so that the WebSocket layer is compiled once. A plain
// connection leaves its TLS layer unused.
class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::ssl_stream<beast::tcp_stream>;

  Transport(const executor_type& ex, asio::ssl::context& tls_ctx, bool tls)
      : tls_stream_(ex, tls_ctx), tls_(tls) {}

  executor_type get_executor() noexcept { return tls_stream_.get_executor(); }
  // The TLS layer, used or not: through it the WebSocket layer finds the TCP stream.
  next_layer_type& next_layer() noexcept { return tls_stream_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_stream_.async_read_some(b, std::move(handler));
          } else {
            tls_stream_.next_layer().async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_stream_.async_write_some(b, std::move(handler));
          } else {
            tls_stream_.next_layer().async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // The end of the connection after the closing handshake: TLS's close_notify first when
  // there is TLS.
  template <class Handler>
  friend void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
    if (t.tls_) {
      beast::async_teardown(role, t.tls_stream_, std::forward<Handler>(handler));
    } else {
      beast::async_teardown(role, t.tls_stream_.next_layer(), std::forward<Handler>(handler));
    }
  }

 private:
  next_layer_type tls_stream_;
  bool tls_;
};

class Conn final : public WebSocketConn {
 public:
  struct State : std::enable_shared_from_this<State> {
    State(const Transport::executor_type& ex, asio::ssl::context& tls_ctx, bool tls)
        : ws(ex, tls_ctx, tls) {}
    websocket::stream<Transport> ws;
    asio::steady_timer close_timer{ws.get_executor()};
    bool closed = false;
    // The server sent a close frame: a read that fails afterwards reports the close.
    bool peer_closed = false;
    // Closed because an operation missed its deadline: later failures say so.
    bool deadline_closed = false;
    void CloseNow() {
      if (closed) return;
      closed = true;
      error_code ignored;
      auto& sock = beast::get_lowest_layer(ws).socket();
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
    // After the opening handshake: the cap on incoming messages, and a limit on the closing
    // handshake the server starts.
    void Opened(std::size_t max_message) {
      ws.read_message_max(max_message);
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close || peer_closed) return;
        peer_closed = true;
        close_timer.expires_after(kClosingHandshakeTimeout);
        close_timer.async_wait([weak = this->weak_from_this()](const error_code& ec) {
          if (auto s = weak.lock(); s && !ec) s->CloseNow();
        });
      });
    }
  };

  Conn(std::unique_ptr<Loop> loop, std::shared_ptr<State> state)
      : loop_(std::move(loop)), state_(std::move(state)) {}
  ~Conn() override {
    // The thread ends first so that nothing touches the stream while it goes; the stream
    // goes before the io_context it was made with.
    loop_->Stop();
    state_.reset();
    loop_.reset();
  }

  base::Error WriteText(std::string_view data, base::Duration timeout) override {
    return Write(data, false, timeout);
  }
  base::Error WriteBinary(std::string_view data, base::Duration timeout) override {
    return Write(data, true, timeout);
  }

  base::Result<WebSocketMessage> Read(std::optional<steady::time_point> deadline) override {
    std::promise<std::pair<error_code, WebSocketMessage>> done;
    auto future = done.get_future();
    asio::co_spawn(
        loop_->io(),
        [s = state_, deadline, &done]() -> asio::awaitable<void> {
          asio::steady_timer timer(s->ws.get_executor());
          auto guard = std::make_shared<TimerGuard>();
          if (deadline) {
            timer.expires_at(*deadline);
            timer.async_wait([s, guard](const error_code& ec) {
              if (!ec && !guard->finished) {
                guard->timed_out = true;
                s->deadline_closed = true;
                s->CloseNow();
              }
            });
          }
          beast::flat_buffer buffer;
          error_code ec;
          if (s->closed) {
            ec = asio::error::not_connected;
          } else {
            co_await s->ws.async_read(buffer, asio::redirect_error(kAwait, ec));
          }
          guard->finished = true;
          timer.cancel();
          if (guard->timed_out || (ec && s->deadline_closed)) {
            ec = asio::error::timed_out;
          } else if (ec && s->peer_closed) {
            ec = websocket::error::closed;
          }
          WebSocketMessage msg{s->ws.got_binary(), beast::buffers_to_string(buffer.data())};
          done.set_value({ec, std::move(msg)});
        },
        asio::detached);
    auto [ec, msg] = future.get();
    if (ec) return std::unexpected(Describe("read", ec));
    return msg;
  }

  void Close() override {
    asio::post(loop_->io(), [s = state_] { s->CloseNow(); });
  }

 private:
  static base::Error Describe(const char* op, const error_code& ec) {
    if (ec == asio::error::timed_out) {
      return base::Errorf("websocket %s: %w (i/o timeout)", op, base::ErrDeadlineExceeded());
    }
    if (ec == websocket::error::closed) return base::Errorf("websocket %s: closed by peer", op);
    if (ec == websocket::error::message_too_big) {
      return base::Errorf("websocket %s: message too big", op);
    }
    return base::Errorf("websocket %s: %s", op, ec.message());
  }

  // Waits for the write to end, so the caller's bytes stay alive for it: they are not copied.
  base::Error Write(std::string_view data, bool binary, base::Duration timeout) {
    std::promise<error_code> done;
    auto future = done.get_future();
    asio::co_spawn(
        loop_->io(),
        [s = state_, data, binary, timeout, &done]() -> asio::awaitable<void> {
          asio::steady_timer timer(s->ws.get_executor());
          auto guard = std::make_shared<TimerGuard>();
          if (timeout > base::Duration::zero()) {
            timer.expires_after(timeout);
            timer.async_wait([s, guard](const error_code& ec) {
              if (!ec && !guard->finished) {
                guard->timed_out = true;
                s->deadline_closed = true;
                s->CloseNow();
              }
            });
          }
          error_code ec;
          if (s->closed) {
            ec = asio::error::not_connected;
          } else {
            s->ws.binary(binary);
            co_await s->ws.async_write(asio::buffer(data), asio::redirect_error(kAwait, ec));
          }
          guard->finished = true;
          timer.cancel();
          if (guard->timed_out || (ec && s->deadline_closed)) ec = asio::error::timed_out;
          done.set_value(ec);
        },
        asio::detached);
    const error_code ec = future.get();
    return ec ? Describe("write", ec) : base::Error();
  }

  std::unique_ptr<Loop> loop_;
  std::shared_ptr<State> state_;
};

struct DialResult {
  error_code ec;
  std::string detail;  // what failed, for the error text
  int refused_status = 0;
};

// Connects the lowest layer to the first hop's endpoints (the proxy or the server itself),
// and opens the CONNECT tunnel when a proxy is in the way.
asio::awaitable<DialResult> ConnectTCP(beast::tcp_stream& stream, const URL& target,
                                       const std::optional<URL>& proxy,
                                       const std::string& proxy_auth,
                                       const std::vector<tcp::endpoint>& endpoints) {
  DialResult r;
  const URL& first = proxy ? *proxy : target;
  co_await stream.async_connect(endpoints, asio::redirect_error(kAwait, r.ec));
  if (r.ec) {
    r.detail = "dial tcp " + first.HostPort();
    co_return r;
  }
  // Small frames (streamed audio) go out at once: without this, a frame written right after
  // another waits for the peer's delayed acknowledgement (about 40 ms).
  beast::error_code nodelay_ec;
  stream.socket().set_option(tcp::no_delay(true), nodelay_ec);  // a failure only costs latency
  if (!proxy) co_return r;
  const std::string authority = target.HostPort();
  http::request<http::empty_body> req(http::verb::connect, authority, 11);
  req.set(http::field::host, authority);
  if (!proxy_auth.empty()) req.set(http::field::proxy_authorization, "Basic " + proxy_auth);
  co_await http::async_write(stream, req, asio::redirect_error(kAwait, r.ec));
  if (r.ec) {
    r.detail = "proxyconnect tcp";
    co_return r;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(kAwait, r.ec));
  if (r.ec) {
    r.detail = "proxyconnect tcp";
    co_return r;
  }
  if (parser.get().result_int() != 200) {
    r.ec = asio::error::connection_refused;
    r.detail = "proxyconnect tcp: proxy answered " + std::to_string(parser.get().result_int());
  }
  co_return r;
}

asio::awaitable<DialResult> Upgrade(websocket::stream<Transport>& ws, const URL& url,
                                    const Headers& headers) {
  DialResult r;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.insert(k, v);
  }));
  websocket::response_type res;
  const std::string host =
      url.port.empty() ? (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host)
                       : url.HostPort();
  co_await ws.async_handshake(res, host, url.Target(), asio::redirect_error(kAwait, r.ec));
  if (r.ec) {
    r.detail = "websocket handshake";
    if (r.ec == websocket::error::upgrade_declined) r.refused_status = res.result_int();
  }
  co_return r;
}

}  // namespace

base::Result<std::shared_ptr<WebSocketConn>> DialWebSocket(const base::Context& ctx,
                                                           std::string_view url_text,
                                                           const WebSocketDialOptions& options) {
  const std::string shown = URLForLog(url_text);
  auto fail = [&](const base::Error& cause) -> base::Result<std::shared_ptr<WebSocketConn>> {
    return std::unexpected(base::Errorf("dial %s: %w", shown, cause));
  };
  if (base::Error err = ctx.Err()) return fail(err);
  const auto url = ParseURL(url_text);
  if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->host.empty()) {
    return fail(base::Error("not a ws or wss URL"));
  }
  for (const auto& [k, v] : options.headers) {
    if (k.find_first_of(":\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      return fail(base::Errorf("invalid header %q", k));
    }
  }
  std::optional<URL> proxy;
  std::string proxy_auth;
  if (!options.no_proxy) {
    if (auto p = ProxyForURL(*url)) {
      proxy = ParseURL(*p);
      if (!proxy || proxy->host.empty() || proxy->scheme != "http") {
        return fail(base::Error("unsupported proxy in the environment"));
      }
      if (proxy->has_userinfo) {
        // user:password of the proxy URL, for Basic authentication.
        proxy_auth = Base64(proxy->user + ":" + proxy->password);
      }
    }
  }

  std::optional<steady::time_point> deadline = ctx.Deadline();
  if (options.handshake_timeout > base::Duration::zero()) {
    const auto own = steady::now() + options.handshake_timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  // The name lookup comes first, on its own: the system resolver cannot be interrupted, so
  // the dial stops waiting for it at the deadline or on cancellation.
  const URL& first_hop = proxy ? *proxy : *url;
  auto endpoints = ResolveTCP(ctx, first_hop.host, first_hop.PortOrDefault(), deadline);
  if (!endpoints) {
    if (ctx.Done()) return fail(ctx.Err());
    return fail(base::Errorf("dial tcp %s: %w", first_hop.HostPort(), endpoints.error()));
  }

  auto loop = std::make_unique<Loop>();
  auto& io = loop->io();
  const bool tls = url->scheme == "wss";
  asio::ssl::context tls_ctx = MakeTLSClientContext(options.ca_file);

  auto state = std::make_shared<Conn::State>(io.get_executor(), tls_ctx, tls);
  beast::tcp_stream* lowest = &beast::get_lowest_layer(state->ws);

  std::promise<DialResult> done;
  auto future = done.get_future();
  bool canceled = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (deadline) lowest->expires_at(*deadline);
        DialResult r = co_await ConnectTCP(*lowest, *url, proxy, proxy_auth, *endpoints);
        if (!r.ec && tls) {
          auto& stream = state->ws.next_layer().next_layer();
          asio::ssl::verify_mode mode{};
          if (!PrepareTLSClient(stream.native_handle(), mode, url->host)) {
            r.ec = asio::error::invalid_argument;
            r.detail = "tls: invalid server name";
          } else {
            stream.set_verify_mode(mode);
            co_await stream.async_handshake(asio::ssl::stream_base::client,
                                            asio::redirect_error(kAwait, r.ec));
            if (r.ec) r.detail = "tls handshake";
          }
        }
        if (!r.ec) r = co_await Upgrade(state->ws, *url, options.headers);
        // From here on each operation brings its own deadline.
        lowest->expires_never();
        done.set_value(std::move(r));
      },
      asio::detached);
  DialResult r;
  {
    auto registration = ctx.OnDone([&io, lowest, &canceled] {
      asio::post(io, [lowest, &canceled] {
        canceled = true;
        lowest->close();
      });
    });
    r = future.get();
  }
  // The cancel callback may have been posted just before the dial finished: let it run.
  std::promise<void> drained;
  asio::post(io, [&] { drained.set_value(); });
  drained.get_future().wait();

  if (canceled || r.ec) {
    loop->Stop();
    state.reset();
  }
  if (canceled || (r.ec && ctx.Done())) return fail(ctx.Err());
  if (r.ec) {
    if (r.refused_status != 0) {
      return std::unexpected(base::Error::Typed(
          base::Sprintf("dial %s: websocket: bad handshake (status %d)", shown, r.refused_status),
          WebSocketHandshakeRefused{r.refused_status}));
    }
    if (r.ec == beast::error::timeout) {
      return fail(base::Errorf("%s: %w (i/o timeout)", r.detail, base::ErrDeadlineExceeded()));
    }
    return fail(base::Errorf("%s: %s", r.detail, r.ec.message()));
  }
  // Set on the connection's own thread, where everything else touches the stream.
  std::promise<void> opened;
  asio::post(io, [&] {
    state->Opened(options.max_message);
    opened.set_value();
  });
  opened.get_future().wait();
  return std::shared_ptr<WebSocketConn>(std::make_shared<Conn>(std::move(loop), std::move(state)));
}

}  // namespace korvalune::net
