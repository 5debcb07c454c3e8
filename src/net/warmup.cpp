/*
 * Resolves, connects, optionally runs a TLS handshake and closes again, blocking the calling
 * thread on a private io_context. Each asynchronous step shares ec with RunWithTimeout: it is set
 * to would_block before the step starts, and any other value means the step has ended. Lookup and
 * connect share one deadline, while the handshake gets the full timeout anew. A failed lookup or
 * connect returns early with tcp_error; handshake trouble goes into tls_error.
 */
#include "net/warmup.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/resolve.h"
#include "net/tls.h"

namespace korvalune::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An IPv6 host needs brackets to keep its colons apart from the port's: "::1" and "443" give
// "[::1]:443".
std::string JoinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// Runs io until the operation has set ec, closing the socket when timeout passes first.
template <class Close>
bool RunWithTimeout(asio::io_context& io, const boost::system::error_code& ec,
                    base::Duration timeout, Close close) {
  bool timed_out = false;
  asio::steady_timer timer(io, timeout);
  timer.async_wait([&](const boost::system::error_code& ec) {
    // An error here means the timer was cancelled because the operation ended first, so the socket
    // stays open.
    if (ec) return;
    timed_out = true;
    close();
  });
  // The run() at the end of an earlier call leaves io stopped; without a restart the handshake's
  // handlers would not run.
  io.restart();
  // One handler at a time, so the loop sees a finished operation or a timeout at once instead of
  // waiting for the other.
  while (ec == asio::error::would_block && !timed_out && io.run_one() > 0) {
  }
  timer.cancel();
  // Lets the remaining handlers run, because they refer to locals here and in the caller. After a
  // timeout that includes the operation's own, ended by the close. A timer that had already
  // expired when the operation finished can still report a timeout here.
  io.run();
  return timed_out;
}

}  // namespace

WarmupResult WarmConnection(const std::string& host, const std::string& port, bool tls,
                            base::Duration timeout, const std::string& ca_file) {
  WarmupResult result;
  const std::string address = JoinHostPort(host, port);
  asio::io_context io;
  asio::ssl::context ctx = MakeTLSClientContext(ca_file);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  tcp::socket& socket = stream.next_layer();

  // The lookup runs where the time limit can abandon it (the system resolver cannot be
  // interrupted); the connection gets what is left of the limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The background context brings no cancellation of its own, so the deadline is what limits this
  // wait.
  auto endpoints = ResolveTCP(base::Context::Background(), host, port, deadline);
  if (!endpoints) {
    result.tcp_error = base::Is(endpoints.error(), base::ErrDeadlineExceeded())
                           ? base::Errorf("dial tcp %s: i/o timeout", address)
                           : base::Errorf("dial tcp %s: %v", address, endpoints.error());
    return result;
  }
  boost::system::error_code ec = asio::error::would_block;
  asio::async_connect(
      socket, *endpoints,
      [&](const boost::system::error_code& cec, const tcp::endpoint&) { ec = cec; });
  // With a 5 s timeout, a 4 s lookup leaves 1 s. The lower bound of one tick keeps the timer's
  // duration positive when the lookup used up everything.
  const auto left = std::max(base::Duration(1), std::chrono::duration_cast<base::Duration>(
                                                    deadline - std::chrono::steady_clock::now()));
  if (RunWithTimeout(io, ec, left, [&] {
        boost::system::error_code ignored;
        socket.close(ignored);
      })) {
    // ec is not consulted after a timeout: it would only describe the close that the timer caused.
    result.tcp_error = base::Errorf("dial tcp %s: i/o timeout", address);
    return result;
  }
  if (ec) {
    result.tcp_error = base::Errorf("dial tcp %s: %s", address, ec.message());
    return result;
  }
  if (tls) {
    asio::ssl::verify_mode mode{};
    // A failure here skips the handshake but still reaches the close at the end.
    if (!PrepareTLSClient(stream.native_handle(), mode, host)) {
      result.tls_error = base::Errorf("tls: invalid server name %q", host);
    } else {
      stream.set_verify_mode(mode);
      ec = asio::error::would_block;
      stream.async_handshake(asio::ssl::stream_base::client,
                             [&](const boost::system::error_code& hec) { ec = hec; });
      // The full timeout applies again, so a 5 s limit allows about 10 s in all. Closing the TCP
      // socket under the TLS stream makes the pending handshake fail.
      if (RunWithTimeout(io, ec, timeout, [&] {
            boost::system::error_code ignored;
            socket.close(ignored);
          })) {
        result.tls_error = base::Errorf("tls handshake with %s: i/o timeout", address);
      } else if (ec) {
        result.tls_error = base::Errorf("tls handshake with %s: %s", address, ec.message());
      }
    }
  }
  boost::system::error_code ignored;
  // Errors are dropped because the result is already settled. This ends only the TCP connection;
  // no TLS closing message is sent first.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  return result;
}

}  // namespace korvalune::net
