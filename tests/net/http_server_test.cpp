#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/raw_http_client.h"
#include "support/wait.h"

namespace korvalune::net {
namespace {

using test::RawConnection;
using test::RawExchange;
using test::RawRequest;
using namespace std::chrono_literals;

// Answers from the head: "/refuse" 401 with close, "/throw" throws; everything else reads the
// body and echoes it. "/slow" waits until Release().
class ScriptedHandler : public HttpHandler {
 public:
  std::optional<ServerResponse> OnHead(const ServerRequestHead& head) override {
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (head.path == "/refuse") return ServerResponse{401, {}, "unauthorized\n", true};
    if (head.path == "/throw") throw std::runtime_error("boom");
    return std::nullopt;
  }
  ServerResponse Serve(const ServerRequest& request) override {
    if (request.head.path == "/slow") {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      test::WaitFor(
          cv_, lock, [&] { return released_; }, "the slow answer's release");
    }
    if (request.head.path == "/big") return ServerResponse{200, {}, std::string(8 << 20, 'x')};
    ++served_;
    return ServerResponse{200, {{"X-Path", request.head.path}}, request.body};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return test::WaitFor(
        cv_, lock, [&] { return waiting_ >= n; }, "requests to wait");
  }
  std::vector<ServerRequestHead> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  std::atomic<int> served_{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServerRequestHead> heads_;
  int waiting_ = 0;
  bool released_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(HttpServerOptions options = {}) {
    auto s = HttpServer::Listen("127.0.0.1", "0", handler_, options);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    handler_->Release();
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(2s));
    }
  }
  std::uint16_t port() const { return server_->Port(); }

  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  std::unique_ptr<HttpServer> server_;
};

TEST(HttpAddressTest, SplitsAndJudgesLoopback) {
  struct Case {
    std::string addr, host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:38787", "::1", "38787", ""},
      {":1", "", "1", ""},
      {"127.0.0.1: ", "127.0.0.1", " ", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string host, port;
    base::Error err = SplitHostPort(c.addr, host, port);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    if (!err) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  for (std::string_view yes : {"127.0.0.1", "127.255.255.254", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackIP(yes)) << yes;
  }
  for (std::string_view no : {"127.1", "0.0.0.0", "::", "192.168.1.2", "fe80::1", "::1%lo",
                              "localhost", "", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackIP(no)) << no;
  }
}

TEST(HttpListenTest, BindsOnlyLoopback) {
  auto handler = std::make_shared<ScriptedHandler>();
  for (std::string_view host : {"0.0.0.0", "::", "192.0.2.1"}) {
    auto s = HttpServer::Listen(host, "0", handler);
    EXPECT_FALSE(s.has_value()) << host;
  }
  struct Case {
    std::string host, bound_prefix;
  };
  for (const Case& c : {Case{"localhost", "127.0.0.1:"}, Case{"::ffff:127.0.0.1", "127.0.0.1:"},
                        Case{"::1", "[::1]:"}}) {
    SCOPED_TRACE(c.host);
    auto s = HttpServer::Listen(c.host, "0", handler);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_TRUE((*s)->Address().starts_with(c.bound_prefix)) << (*s)->Address();
    EXPECT_NE((*s)->Port(), 0);
  }
  auto bad_port = HttpServer::Listen("127.0.0.1", "abc", handler);
  EXPECT_FALSE(bad_port.has_value());
}

TEST_F(HttpServerTest, RefusedHeadIsAnsweredWithoutReadingTheBodyAndCloses) {
  StartServer();
  RawConnection c(port());
  ASSERT_TRUE(c.ok());
  // A 100 MB body is announced; none of it is sent.
  ASSERT_TRUE(c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "unauthorized\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(handler_->served_, 0);
}

TEST_F(HttpServerTest, BodiesWithinTheLimitAreReadAndLargerOnesRefused) {
  HttpServerOptions o;
  o.body_limit = 1024;
  StartServer(o);
  auto ok = RawExchange(port(), RawRequest("PUT", "/echo", {}, std::string(1024, 'a')));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.size(), 1024u);

  auto big = RawExchange(port(), RawRequest("PUT", "/echo", {}, std::string(1025, 'a')));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);

  // A chunked body that grows past the limit.
  RawConnection c(port());
  ASSERT_TRUE(
      c.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "400\r\n" +
             std::string(1024, 'b') + "\r\n10\r\n0123456789abcdef\r\n"));
  auto chunked = c.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(HttpServerTest, MalformedHeadsAreAnsweredAndTheServerLives) {
  StartServer();
  struct Case {
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"hello\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'h') + "\r\n\r\n", 431},
      {"GET /x HTTP/9.9\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    RawConnection conn(port());
    conn.Send(c.bytes);  // the server may close before taking all of it
    auto r = conn.Read();
    if (r) {
      EXPECT_EQ(r->status, c.status);
    }
    EXPECT_TRUE(conn.WaitClosed());
  }
  auto after = RawExchange(port(), RawRequest("GET", "/alive"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  StartServer();
  RawConnection c(port());
  ASSERT_TRUE(c.Send(RawRequest("POST", "/one", {}, "1") + RawRequest("POST", "/two", {}, "22") +
                     RawRequest("GET", "/three?q=1")));
  for (std::string_view path : {"/one", "/two", "/three"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->Header("X-Path"), path);
  }
  ASSERT_TRUE(c.Send(RawRequest("GET", "/four", {}, {}, /*close=*/true)));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("X-Path"), "/four");
  EXPECT_TRUE(c.WaitClosed());
  // Absolute-form targets have their path taken out.
  auto abs = RawExchange(port(), "GET http://127.0.0.1:1/abs?x HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Header("X-Path"), "/abs");
}

TEST_F(HttpServerTest, SlowAndSilentClientsAreClosed) {
  HttpServerOptions o;
  o.header_timeout = 200ms;
  o.body_timeout = 200ms;
  o.idle_timeout = 200ms;
  StartServer(o);
  {  // connects and sends nothing
    RawConnection c(port());
    EXPECT_TRUE(c.WaitClosed());
  }
  {  // a head that never ends: the limit is for the whole head, not per byte
    RawConnection c(port());
    c.Send("GET /x HTTP/1.1\r\n");
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      if (!c.Send("X")) break;
      closed = c.WaitClosed(50ms);
    }
    EXPECT_TRUE(closed || c.WaitClosed());
  }
  {  // a body that stalls
    RawConnection c(port());
    c.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc");
    EXPECT_TRUE(c.WaitClosed());
  }
  {  // a chunked body that never ends
    RawConnection c(port());
    c.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  {  // idle after one answer
    RawConnection c(port());
    c.Send(RawRequest("GET", "/x"));
    ASSERT_TRUE(c.Read());
    EXPECT_TRUE(c.WaitClosed());
  }
}

// A server with room for `max` connections whose waiting ones never time out.
HttpServerOptions CappedAt(std::size_t max) {
  HttpServerOptions o;
  o.max_connections = max;
  o.header_timeout = std::chrono::hours(1);
  o.idle_timeout = std::chrono::hours(1);
  return o;
}

// At the cap a new connection closes the oldest one that runs no handler (idle keep-alive or
// still waiting for its head): connections that never send a request cannot keep a real one
// waiting, however long the head and idle time-outs are. A request in progress is never cut.
TEST_F(HttpServerTest, AtTheCapTheOldestWaitingConnectionMakesRoom) {
  StartServer(CappedAt(4));
  RawConnection busy(port());
  ASSERT_TRUE(busy.Send(RawRequest("GET", "/slow")));
  ASSERT_TRUE(handler_->WaitWaiting(1));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(idle.back()->Send(RawRequest("GET", "/once")));
    ASSERT_TRUE(idle.back()->Read());
  }
  // The client may read an answer before the server has seen its write complete: only then
  // does the connection wait idle and count as one that can make room.
  ASSERT_TRUE(test::WaitUntil([&] { return server_->WaitingConnections() == 2; },
                              "both answered connections to wait idle"));
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 50; ++i) {
    silent.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(silent.back()->ok());
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawConnection real(port());
    ASSERT_TRUE(real.Send(RawRequest("GET", "/status", {}, {}, true)));
    auto r = real.Read(10s);
    ASSERT_TRUE(r) << "no answer while silent connections hold the slots";
    EXPECT_EQ(r->status, 200);
  }
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(10s));
  EXPECT_TRUE(silent.front()->WaitClosed(10s));
  handler_->Release();
  auto slow = busy.Read(10s);
  ASSERT_TRUE(slow) << "the request in progress was cut";
  EXPECT_EQ(slow->status, 200);
}

// Over the cap while every connection runs a handler, accepting waits; it goes on as soon as a
// connection can make room again (its answer written, it waits idle), not only once one closes.
TEST_F(HttpServerTest, AcceptingResumesOnceAConnectionAtTheCapCanMakeRoom) {
  StartServer(CappedAt(2));
  RawConnection first(port());
  RawConnection second(port());
  ASSERT_TRUE(first.Send(RawRequest("GET", "/slow")));
  ASSERT_TRUE(second.Send(RawRequest("GET", "/slow")));
  ASSERT_TRUE(handler_->WaitWaiting(2));
  // Accepted over the cap with no connection to make room: accepting waits after it.
  RawConnection over(port());
  ASSERT_TRUE(over.Send(RawRequest("GET", "/once")));
  ASSERT_TRUE(over.Read(10s));
  handler_->Release();
  ASSERT_TRUE(first.Read(10s));
  ASSERT_TRUE(second.Read(10s));

  // All three now wait idle on keep-alive; none closes within the hour.
  RawConnection real(port());
  ASSERT_TRUE(real.Send(RawRequest("GET", "/status", {}, {}, true)));
  auto r = real.Read(10s);
  ASSERT_TRUE(r) << "accepting stayed paused while idle connections could make room";
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTest, HandlerFailuresAndClientResetsLeaveTheServerRunning) {
  StartServer();
  auto thrown = RawExchange(port(), RawRequest("GET", "/throw"));
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  for (int i = 0; i < 3; ++i) {  // resets while an 8 MB answer is being written
    RawConnection c(port());
    c.Send(RawRequest("GET", "/big"));
    c.Reset();
  }
  auto after = RawExchange(port(), RawRequest("GET", "/alive"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  StartServer();
  RawConnection c(port());
  ASSERT_TRUE(
      c.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer is skipped by Read only once it came; send the body after it.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(HttpServerTest, ShutdownLetsAnswersInFlightFinishAndClosesIdleConnections) {
  StartServer();
  RawConnection idle(port());
  idle.Send(RawRequest("GET", "/first"));
  ASSERT_TRUE(idle.Read());
  RawConnection busy(port());
  busy.Send(RawRequest("GET", "/slow"));
  ASSERT_TRUE(handler_->WaitWaiting(1));

  base::Error first, second;
  std::thread stopper([&] { first = server_->Shutdown(5s); });
  std::thread again([&] { second = server_->Shutdown(5s); });
  EXPECT_TRUE(idle.WaitClosed());
  handler_->Release();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(busy.WaitClosed());
  stopper.join();
  again.join();
  EXPECT_FALSE(first) << first.Message();
  EXPECT_FALSE(second);
  RawConnection refused(port());
  EXPECT_FALSE(refused.ok() && refused.Send(RawRequest("GET", "/x")) && refused.Read());
  server_.reset();
}

TEST_F(HttpServerTest, ShutdownPastItsLimitReportsTheDeadline) {
  StartServer();
  RawConnection busy(port());
  busy.Send(RawRequest("GET", "/slow"));
  ASSERT_TRUE(handler_->WaitWaiting(1));
  // The connection is closed by force only once the limit passed; the stalled handler, which
  // the shutdown still lets finish, is released after that.
  bool forced = false;
  std::thread releaser([&] {
    forced = busy.WaitClosed(test::kWaitBound);
    handler_->Release();
  });
  base::Error err = server_->Shutdown(20ms);
  releaser.join();
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_TRUE(forced);
  server_.reset();
}

}  // namespace
}  // namespace korvalune::net
