// Time limits and cancellation while the name server never answers: every dial must give up
// at its own deadline, not when the system resolver does.
#include "support/stalled_dns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/context.h"
#include "net/http_client.h"
#include "net/warmup.h"
#include "net/websocket_client.h"
#include "support/http_test_server.h"
#include "support/ws_test_server.h"

namespace korvalune::net {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;

// Far beyond the 1 s limits below, far below the minutes a waited-for lookup lasts.
constexpr auto kGuard = 20s;

// The tests of StalledDnsInside skip themselves outside the namespace, so they do their work only
// when started from this list. A new one must be added here by its exact name.
TEST(StalledDns, LimitsAndCancellationDoNotWaitForTheNameServer) {
  // "localhost" in the hosts file leads nowhere: only a dial that answers it itself gets
  // through. Each case runs in a namespace of its own, so one that hangs spares the others.
  for (const char* name : {"HttpRequestEndsAtItsLimit", "HttpRequestEndsWhenCancelled",
                           "WebSocketDialEndsAtItsLimit", "WebSocketDialEndsWhenCancelled",
                           "WarmupEndsAtItsLimit", "LocalhostIsAnsweredWithoutAnyResolver"}) {
    SCOPED_TRACE(name);
    const auto run = test::RunInStalledDnsNamespace(std::string("StalledDnsInside.") + name,
                                                    "192.0.2.1 localhost\n");
    // Skipping returns from the whole test, so the names after this one are not tried.
    if (!run.started) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // An exit code of 0 is not enough: a run whose test skipped itself also ends with 0, but
    // reports 0 tests passed.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
  }
}

class StalledDnsInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::InStalledDnsNamespace()) GTEST_SKIP() << "runs inside StalledDns' namespace";
    // Built here rather than with the fixture, so that a run outside the namespace skips before
    // any name server is made.
    dns_.emplace();
    ASSERT_TRUE(dns_->ok());
  }
  // Cancels when the name server has the query, so the lookup is surely under way.
  std::thread CancelAtFirstQuery(base::CancelFunc cancel) {
    // The result of the wait is ignored: if no query arrives within kGuard, the cancel still
    // happens and the thread ends, so join cannot block for good. The thread uses the fixture
    // through this and must be joined before the test body ends.
    return std::thread([this, cancel] {
      dns_->first_query().WaitFor(kGuard);
      cancel();
    });
  }

  test::ScopedProxyEnv env_;
  std::optional<test::SilentDnsServer> dns_;
  const base::Context bg_ = base::Context::Background();
};

TEST_F(StalledDnsInside, HttpRequestEndsAtItsLimit) {
  HttpTestServer server(nullptr);
  const HttpRequest req{.url = "http://stalled.test:" + std::to_string(server.port()) + "/",
                        .timeout = 1s};
  test::FinishesWithin(kGuard, "the request", [&] {
    auto res = HttpClient().Do(bg_, req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), base::ErrDeadlineExceeded())) << res.error().Message();
  });
}

TEST_F(StalledDnsInside, HttpRequestEndsWhenCancelled) {
  auto [ctx, cancel] = base::WithCancel(bg_);
  std::thread canceller = CancelAtFirstQuery(cancel);
  test::FinishesWithin(kGuard, "the cancelled request", [&] {
    // No timeout is given, and the check below accepts only the cancel error, so a request that
    // ended at some time limit would fail here.
    auto res = HttpClient().Do(ctx, {.url = "http://stalled.test/"});
    // A failed ASSERT leaves just the lambda, not the test, so it does not jump over the join
    // below. Destroying a thread that is still joinable would terminate the process.
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled())) << res.error().Message();
  });
  canceller.join();
}

TEST_F(StalledDnsInside, WebSocketDialEndsAtItsLimit) {
  test::FinishesWithin(kGuard, "the dial", [&] {
    // The name is looked up before there is any connection, so the handshake limit has to cover
    // the lookup as well; no WebSocket server is needed.
    auto conn = DialWebSocket(bg_, "wss://stalled.test/v1", {.handshake_timeout = 1s});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::ErrDeadlineExceeded())) << conn.error().Message();
  });
}

TEST_F(StalledDnsInside, WebSocketDialEndsWhenCancelled) {
  auto [ctx, cancel] = base::WithCancel(bg_);
  std::thread canceller = CancelAtFirstQuery(cancel);
  test::FinishesWithin(kGuard, "the cancelled dial", [&] {
    auto conn = DialWebSocket(ctx, "wss://stalled.test/v1", {});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled())) << conn.error().Message();
  });
  canceller.join();
}

TEST_F(StalledDnsInside, WarmupEndsAtItsLimit) {
  test::FinishesWithin(kGuard, "the warm-up", [&] {
    const WarmupResult r = WarmConnection("stalled.test", "443", true, 1s);
    // The limit shows up in the TCP error although no address was ever found: the lookup counts as
    // part of the dial.
    EXPECT_EQ(r.tcp_error.Message(), "dial tcp stalled.test:443: i/o timeout");
  });
}

TEST_F(StalledDnsInside, LocalhostIsAnsweredWithoutAnyResolver) {
  HttpTestServer http(
      [](const test::HttpTestRequest&, test::HttpTestReply& reply) { reply.Respond(200, "here"); });
  test::WsTestServer ws([](test::WsTestConnection& c) {
    while (auto m = c.Read()) c.SendText(m->data);
  });
  test::FinishesWithin(kGuard, "the requests to localhost", [&] {
    // Each limit of 10 s is below the 20 s guard, so the first call to stall reports its own error
    // before the guard runs out.
    auto res = HttpClient().Do(
        bg_, {.url = "http://localhost:" + std::to_string(http.port()) + "/", .timeout = 10s});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "here");
    auto conn = DialWebSocket(bg_, "ws://localhost:" + std::to_string(ws.port()) + "/",
                              {.handshake_timeout = 10s});
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_FALSE((*conn)->WriteText("hi", 10s));
    // Read takes a point in time, whereas WriteText above takes a duration.
    auto echo = (*conn)->Read(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(echo) << echo.error().Message();
    EXPECT_EQ(echo->data, "hi");
    const WarmupResult warm = WarmConnection("localhost", std::to_string(http.port()), false, 10s);
    EXPECT_FALSE(warm.tcp_error) << warm.tcp_error.Message();
  });
}

}  // namespace
}  // namespace korvalune::net
