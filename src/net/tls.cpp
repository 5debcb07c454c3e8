/*
 * Sets up certificate checking for TLS clients in two steps: a context holding the trust roots,
 * then the host each single connection must prove to be. The second step has to come before the
 * handshake, which sends the SNI name and checks the certificate.
 */
#include "net/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace korvalune::net {

boost::asio::ssl::context MakeTLSClientContext(const std::string& ca_file) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (!ca_file.empty()) ctx.load_verify_file(ca_file, ec);
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

bool PrepareTLSClient(SSL* ssl, boost::asio::ssl::verify_mode& mode, const std::string& host) {
  // Only handed back: the caller still has to set it on the stream.
  mode = boost::asio::ssl::verify_peer;
  // SNI only for names, not for address literals.
  const bool literal = host.find(':') != std::string::npos ||
                       host.find_first_not_of("0123456789.") == std::string::npos;
  if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (literal) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace korvalune::net
