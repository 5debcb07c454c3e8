/*
 * Runs a WebSocket server and a tunnelling proxy on the loopback address, both with blocking calls
 * on the listener's jobs. For the server, each accepted descriptor goes through Serve (TLS if
 * configured), then Upgrade, which records the request, may delay or refuse it, and otherwise
 * calls the test's handler with a WsTestConnection. StreamImpl hides from that class whether TLS
 * lies underneath. The lists of open descriptors are guarded by mu_; each destructor first raises
 * its stop signal, then shuts the listed sockets down so that blocked calls return.
 */
#include "support/ws_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/wait.h"

namespace korvalune::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// One upgraded connection, plain or over TLS.
struct WsTestConnection::Impl {
  virtual ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  virtual std::optional<WsTestMessage> Read() = 0;
  virtual bool Write(std::string_view data, bool binary) = 0;
  // Bytes as they stand, below the WebSocket framing (through TLS when there is TLS).
  virtual bool WriteRaw(std::string_view bytes) = 0;
  virtual void Close() = 0;
  // A descriptor of its own for the socket: the stream closes its descriptor when a close
  // handshake ends, and a shutdown through that number could reach a socket opened since.
  int fd = -1;
  // Write, WriteRaw and Close hold it. Read does not, since a handler blocked for the next message
  // would then hold up another thread's sends.
  base::Mutex write_mu;  // one writer at a time
};

namespace {

// Next is the layer under the WebSocket framing: a TCP socket, or a TLS stream over one. The
// constructor's arguments go through to that layer, so the TLS form takes the socket and the
// context.
template <class Next>
struct StreamImpl final : WsTestConnection::Impl {
  template <class... Args>
  explicit StreamImpl(Args&&... args) : ws(std::forward<Args>(args)...) {}
  websocket::stream<Next> ws;

  std::optional<WsTestMessage> Read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return WsTestMessage{ws.got_binary(), beast::buffers_to_string(buffer.data())};
  }
  bool Write(std::string_view data, bool binary) override {
    base::MutexLock lock(write_mu);
    beast::error_code ec;
    // Set under the same lock as the write, or another thread's call could change the message type
    // in between.
    ws.binary(binary);
    ws.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  bool WriteRaw(std::string_view bytes) override {
    base::MutexLock lock(write_mu);
    beast::error_code ec;
    asio::write(ws.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  void Close() override {
    base::MutexLock lock(write_mu);
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
};

}  // namespace

std::optional<WsTestMessage> WsTestConnection::Read() { return impl_->Read(); }
bool WsTestConnection::SendText(std::string_view text) { return impl_->Write(text, false); }
bool WsTestConnection::SendBinary(std::string_view data) { return impl_->Write(data, true); }

void WsTestConnection::Close() {
  impl_->Close();
  ::shutdown(impl_->fd, SHUT_RDWR);
}

// A shutdown acts on the connection, not on one descriptor, so a Read blocked in the stream ends
// too. No lock is taken, so this works even while a write is stuck.
void WsTestConnection::Drop() { ::shutdown(impl_->fd, SHUT_RDWR); }

bool WsTestConnection::SendCloseFrameOnly() {
  // FIN + close opcode, unmasked, two payload bytes: status 1000.
  static constexpr char kFrame[] = {'\x88', '\x02', '\x03', '\xE8'};
  // Written below the WebSocket stream, which therefore does not know that a close went out and
  // can still read the client's frames.
  return impl_->WriteRaw(std::string_view(kFrame, sizeof kFrame));
}

TlsIdentity MakeSelfSignedIdentity(const std::string& dir) {
  TlsIdentity id{dir + "/cert.pem", dir + "/key.pem"};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    // The field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match the host against the alternative names, and CA:TRUE lets the same certificate
    // serve as the trusted root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* k = std::fopen(id.key_file.c_str(), "w");
    FILE* c = std::fopen(id.cert_file.c_str(), "w");
    ok = k && c && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         PEM_write_X509(c, cert) == 1;
    if (k) std::fclose(k);
    if (c) std::fclose(c);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot make a test certificate");
  return id;
}

void WsTestConnection::Pause(base::Duration d) { stopping_->WaitFor(d); }

WsTestServer::WsTestServer(Handler handler, std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)),
      tls_(std::move(tls)),
      listener_([this](int fd) -> std::function<void()> {
        const int handle = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the server's own, see Impl::fd
        // Listed and counted before the job is handed back, so WaitForIdle and the destructor know
        // of the connection before Serve runs.
        base::MutexLock lock(mu_);
        open_fds_.push_back(handle);
        ++active_;
        return [this, fd, handle] { Serve(fd, handle); };
      }) {}

WsTestServer::~WsTestServer() {
  // Set first, so that a Pause or a delayed handshake ends and Upgrade starts no new handler; the
  // shutdowns then end blocked reads and writes.
  stopping_.Set();
  listener_.Stop([this] {
    base::MutexLock lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  });
}

std::string WsTestServer::URL(std::string_view path) const {
  return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port()) +
         std::string(path);
}

std::vector<HttpTestRequest> WsTestServer::Handshakes() const {
  base::MutexLock lock(mu_);
  return handshakes_;
}

bool WsTestServer::WaitForHandshakes(std::size_t n) const {
  base::MutexLock lock(mu_);
  return test::WaitFor(
      cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return handshakes_.size() >= n; }, "handshakes");
}

bool WsTestServer::WaitForIdle() const {
  base::MutexLock lock(mu_);
  // Connections count from their acceptance, including those refused or failing before the
  // handler. With no client connected yet this is true at once, so a test expecting one should
  // wait for its handshake first.
  return test::WaitFor(
      cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return active_ == 0; }, "connections to end");
}

void WsTestServer::Serve(int fd, int handle) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), fd);
  // Frames go out as written, as a service's do: with Nagle's rule a frame written right after
  // another (a "finished" after its "final") would wait for the client's delayed ACK, ~40 ms.
  beast::error_code nodelay_ec;
  socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);  // a failure only costs latency
  if (tls_) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(tls_->cert_file);
    ctx.use_private_key_file(tls_->key_file, asio::ssl::context::pem);
    auto impl = std::make_shared<StreamImpl<beast::ssl_stream<asio::ip::tcp::socket>>>(
        std::move(socket), ctx);
    impl->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    beast::error_code ec;
    impl->ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    // After a failed TLS handshake no request is recorded and no handler runs, but the steps at
    // the end of Serve still do. Serve keeps its own reference to impl, so ws stays valid after
    // Upgrade moves its copy into the connection.
    if (!ec) Upgrade(impl, impl->ws);
  } else {
    auto impl = std::make_shared<StreamImpl<asio::ip::tcp::socket>>(std::move(socket));
    impl->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    Upgrade(impl, impl->ws);
  }
  {
    base::MutexLock lock(mu_);
    ::shutdown(handle, SHUT_RDWR);
    // Taken off the list before the close below, or the destructor could shut down a number
    // already reused for another socket.
    std::erase(open_fds_, handle);
    --active_;
  }
  ::close(handle);
  cv_.NotifyAll();
  // The socket closes with its stream.
}

template <class Stream>
void WsTestServer::Upgrade(std::shared_ptr<WsTestConnection::Impl> impl, Stream& ws) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::error_code ec;
  // Read here rather than by ws.accept, so that the request can be recorded, delayed or refused
  // before it is answered.
  http::read(ws.next_layer(), buffer, req, ec);
  if (!ec) {
    HttpTestRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    for (const auto& field : req) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      base::MutexLock lock(mu_);
      // Recorded before the delay, so WaitForHandshakes can return while the client still waits
      // for its answer.
      handshakes_.push_back(record);
    }
    cv_.NotifyAll();
    stopping_.WaitFor(base::Duration(handshake_delay_.load()));
    // Loaded after the delay, so a RefuseWith made meanwhile still applies.
    if (const int status = refuse_status_.load(); status != 0) {
      http::response<http::string_body> res(static_cast<http::status>(status), 11);
      res.body() = "refused";
      res.prepare_payload();
      http::write(ws.next_layer(), res, ec);
    } else if (!stopping_.IsSet()) {
      ws.accept(req, ec);
      if (!ec) {
        WsTestConnection conn(std::move(impl), std::move(record), &stopping_);
        if (handler_) handler_(conn);
      }
    }
  }
}

// --- CONNECT proxy -----------------------------------------------------------------------

ConnectProxy::ConnectProxy()
    : listener_([this](int fd) -> std::function<void()> {
        base::MutexLock lock(mu_);
        open_fds_.push_back(fd);
        return [this, fd] { Tunnel(fd); };
      }) {}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  listener_.Stop([this] {
    base::MutexLock lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  });
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ConnectProxy::Targets() const {
  base::MutexLock lock(mu_);
  return targets_;
}

std::vector<std::string> ConnectProxy::Authorizations() const {
  base::MutexLock lock(mu_);
  return auths_;
}

void ConnectProxy::Tunnel(int client) {
  // Reads the CONNECT head byte by byte so nothing after it is consumed.
  std::string head;
  char c;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && ::recv(client, &c, 1, 0) == 1) {
    head.push_back(c);
  }
  int upstream = -1;
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  if (head.starts_with("CONNECT ") && sp2 != std::string::npos) {
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string auth;
    if (auto at = head.find("Proxy-Authorization: "); at != std::string::npos) {
      auth = head.substr(at + 21, head.find("\r\n", at) - at - 21);
    }
    {
      base::MutexLock lock(mu_);
      targets_.push_back(target);
      // Added even when empty, so that entry i belongs to entry i of targets_.
      auths_.push_back(auth);
    }
    const auto colon = target.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
      upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(upstream);
        upstream = -1;
      }
    }
  }
  // A request that is not a CONNECT gets the 502 too, as upstream is still -1 then.
  const std::string answer = upstream >= 0
                                 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                 : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
  ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
  if (upstream >= 0) {
    {
      base::MutexLock lock(mu_);
      open_fds_.push_back(upstream);
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    bool open = true;
    // The 100 ms limit lets an idle tunnel notice stopping_; a time-out leaves both revents at 0
    // and the loop goes round again.
    while (open && !stopping_ && ::poll(fds, 2, 100) >= 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // The end of one direction ends both, so there is no half-closed tunnel; a short send
        // counts as an end too.
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          open = false;
        }
      }
    }
  }
  base::MutexLock lock(mu_);
  // Erased and closed under one lock, which the destructor's loop also takes, so it cannot shut
  // down a reused number. upstream is -1 when no connection was made.
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    std::erase(open_fds_, fd);
    ::close(fd);
  }
}

}  // namespace korvalune::test
