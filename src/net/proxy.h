// The proxy the environment asks for, computed in one place for every HTTP and WebSocket
// connection: HTTPS_PROXY / https_proxy for https and wss, HTTP_PROXY / http_proxy for http
// and ws (upper case first), NO_PROXY / no_proxy exclusions, and loopback hosts never proxied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvalune::net {

struct URL;

// The proxy URL for a request to url, or nullopt for a direct connection. A proxy value
// without a scheme is taken as http://.
std::optional<std::string> ProxyForURL(const URL& url);
std::optional<std::string> ProxyForURL(std::string_view url);

// True when host (and port, may be empty) matches a NO_PROXY list: "*", exact hosts,
// domain suffixes (".example.com" or "example.com" for it and its subdomains), IP literals,
// each optionally with ":port".
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace korvalune::net
