/*
 * Splits URLs with libcurl's URL API and answers questions about the pieces. ParseURL copies each
 * piece into a string of its own, so nothing of curl's outlives the call. It takes the brackets
 * off IPv6 hosts, and HostPort and URLForLog put them back. MaySendSecretTo and URLForLog parse
 * their text first, so text that does not parse yields a refusal or a placeholder.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace korvalune::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// A missing part and a failed call both come back as "", so callers cannot tell them apart.
std::string Part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || out == nullptr) return {};
  // Takes ownership before the copy into the returned string, so curl's buffer is freed even if
  // that copy throws.
  std::unique_ptr<char, CurlFree> hold(out);
  return out;
}

}  // namespace

std::optional<URL> ParseURL(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(text);
  // c_str() below would end at an embedded NUL and parse only the text before it. The explicit
  // length 3 keeps the NUL in the search set.
  if (s.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return std::nullopt;
  // The first flag admits schemes the linked libcurl cannot transfer itself, which may include ws
  // and wss.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  URL url;
  url.scheme = base::ToLowerASCII(Part(u.get(), CURLUPART_SCHEME));
  url.host = Part(u.get(), CURLUPART_HOST);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  url.port = Part(u.get(), CURLUPART_PORT);
  url.path = Part(u.get(), CURLUPART_PATH);
  if (url.path.empty()) url.path = "/";
  url.query = Part(u.get(), CURLUPART_QUERY);
  url.has_userinfo = !Part(u.get(), CURLUPART_USER).empty();
  // Decoded, unlike path and query: "a%40b" becomes "a@b".
  url.user = Part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  url.password = Part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  return url;
}

std::string URL::PortOrDefault() const {
  if (!port.empty()) return port;
  return Secure() ? "443" : "80";
}

std::string URL::HostPort() const {
  // A colon in the host can only mean IPv6 here: "::1" with port 8080 gives "[::1]:8080".
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + PortOrDefault();
}

std::string URL::Target() const { return query.empty() ? path : path + "?" + query; }

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Only the exact name: every dial answers it locally. "localhost." and "x.localhost" would
  // go to the system resolver, and whoever answers DNS could send them anywhere.
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool MaySendSecretTo(std::string_view text) {
  auto url = ParseURL(text);
  if (!url || url->host.empty()) return false;
  if (url->scheme == "https" || url->scheme == "wss") return true;
  return (url->scheme == "http" || url->scheme == "ws") && IsLoopbackHost(url->host);
}

std::string URLForLog(std::string_view text) {
  auto url = ParseURL(text);
  // The raw text is not echoed, since it could carry a password or token.
  if (!url) return "<invalid url>";
  std::string out = url->scheme + "://";
  out += url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (!url->port.empty()) out += ":" + url->port;
  out += url->path;
  return out;
}

}  // namespace korvalune::net
