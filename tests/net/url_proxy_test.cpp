#include <gtest/gtest.h>

#include "net/proxy.h"
#include "net/url.h"
#include "support/http_test_server.h"

namespace korvalune::net {
namespace {

TEST(URL, PartsAndDefaults) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* host_port;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/audio", "https", "api.example.com", "api.example.com:443",
       "/v1/audio"},
      {"HTTP://h:8080", "http", "h", "h:8080", "/"},
      {"http://[::1]:9000/x?y=1", "http", "::1", "[::1]:9000", "/x?y=1"},
      {"wss://rt.example.com/stream?token=abc", "wss", "rt.example.com", "rt.example.com:443",
       "/stream?token=abc"},
      {"ws://127.0.0.1:5/", "ws", "127.0.0.1", "127.0.0.1:5", "/"},
  };
  for (const Case& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->scheme, c.scheme) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->HostPort(), c.host_port) << c.url;
    EXPECT_EQ(url->Target(), c.target) << c.url;
  }
  for (const char* bad : {"", "foo", "://x", "http://exa mple.com/\r\nX: y"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(URL, LogFormDropsSecrets) {
  EXPECT_EQ(URLForLog("https://user:pw@api.example.com:8443/v1/t?key=secret#frag"),
            "https://api.example.com:8443/v1/t");
  EXPECT_EQ(URLForLog("http://[::1]/a"), "http://[::1]/a");
  EXPECT_EQ(URLForLog("not a url"), "<invalid url>");
}

TEST(URL, SecretsOnlyOverTLSOrLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const Case& c : {Case{"https://api.example.com/x", true}, Case{"wss://a.b/", true},
                        Case{"http://127.0.0.1:8080/x", true}, Case{"http://127.9.9.9/", true},
                        Case{"http://localhost:1/", true}, Case{"http://LocalHost:1/", true},
                        Case{"ws://[::1]:7/", true}, Case{"ws://[::ffff:127.0.0.1]:7/", true},
                        Case{"http://api.example.com/x", false}, Case{"ws://10.0.0.2/", false},
                        Case{"http://127.0.0.1.evil.com/", false}, Case{"ftp://127.0.0.1/", false},
                        Case{"garbage", false}}) {
    EXPECT_EQ(MaySendSecretTo(c.url), c.ok) << c.url;
  }
}

// One rule decides both where a secret may travel in clear and which hosts bypass a proxy:
// literal loopback addresses and the exact name "localhost", which never reaches a resolver.
// Names that only end in "localhost" are sent to the resolver, so they are remote hosts.
TEST(URL, LoopbackIsLiteralAddressesAndExactlyLocalhost) {
  test::ScopedProxyEnv env;
  env.Set("HTTP_PROXY", "http://proxy.example:3128");
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"[::1]", true},
      {"[::ffff:127.0.0.2]", true},
      {"localhost.", false},
      {"api.localhost", false},
      {"evil.localhost", false},
      {"localhost.example.com", false},
      {"127.0.0.1.nip.example", false},
      {"[::2]", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string url = std::string("http://") + c.host + ":8080/v1";
    EXPECT_EQ(IsLoopbackHost(ParseURL(url)->host), c.loopback);
    EXPECT_EQ(MaySendSecretTo(url), c.loopback);
    EXPECT_EQ(MaySendSecretTo(std::string("ws://") + c.host + ":8080/v1"), c.loopback);
    EXPECT_EQ(ProxyForURL(url),
              c.loopback ? std::nullopt : std::optional<std::string>("http://proxy.example:3128"));
  }
}

TEST(Proxy, NoProxyList) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool match;
  };
  const Case cases[] = {
      {"*", "anything", "80", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {".example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"a.com, example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {"10.1.2.3", "10.1.2.3", "80", true},
      {"[::2]:80", "::2", "80", true},
      {"", "example.com", "80", false},
      {":443, .", "example.com.", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.match) << c.list << " / " << c.host;
  }
}

TEST(Proxy, FromEnvironment) {
  test::ScopedProxyEnv env;
  env.Set("HTTPS_PROXY", "proxy.local:3128");
  env.Set("http_proxy", "http://plain.local:8080");
  env.Set("NO_PROXY", "internal.example.com");
  struct Case {
    const char* url;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"https://api.example.com/", "http://proxy.local:3128"},
      {"wss://rt.example.com/", "http://proxy.local:3128"},
      {"http://api.example.com/", "http://plain.local:8080"},
      {"ws://api.example.com/", "http://plain.local:8080"},
      {"https://internal.example.com/", std::nullopt},
      {"https://127.0.0.1:9/", std::nullopt},
      {"http://localhost/", std::nullopt},
      {"http://[::1]:80/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyForURL(c.url), c.proxy) << c.url;
}

}  // namespace
}  // namespace korvalune::net
