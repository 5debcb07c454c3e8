// Opening (and closing) one connection ahead of a first request, so that DNS, TCP and TLS
// are warm when the user speaks.
#pragma once

#include <string>

#include "base/error.h"
#include "base/format.h"

namespace korvalune::net {

struct WarmupResult {
  base::Error tcp_error;  // resolving or connecting failed (nothing else was tried)
  base::Error tls_error;  // the TLS handshake failed
};

// Connects to host:port within timeout; with tls, then runs a TLS handshake (host as server
// name) within another timeout. The connection is closed before returning.
WarmupResult WarmConnection(const std::string& host, const std::string& port, bool tls,
                            base::Duration timeout, const std::string& ca_file = {});

}  // namespace korvalune::net
