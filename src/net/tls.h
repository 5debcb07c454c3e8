// TLS client settings shared by every raw TLS connection (warm-up, WebSocket): the system's
// trust store, peer verification and the host name checked against the certificate.
#pragma once

#include <boost/asio/ssl.hpp>
#include <string>

namespace korvalune::net {

// A client context trusting the system's certificate authorities (plus ca_file when given).
boost::asio::ssl::context MakeTLSClientContext(const std::string& ca_file = {});

// Sets SNI and host name verification on a stream's native handle before its handshake.
// Returns false when the host name cannot be set.
bool PrepareTLSClient(SSL* ssl, boost::asio::ssl::verify_mode& mode, const std::string& host);

}  // namespace korvalune::net
