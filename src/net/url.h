// URL pieces the network code needs: scheme, host, port, path and the loopback test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvalune::net {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets; empty when the URL has none
  std::string port;    // as written; empty when absent
  std::string path;    // "/" when absent
  std::string query;   // without "?"
  bool has_userinfo = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded

  // The port as written, or the scheme's default (443 for https and wss, 80 otherwise).
  std::string PortOrDefault() const;
  // host:port with IPv6 hosts in brackets.
  std::string HostPort() const;
  // path plus "?query" when there is one.
  std::string Target() const;
  bool Secure() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute URL (any scheme); nullopt when it does not parse.
std::optional<URL> ParseURL(std::string_view text);

// Literal loopback addresses (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) and exactly
// "localhost", which every dial of this module resolves locally. Decides both where secrets
// may travel in clear and which hosts bypass a proxy.
bool IsLoopbackHost(std::string_view host);

// True when a bearer token or key may travel to this URL: https/wss to any host, or
// http/ws to a loopback host.
bool MaySendSecretTo(std::string_view url);

// scheme://host[:port]/path: the URL without user information, query or fragment, for logs.
// Text that does not parse is replaced by "<invalid url>".
std::string URLForLog(std::string_view url);

}  // namespace korvalune::net
