#include "net/websocket_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/http_test_server.h"
#include "support/wait.h"
#include "support/ws_test_server.h"

namespace korvalune::net {
namespace {

using namespace std::chrono_literals;
using test::WsTestConnection;
using test::WsTestServer;

const base::Context kBg = base::Context::Background();

void Echo(WsTestConnection& conn) {
  while (auto msg = conn.Read()) {
    if (msg->binary) {
      conn.SendBinary(msg->data);
    } else {
      conn.SendText(msg->data);
    }
  }
}

class WebSocketTest : public ::testing::Test {
 protected:
  test::ScopedProxyEnv env_;
};

TEST_F(WebSocketTest, HandshakeHeadersAndEcho) {
  WsTestServer server(Echo);
  auto conn = DialWebSocket(
      kBg, server.URL("/v1/stream?session=1"),
      {.headers = {{"Authorization", "Bearer tok"}, {"tenant-id", ""}, {"X-Client-Id", "c1"}},
       .handshake_timeout = 5s});
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE((*conn)->WriteText(R"({"type":"start"})", 10s));
  const std::string pcm(3200, '\x7f');
  ASSERT_FALSE((*conn)->WriteBinary(pcm, 10s));
  auto first = (*conn)->Read();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->binary);
  EXPECT_EQ(first->data, R"({"type":"start"})");
  auto second = (*conn)->Read(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->binary);
  EXPECT_EQ(second->data, pcm);

  const auto hs = server.Handshakes().at(0);
  EXPECT_EQ(hs.target, "/v1/stream?session=1");
  EXPECT_EQ(hs.Header("Authorization"), "Bearer tok");
  EXPECT_TRUE(hs.HasHeader("tenant-id"));
  EXPECT_EQ(hs.Header("tenant-id"), "");
  EXPECT_EQ(hs.Header("X-Client-Id"), "c1");
  EXPECT_EQ(hs.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(WebSocketTest, RefusedUpgradeCarriesTheStatus) {
  for (int status : {401, 403, 500}) {
    WsTestServer server(Echo);
    server.RefuseWith(status);
    auto conn = DialWebSocket(kBg, server.URL(), {.handshake_timeout = 5s});
    ASSERT_FALSE(conn);
    const auto* refused = base::As<WebSocketHandshakeRefused>(conn.error());
    ASSERT_NE(refused, nullptr) << conn.error().Message();
    EXPECT_EQ(refused->status, status);
  }
  auto conn = DialWebSocket(kBg, "ws://127.0.0.1:1/", {.handshake_timeout = 5s});
  ASSERT_FALSE(conn);
  EXPECT_EQ(base::As<WebSocketHandshakeRefused>(conn.error()), nullptr);
}

TEST_F(WebSocketTest, DialLimits) {
  WsTestServer server(Echo);
  server.DelayHandshake(30s);
  {
    auto conn = DialWebSocket(kBg, server.URL(), {.handshake_timeout = 150ms});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::ErrDeadlineExceeded())) << conn.error().Message();
  }
  {
    auto [ctx, cancel] = base::WithTimeout(kBg, 150ms);
    auto conn = DialWebSocket(ctx, server.URL(), {});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::ErrDeadlineExceeded())) << conn.error().Message();
  }
  {
    auto [ctx, cancel] = base::WithCancel(kBg);
    const std::size_t before = server.Handshakes().size();
    std::thread canceller([&, cancel = cancel] {
      server.WaitForHandshakes(before + 1);
      cancel();
    });
    auto conn = DialWebSocket(ctx, server.URL(), {.handshake_timeout = 30s});
    canceller.join();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled())) << conn.error().Message();
  }
  for (const char* bad : {"http://127.0.0.1/", "ws://", "nonsense"}) {
    EXPECT_FALSE(DialWebSocket(kBg, bad, {})) << bad;
  }
}

TEST_F(WebSocketTest, ReadDeadlineAndCloseEndWaits) {
  base::OneShotEvent release;
  WsTestServer server([&](WsTestConnection& conn) {
    test::WaitFor(release, "release");
    conn.Close();
  });
  {
    auto conn = DialWebSocket(kBg, server.URL(), {.handshake_timeout = 5s});
    ASSERT_TRUE(conn);
    auto msg = (*conn)->Read(std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(msg);
    EXPECT_NE(msg.error().Message().find("timeout"), std::string::npos) << msg.error().Message();
    EXPECT_TRUE((*conn)->WriteText("x", 1s)) << "a read past its deadline closes the connection";
  }
  {
    auto conn = DialWebSocket(kBg, server.URL(), {.handshake_timeout = 5s});
    ASSERT_TRUE(conn);
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      (*conn)->Close();
      (*conn)->Close();
    });
    auto msg = (*conn)->Read();
    closer.join();
    EXPECT_FALSE(msg);
  }
  release.Set();
}

// Over TCP and over TLS: the two take different ways out once the close frame has come.
TEST_F(WebSocketTest, ACloseFrameEndsReadsEvenWhenTheTCPConnectionStaysOpen) {
  char tmpl[] = "/tmp/wss-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const test::TlsIdentity id = test::MakeSelfSignedIdentity(dir);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    base::OneShotEvent release;
    auto handler = [&](WsTestConnection& conn) {
      conn.SendText("last");
      conn.SendCloseFrameOnly();
      test::WaitFor(release, "release");  // never closes its side of the TCP connection
    };
    auto server =
        tls ? std::make_unique<WsTestServer>(handler, id) : std::make_unique<WsTestServer>(handler);
    auto conn =
        DialWebSocket(kBg, server->URL(), {.handshake_timeout = 5s, .ca_file = id.cert_file});
    ASSERT_TRUE(conn) << conn.error().Message();
    auto last = (*conn)->Read(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data, "last");
    // The hang guard lies far beyond the closing handshake's own limit.
    auto msg = (*conn)->Read(std::chrono::steady_clock::now() + 20s);
    release.Set();
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), "websocket read: closed by peer");
    EXPECT_FALSE(base::Is(msg.error(), base::ErrDeadlineExceeded()));
  }
  std::filesystem::remove_all(dir);
}

TEST_F(WebSocketTest, ServerMessagesAreCappedAtOneMebibyte) {
  constexpr std::size_t kCap = 1u << 20;
  WsTestServer server([&](WsTestConnection& conn) {
    conn.SendBinary(std::string(kCap, 'a'));
    conn.SendBinary(std::string(kCap + 1, 'b'));
    while (conn.Read()) {
    }
  });
  auto conn = DialWebSocket(kBg, server.URL(), {.handshake_timeout = 5s});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto fits = (*conn)->Read(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->data.size(), kCap);
  auto over = (*conn)->Read(std::chrono::steady_clock::now() + 20s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "websocket read: message too big");
}

TEST_F(WebSocketTest, WriteDeadline) {
  base::OneShotEvent release;
  WsTestServer server(
      [&](WsTestConnection&) { test::WaitFor(release, "the client's write to give up"); });
  auto conn = DialWebSocket(kBg, server.URL(), {.handshake_timeout = 5s});
  ASSERT_TRUE(conn);
  // The server reads nothing: once the socket buffers (a few MiB on loopback) are full the
  // write cannot finish.
  const std::string big(32u << 20, 'a');
  base::Error err = (*conn)->WriteBinary(big, 200ms);
  release.Set();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("timeout"), std::string::npos) << err.Message();
}

TEST_F(WebSocketTest, SecureConnections) {
  char tmpl[] = "/tmp/wss-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const test::TlsIdentity id = test::MakeSelfSignedIdentity(dir);
  WsTestServer server(Echo, id);
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {server.URL("/s"), "wss://localhost:" + port + "/s"}) {
    auto conn = DialWebSocket(kBg, url,
                              {.headers = {{"Authorization", "Bearer t"}},
                               .handshake_timeout = 5s,
                               .ca_file = id.cert_file});
    ASSERT_TRUE(conn) << url << ": " << conn.error().Message();
    ASSERT_FALSE((*conn)->WriteText("over tls", 10s));
    auto msg = (*conn)->Read();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->data, "over tls");
  }
  // A certificate nobody vouches for is refused before anything is sent.
  const std::size_t upgrades = server.Handshakes().size();
  auto untrusted = DialWebSocket(kBg, server.URL("/s"), {.handshake_timeout = 5s});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls"), std::string::npos)
      << untrusted.error().Message();
  EXPECT_EQ(server.Handshakes().size(), upgrades);
  std::filesystem::remove_all(dir);
}

TEST_F(WebSocketTest, ThroughAConnectProxy) {
  WsTestServer server(Echo);
  test::ConnectProxy proxy;
  env_.Set("HTTP_PROXY", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
  const std::string url = "ws://realtime.example.com:" + std::to_string(server.port()) + "/rt";
  auto conn = DialWebSocket(kBg, url, {.handshake_timeout = 5s});
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE((*conn)->WriteText("hello", 10s));
  auto msg = (*conn)->Read();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data, "hello");
  ASSERT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(proxy.Targets()[0], "realtime.example.com:" + std::to_string(server.port()));
  EXPECT_EQ(proxy.Authorizations()[0], "Basic dXNlcjpwQHNz");  // user:p@ss, decoded
  EXPECT_EQ(server.Handshakes().at(0).Header("Host"),
            "realtime.example.com:" + std::to_string(server.port()));

  // A direct dial ignores it.
  auto direct = DialWebSocket(kBg, server.URL(), {.handshake_timeout = 5s, .no_proxy = true});
  ASSERT_TRUE(direct);
  EXPECT_EQ(proxy.Targets().size(), 1u);
}

}  // namespace
}  // namespace korvalune::net
