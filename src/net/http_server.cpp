#include "net/http_server.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <list>
#include <thread>

#include "base/mutex.h"
#include "base/thread.h"
#include "base/thread_annotations.h"

namespace korvalune::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// An accept error after which the listener never accepts again (its socket closed, shut down
// or replaced underneath), as opposed to a passing one that a later accept may not meet.
bool ListenerLost(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8u << 20;
// After a body larger than this the freed memory is handed back to the system: the allocator
// keeps it otherwise, and a resident process would stay at its peak.
constexpr std::size_t kTrimAfterBody = 256u << 10;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The path of an origin-form ("/a?b") or absolute-form ("http://h:1/a?b") target.
std::string TargetPath(std::string_view target) {
  if (!target.starts_with('/')) {
    const std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const std::size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

ServerResponse PlainAnswer(int status, std::string_view text) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  r.body = std::string(text) + "\n";
  r.close = true;
  return r;
}

}  // namespace

std::optional<std::string_view> ServerRequestHead::Header(std::string_view name) const {
  for (const ServerHeader& h : headers) {
    if (EqualFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

base::Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    return base::Error(fmt::format("address {}: {}", addr, why));
  };
  std::size_t last = addr.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (addr.starts_with('[')) {
    const std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != last) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    h = addr.substr(1, end - 1);
    if (addr.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
    if (addr.find(']', end + 1) != std::string_view::npos) {
      return fail("unexpected ']' in address");
    }
  } else {
    h = addr.substr(0, last);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (addr.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (addr.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  host = std::string(h);
  port = std::string(addr.substr(last + 1));
  return {};
}

bool IsLoopbackIP(std::string_view host) {
  if (host.find('%') != std::string_view::npos) return false;  // no zones
  boost::system::error_code ec;
  const asio::ip::address a = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

class Session;

class HttpServer::Impl {
 public:
  Impl(std::shared_ptr<HttpHandler> handler, HttpServerOptions options)
      : handler_(std::move(handler)),
        options_(std::move(options)),
        work_(asio::make_work_guard(ioc_)),
        pool_(static_cast<std::size_t>(std::max(1, options_.handler_threads))),
        accept_strand_(asio::make_strand(ioc_)),
        acceptor_(accept_strand_),
        retry_(accept_strand_) {}

  // A stop at destruction has no one to report to: whatever it found is dropped on purpose.
  // Stop without grace: its only error says that open requests were cut off, which is what a
  // server going away does.
  ~Impl() { Stop(std::chrono::milliseconds(0)).IgnoreError(); }

  base::Error Bind(const tcp::endpoint& ep) {
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) local_ = acceptor_.local_endpoint(ec);
    if (ec) {
      return base::Error(fmt::format("listen tcp {}: {}", FormatEndpoint(ep), ec.message()));
    }
    return {};
  }

  void Start() {
    asio::post(accept_strand_, [this] { Accept(); });
    const int n = std::max(1, options_.io_threads);
    for (int i = 0; i < n; ++i)
      io_threads_.push_back(base::NamedThread("http-io", [this] { ioc_.run(); }));
  }

  static std::string FormatEndpoint(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  std::string Address() const { return FormatEndpoint(local_); }
  std::size_t WaitingConnections() const;
  std::uint16_t Port() const { return local_.port(); }

  base::Error Stop(std::chrono::milliseconds limit);

  // Session bookkeeping (any thread).
  void Removed();
  // A connection can make room again (it waits for a request or lingers): accepting paused at
  // the cap goes on.
  void CanMakeRoom();

  // Gives the memory of a large body back to the system, on the handler pool (never on the
  // request's path) and once at a time.
  void TrimAllocator() {
    if (trim_pending_.exchange(true)) return;
    asio::post(pool_, [this] {
      ::malloc_trim(0);
      trim_pending_ = false;
    });
  }

  HttpHandler& handler() { return *handler_; }
  const HttpServerOptions& options() const { return options_; }
  asio::thread_pool& pool() { return pool_; }

 private:
  void Accept();  // on the accept strand
  // The oldest live session that runs no handler; none when every one runs one.
  std::shared_ptr<Session> OldestEvictableLocked() KORVALUNE_REQUIRES(mu_);

  std::shared_ptr<HttpHandler> handler_;
  const HttpServerOptions options_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  asio::strand<asio::io_context::executor_type> accept_strand_;
  tcp::acceptor acceptor_;               // accept strand only (after Bind)
  asio::steady_timer retry_;             // accept strand only
  tcp::endpoint local_;                  // set once by Bind
  std::vector<base::NamedThread> io_threads_;  // the io_context's loops: started by Start,
                                               // joined by Stop
  std::atomic<bool> trim_pending_{false};

  // Serialises Stop: a second caller waits for the first.
  base::Mutex stop_mu_;
  bool stopped_ KORVALUNE_GUARDED_BY(stop_mu_) = false;
  // Guards the connection count, the set of live sessions and the accept state; taken after
  // stop_mu_ when both are held.
  mutable base::Mutex mu_ KORVALUNE_ACQUIRED_AFTER(stop_mu_);
  base::CondVar cv_;  // signalled when a session ends
  std::size_t active_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool accept_paused_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool stopping_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::list<std::weak_ptr<Session>> sessions_ KORVALUNE_GUARDED_BY(mu_);

  friend class Session;
};

// One connection. Every member is touched only on the session's strand; the handler runs on
// the server's handler pool with copies of what it needs.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHead(); });
  }

  // Graceful stop: close now when no request is under way, else after its answer.
  void Stop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->phase_ != Phase::kBusy) self->stream_.socket().close();
    });
  }
  void ForceClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      self->stream_.socket().close();
    });
  }

  // True while no handler runs for this connection: it waits for a request (idle keep-alive
  // included) or drains a refused one. Read from any thread.
  // An eviction already under way counts as not evictable, so none is picked twice.
  bool Evictable() const {
    return evictable_.load(std::memory_order_relaxed) && !evicting_.load(std::memory_order_relaxed);
  }
  // Makes room for a newer connection: closes this one unless a request began meanwhile.
  void Evict() {
    evicting_ = true;
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->evictable_.load(std::memory_order_relaxed)) return self->Close();
      self->evicting_ = false;
    });
  }

 private:
  enum class Phase { kIdle, kHead, kBusy };

  const HttpServerOptions& options() const { return server_.options(); }

  void WaitNext() {
    if (stopping_) return Close();
    if (buffer_.size() > 0) return ReadHead();  // a pipelined request is already here
    phase_ = Phase::kIdle;
    evictable_ = true;
    server_.CanMakeRoom();
    stream_.expires_after(options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    if (stopping_) return Close();
    phase_ = Phase::kHead;
    evictable_ = true;
    server_.CanMakeRoom();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().header_limit));
    parser_->body_limit(boost::none);  // the handler judges the head first; see OnBodyWanted
    stream_.expires_after(options().header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return Write(PlainAnswer(431, "request header fields too large"));
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Write(PlainAnswer(400, "bad request"));
    }
    if (ec) return Close();
    phase_ = Phase::kBusy;
    evictable_ = false;
    stream_.expires_never();
    const auto& msg = parser_->get();
    ServerRequestHead head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.path = TargetPath(head.target);
    head.version = static_cast<int>(msg.version());
    for (const auto& field : msg) {
      head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    head.received = std::chrono::steady_clock::now();
    head.has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    keep_alive_ = msg.keep_alive();
    auto shared = std::make_shared<ServerRequest>();
    shared->head = std::move(head);
    asio::post(server_.pool(), [self = shared_from_this(), shared] {
      std::optional<ServerResponse> answer =
          self->CallHandler([&] { return self->server_.handler().OnHead(shared->head); });
      asio::post(self->stream_.get_executor(),
                 [self, shared, answer = std::move(answer)]() mutable {
                   if (!answer) return self->ReadBody(std::move(shared));
                   if (shared->head.has_body) answer->close = true;
                   self->Write(std::move(*answer));
                 });
    });
  }

  template <class F>
  static auto CallHandler(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      return PlainAnswer(500, "internal server error");
    }
  }

  void ReadBody(std::shared_ptr<ServerRequest> request) {
    if (!request->head.has_body) return Serve(std::move(request));
    if (parser_->content_length().value_or(0) > options().body_limit) {
      return Write(PlainAnswer(413, "request body too large"));
    }
    parser_->body_limit(options().body_limit);
    auto read = [self = shared_from_this(), request] {
      self->stream_.expires_after(self->options().body_timeout);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self, request](beast::error_code ec, std::size_t) mutable {
                         if (ec == http::error::body_limit) {
                           return self->Write(PlainAnswer(413, "request body too large"));
                         }
                         if (ec) return self->Close();
                         self->stream_.expires_never();
                         request->body = self->parser_->release().body();
                         if (request->body.size() > kTrimAfterBody) self->trim_after_write_ = true;
                         self->Serve(std::move(request));
                       });
    };
    const std::optional<std::string_view> expect = request->head.Header("Expect");
    if (expect && EqualFold(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options().write_timeout);
      return asio::async_write(
          stream_, asio::buffer(kContinue.data(), kContinue.size()),
          [self = shared_from_this(), read](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            read();
          });
    }
    read();
  }

  void Serve(std::shared_ptr<ServerRequest> request) {
    asio::post(server_.pool(), [self = shared_from_this(), request] {
      ServerResponse answer = CallHandler([&] { return self->server_.handler().Serve(*request); });
      asio::post(self->stream_.get_executor(),
                 [self, answer = std::move(answer)]() mutable { self->Write(std::move(answer)); });
    });
  }

  void Write(ServerResponse answer) {
    phase_ = Phase::kBusy;
    evictable_ = false;
    const bool close = answer.close || !keep_alive_ || stopping_;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
    res->result(static_cast<unsigned>(answer.status));
    for (ServerHeader& h : answer.headers) {
      if (EqualFold(h.name, "Connection")) continue;  // decided here
      res->insert(h.name, h.value);
    }
    res->body() = std::move(answer.body);
    res->keep_alive(!close);
    res->prepare_payload();
    stream_.expires_after(options().write_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, close](beast::error_code ec, std::size_t) {
                        if (self->trim_after_write_) {
                          self->trim_after_write_ = false;
                          self->buffer_.shrink_to_fit();
                          self->server_.TrimAllocator();
                        }
                        if (ec) return self->Close();
                        if (close) return self->LingerThenClose();
                        self->stream_.expires_never();
                        self->WaitNext();
                      });
  }

  // A refused request's sender may still be writing its body: what it sends is dropped unread
  // for a short while, so the answer is not destroyed by a reset before the peer reads it.
  void LingerThenClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    evictable_ = true;
    server_.CanMakeRoom();
    stream_.expires_after(kLingerTime);
    Drain(std::make_shared<std::array<char, 16384>>(), 0);
  }

  void Drain(std::shared_ptr<std::array<char, 16384>> sink, std::size_t dropped) {
    if (dropped > kLingerBytes) return Close();
    stream_.async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink, dropped](
                                                     beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->Drain(sink, dropped + n);
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    server_.Removed();
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Phase phase_ = Phase::kHead;
  std::atomic<bool> evictable_{false};  // written on the strand only
  std::atomic<bool> evicting_{false};   // set by the accept strand, cleared on the strand
  bool keep_alive_ = true;
  bool trim_after_write_ = false;  // the request just served had a large body
  bool stopping_ = false;
  bool closed_ = false;
};

void HttpServer::Impl::Accept() {
  acceptor_.async_accept(
      asio::make_strand(ioc_),
      asio::bind_executor(accept_strand_, [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec && ListenerLost(ec)) {
          bool stopping;
          {
            base::MutexLock lock(mu_);
            stopping = stopping_;
          }
          if (!stopping && options_.on_serve_end) {
            options_.on_serve_end(base::Error(fmt::format("accept tcp {}: {}",
                                                          FormatEndpoint(local_), ec.message())));
          }
          return;
        }
        if (ec) {
          // Out of descriptors and the like: try again a little later, never spin.
          retry_.expires_after(std::chrono::milliseconds(50));
          retry_.async_wait([this](beast::error_code e) {
            if (!e && acceptor_.is_open()) Accept();
          });
          return;
        }
        std::shared_ptr<Session> session;
        std::shared_ptr<Session> evicted;
        bool more = false;
        {
          base::MutexLock lock(mu_);
          if (stopping_) return;  // the socket closes as it goes
          session = std::make_shared<Session>(*this, std::move(socket));
          ++active_;
          sessions_.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
          // At the cap the oldest connection that runs no handler makes room, so connections
          // that never send a request cannot keep a real one waiting.
          if (active_ > options_.max_connections) evicted = OldestEvictableLocked();
          sessions_.push_back(session);
          // Accepting goes on at the cap while a connection can make room; when every one
          // runs a handler, the one over the cap waits for a slot with the rest in the queue.
          more = active_ <= options_.max_connections || evicted != nullptr;
          accept_paused_ = !more;
        }
        if (evicted) evicted->Evict();
        session->Start();
        if (more) Accept();
      }));
}

std::shared_ptr<Session> HttpServer::Impl::OldestEvictableLocked() {
  for (const std::weak_ptr<Session>& w : sessions_) {
    std::shared_ptr<Session> s = w.lock();
    if (s && s->Evictable()) return s;
  }
  return nullptr;
}

std::size_t HttpServer::Impl::WaitingConnections() const {
  base::MutexLock lock(mu_);
  std::size_t n = 0;
  for (const std::weak_ptr<Session>& w : sessions_) {
    std::shared_ptr<Session> s = w.lock();
    if (s && s->Evictable()) ++n;
  }
  return n;
}

void HttpServer::Impl::Removed() {
  {
    base::MutexLock lock(mu_);
    --active_;
  }
  cv_.NotifyAll();
  CanMakeRoom();
}

void HttpServer::Impl::CanMakeRoom() {
  {
    base::MutexLock lock(mu_);
    if (!accept_paused_ || stopping_) return;
    accept_paused_ = false;
  }
  asio::post(accept_strand_, [this] { Accept(); });
}

base::Error HttpServer::Impl::Stop(std::chrono::milliseconds limit) {
  base::MutexLock stop_lock(stop_mu_);
  if (stopped_) return {};
  stopped_ = true;
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    for (auto& w : sessions_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  asio::post(accept_strand_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
  for (auto& s : live) s->Stop();
  base::Error err;
  {
    base::MutexLock lock(mu_);
    const bool done =
        cv_.WaitFor(mu_, limit, [&]() KORVALUNE_REQUIRES(mu_) { return active_ == 0; });
    if (!done) err = base::Error("context deadline exceeded");
  }
  if (err) {
    for (auto& s : live) s->ForceClose();
  }
  live.clear();
  // Handlers still running finish; their answers then meet closed sockets.
  pool_.join();
  work_.reset();
  ioc_.stop();
  for (base::NamedThread& t : io_threads_) t.Join();
  io_threads_.clear();
  return err;
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  // As ~Impl: requests still open are cut off, and there is nobody left to tell.
  if (impl_) impl_->Stop(std::chrono::milliseconds(0)).IgnoreError();
}

std::string HttpServer::Address() const { return impl_->Address(); }
std::uint16_t HttpServer::Port() const { return impl_->Port(); }
std::size_t HttpServer::WaitingConnections() const { return impl_->WaitingConnections(); }

base::Error HttpServer::Shutdown(std::chrono::milliseconds limit) { return impl_->Stop(limit); }

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view host,
                                                             std::string_view port,
                                                             std::shared_ptr<HttpHandler> handler,
                                                             HttpServerOptions options) {
  const std::string where = fmt::format("{}:{}", host, port);
  std::vector<tcp::endpoint> endpoints;
  try {
    asio::io_context resolve_ctx;
    tcp::resolver resolver(resolve_ctx);
    if (host.find('%') != std::string_view::npos) {
      return std::unexpected(
          base::Error(fmt::format("listen tcp {}: zoned addresses are not served", where)));
    }
    boost::system::error_code parse_ec;
    asio::ip::make_address(std::string(host), parse_ec);
    const bool numeric = !parse_ec;
    auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
    if (numeric) flags |= tcp::resolver::numeric_host;
    for (const auto& entry : resolver.resolve(std::string(host), std::string(port), flags)) {
      tcp::endpoint ep = entry.endpoint();
      if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
        ep = tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()),
                           ep.port());
      }
      endpoints.push_back(ep);
    }
  } catch (const boost::system::system_error& e) {
    return std::unexpected(base::Error(fmt::format("listen tcp {}: {}", where, e.what())));
  }
  if (endpoints.empty()) {
    return std::unexpected(base::Error(fmt::format("listen tcp {}: no address", where)));
  }
  for (const tcp::endpoint& ep : endpoints) {
    if (!ep.address().is_loopback()) {
      return std::unexpected(base::Error(fmt::format("listen tcp {}: {} is not a loopback address",
                                                     where, ep.address().to_string())));
    }
  }
  // Prefer IPv4, as a name that stands for both families is served on one socket.
  auto chosen = std::find_if(endpoints.begin(), endpoints.end(),
                             [](const tcp::endpoint& ep) { return ep.address().is_v4(); });
  if (chosen == endpoints.end()) chosen = endpoints.begin();
  auto impl = std::make_shared<Impl>(std::move(handler), std::move(options));
  if (base::Error err = impl->Bind(*chosen)) return std::unexpected(err);
  impl->Start();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace korvalune::net
