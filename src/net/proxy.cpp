/*
 * Chooses a proxy for a URL from environment variables, then applies the exclusion list.
 * ProxyForURL rules out empty and loopback hosts first, reads the variable that fits the scheme,
 * and only when that holds a value passes the exclusion list to NoProxyMatches with the host and
 * effective port. The environment is read again on each call, so a change takes effect at the next
 * one.
 */
#include "net/proxy.h"

#include <cstdlib>

#include "base/text.h"
#include "net/url.h"

namespace korvalune::net {
namespace {

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // A variable set to the empty string is passed over like an unset one, so the other spelling
    // still gets its turn.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string StripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

}  // namespace

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  const std::string host = base::ToLowerASCII(StripBrackets(host_in));
  std::string_view list = no_proxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string entry = base::ToLowerASCII(base::TrimSpace(list.substr(0, comma)));
    // Without a further comma the list becomes empty, which ends the loop after this entry.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      // Read before entry is overwritten below: "[::1]:8080" gives port "8080" and then host
      // "::1".
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (const auto colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
      // Reached with exactly one colon, as in "example.com:8080". A bare "::1" has more than one
      // and stays whole.
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry.starts_with('.')) entry = entry.substr(1);
    if (entry.starts_with("*.")) entry = entry.substr(2);
    if (entry.empty()) continue;  // a port or a dot alone names no host
    if (host == entry) return true;
    // The character before the suffix must be a dot: entry "example.com" covers "api.example.com"
    // but not "myexample.com".
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ProxyForURL(const URL& url) {
  if (url.host.empty() || IsLoopbackHost(url.host)) return std::nullopt;
  std::string proxy;
  if (url.scheme == "https" || url.scheme == "wss") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  } else if (url.scheme == "http" || url.scheme == "ws") {
    proxy = Env("HTTP_PROXY", "http_proxy");
  }
  proxy = std::string(base::TrimSpace(proxy));
  if (proxy.empty()) return std::nullopt;
  if (NoProxyMatches(Env("NO_PROXY", "no_proxy"), url.host, url.PortOrDefault())) {
    return std::nullopt;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::optional<std::string> ProxyForURL(std::string_view text) {
  auto url = ParseURL(text);
  if (!url) return std::nullopt;
  return ProxyForURL(*url);
}

}  // namespace korvalune::net
