/*
 * Runs the HTTP client against scripted test servers and checks both what reaches the server and
 * what the caller gets back. A call can fail in two places: the result itself is an error when no
 * response head arrived, while a failure after the head leaves a valid result with body_error set.
 * Do collects the whole body, and Stream hands the head and then the pieces to callbacks that may
 * stop the transfer. Handlers and callbacks run while the call is in progress, so several tests
 * use events or threads to fix the order of the two sides.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "net/multipart.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace korvalune::net {
namespace {

using namespace std::chrono_literals;
using test::HttpTestReply;
using test::HttpTestRequest;
using test::HttpTestServer;

// GoogleTest builds a new fixture for each test, so a client is reused within a test but not
// between tests. Members are built in order, so the proxy environment is in place before the
// client exists and outlives it.
class HttpClientTest : public ::testing::Test {
 protected:
  test::ScopedProxyEnv env_;
  HttpClient client_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  HttpTestServer server([](const HttpTestRequest& r, HttpTestReply& reply) {
    reply.Respond(201, "made:" + r.body, {{"X-Reply", "yes"}});
  });
  struct Case {
    const char* method;
    const char* body;
  };
  // One client sends all five requests in turn. The empty POST checks that a method which normally
  // has a body also works without one.
  for (const Case& c : {Case{"GET", ""}, Case{"POST", "{\"a\":1}"}, Case{"PUT", "x"},
                        Case{"DELETE", ""}, Case{"POST", ""}}) {
    HttpRequest req{.method = c.method,
                    .url = server.URL("/v1/things?id=7"),
                    .headers = {{"Authorization", "Bearer t0k"}, {"tenant-id", ""}},
                    .body = c.body};
    auto res = client_.Do(bg_, req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status(), 201);
    EXPECT_EQ(res->body, std::string("made:") + c.body);
    // The server sent the name as X-Reply, so the lookup has to ignore case.
    EXPECT_EQ(res->head.Header("x-reply"), "yes");
    EXPECT_FALSE(res->body_error);
    // The server keeps every request it got, so the last one belongs to this round.
    const HttpTestRequest got = server.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/v1/things?id=7");
    EXPECT_EQ(got.Header("Authorization"), "Bearer t0k");
    EXPECT_TRUE(got.HasHeader("tenant-id")) << "an empty header is still sent";
    // With an Expect header the client could hold the body back while it waits for an interim
    // reply.
    EXPECT_FALSE(got.HasHeader("Expect"));
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(HttpClientTest, MultipartBodyRoundTrips) {
  HttpTestServer server(nullptr);
  MultipartForm form;
  // The explicit length of 10 keeps the bytes after the NUL, which a plain literal would drop. The
  // line break and the dashes resemble the start of a boundary line, and the last byte is not
  // valid UTF-8, so the form must carry the data untouched.
  const std::string wav("RIFF\0\r\n--\xff", 10);
  form.AddFile("file", "voice.wav", "application/octet-stream", wav);
  form.AddField("model", "whisper-1");
  form.AddField("language", "");
  // The header has to name the same boundary that separates the parts of the finished body.
  const std::string type = form.ContentType();
  HttpRequest req{.method = "POST",
                  .url = server.URL("/t"),
                  .headers = {{"Content-Type", type}},
                  .body = form.Finish()};
  ASSERT_TRUE(client_.Do(bg_, req));
  auto parts = test::ParseMultipart(server.Requests().at(0));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "voice.wav");
  EXPECT_EQ(parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(parts[0].data, wav);
  EXPECT_EQ(parts[1].name, "model");
  EXPECT_EQ(parts[1].data, "whisper-1");
  // A plain field carries no content type, and the empty language field below is still sent as a
  // part.
  EXPECT_EQ(parts[1].content_type, "");
  EXPECT_EQ(parts[2].name, "language");
  EXPECT_EQ(parts[2].data, "");
  // Each form gets a boundary of its own.
  EXPECT_NE(MultipartForm().boundary(), MultipartForm().boundary());
}

TEST_F(HttpClientTest, StreamsChunksAsTheyArrive) {
  // Ties the two sides together: the server holds back the second chunk until the body callback
  // has run once. A client that gathered the whole body before calling back would leave the server
  // waiting.
  base::OneShotEvent first_seen;
  HttpTestServer server([&](const HttpTestRequest&, HttpTestReply& reply) {
    reply.StartChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.Chunk("data: one\n\n");
    // The second piece goes out only after the client has seen the first.
    test::WaitFor(first_seen, "first seen");
    reply.Chunk("data: two\n\n");
    reply.EndChunked();
  });
  std::vector<std::string> pieces;
  int heads = 0;
  auto res = client_.Stream(
      bg_, {.url = server.URL("/events")},
      [&](const HttpResponseHead& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
        // The head callback must run before the first piece.
        EXPECT_TRUE(pieces.empty());
      },
      [&](std::string_view piece) {
        pieces.emplace_back(piece);
        first_seen.Set();
        return true;
      });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(heads, 1);
  EXPECT_FALSE(res->stopped);
  EXPECT_FALSE(res->body_error);
  // Pieces need not match the server's chunks one to one, so the text is compared after joining.
  // There are at least two, since the second chunk is sent only after the first callback.
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "data: one\n\ndata: two\n\n");
  EXPECT_GE(pieces.size(), 2u);
}

TEST_F(HttpClientTest, StreamStopsWhenTheCallbackSaysSo) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestReply& reply) {
    reply.StartChunked(200);
    reply.Chunk("first");
    // The server never ends the body itself, so a prompt end can only come from the callback's
    // false.
    reply.WaitForClientClose(10s);
  });
  int calls = 0;
  auto res = client_.Stream(
      bg_, {.url = server.URL()}, [](const HttpResponseHead&) {},
      [&](std::string_view) {
        ++calls;
        return false;
      });
  ASSERT_TRUE(res);
  // Stopping on request is reported as stopped and not as an error, and the callback is not called
  // again.
  EXPECT_TRUE(res->stopped);
  EXPECT_FALSE(res->body_error);
  EXPECT_EQ(calls, 1);
}

// A callback that throws stops the transfer; the exception reaches the caller only after
// the transfer's resources are released, and the client keeps working.
TEST_F(HttpClientTest, ExceptionsFromCallbacksComeOutAfterCleanUp) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestReply& reply) {
    reply.StartChunked(200);
    // Four chunks of 8192 bytes, 32768 in all, so data is still to come when the first piece
    // throws.
    for (int i = 0; i < 4; ++i) reply.Chunk(std::string(8192, 'x'));
    reply.EndChunked();
  });
  const HttpRequest req{.url = server.URL("/t")};
  int pieces = 0;
  EXPECT_THROW(client_
                   .Stream(
                       bg_, req, [](const HttpResponseHead&) {},
                       [&](std::string_view) -> bool {
                         ++pieces;
                         throw std::runtime_error("from the body callback");
                       })
                   .IgnoreError(),
               std::runtime_error);
  // No further piece is delivered after the throw.
  EXPECT_EQ(pieces, 1);
  // The same holds for the head callback. It throws another type, which shows that the original
  // exception arrives and not a general replacement.
  EXPECT_THROW(
      client_
          .Stream(
              bg_, req,
              [](const HttpResponseHead&) { throw std::logic_error("from the head callback"); },
              [&](std::string_view) { return true; })
          .IgnoreError(),
      std::logic_error);
  // A complete transfer on the same client shows that the two broken ones left nothing behind that
  // disturbs it.
  auto res = client_.Do(bg_, req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body.size(), 4u * 8192);
}

TEST_F(HttpClientTest, BodyIsBounded) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestReply& reply) {
    reply.Respond(200, std::string(10000, 'x'));
  });
  // Of the 10000 bytes sent, the first 4096 are kept. Going over the limit is a body error that
  // names the limit, so the caller still has the status and the start of the body.
  auto res = client_.Do(bg_, {.url = server.URL(), .max_body = 4096});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 4096u);
  ASSERT_TRUE(res->body_error);
  EXPECT_NE(res->body_error.Message().find("4096"), std::string::npos);
}

TEST_F(HttpClientTest, BrokenReplies) {
  struct Case {
    const char* name;
    std::function<void(HttpTestReply&)> script;
    bool head;  // a head arrived, so the failure is a body error
  };
  const Case cases[] = {
      {"closed before any reply", [](HttpTestReply& r) { r.CloseConnection(); }, false},
      {"garbage status line",
       [](HttpTestReply& r) {
         r.Raw("NOT HTTP\r\n\r\n");
         r.CloseConnection();
       },
       false},
      {"closed inside the body",
       [](HttpTestReply& r) {
         // The header promises 100 bytes and only 5 follow, so the close cuts the body short.
         r.Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
         r.CloseConnection();
       },
       true},
      {"closed inside a chunked body",
       [](HttpTestReply& r) {
         r.StartChunked(200);
         r.Chunk("part");
         // The closing chunk is missing, which is how a chunked body cut short differs from a
         // finished one.
         r.CloseConnection();
       },
       true},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const HttpTestRequest&, HttpTestReply& reply) { c.script(reply); });
    auto res = client_.Do(bg_, {.url = server.URL("/p?secret=1")});
    if (!c.head) {
      ASSERT_FALSE(res) << c.name;
      // The message names the method and the URL but drops the query, so "/p?secret=1" shows up as
      // "/p" and query values stay out of errors and logs.
      EXPECT_TRUE(res.error().Message().starts_with("Get \"" + server.URL("/p") + "\": "))
          << c.name << ": " << res.error().Message();
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->status(), 200) << c.name;
    EXPECT_TRUE(res->body_error) << c.name;
  }
}

TEST_F(HttpClientTest, StatusComesFromTheFinalStatusLine) {
  struct Case {
    const char* head;  // status line and headers before X-A and Content-Length
    int status;
  };
  // The 103 case holds two heads: the blank line ends the interim one, and the headers added below
  // belong to the 201. In the last case the number would overflow a 64-bit integer if the header
  // were parsed as a status.
  for (const Case& c : {Case{"HTTP/1.1 404 Not Found", 404},
                        Case{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 OK", 201},
                        // A header that merely looks like a status line changes nothing.
                        Case{"HTTP/1.1 200 OK\r\nHTTP/x 99999999999999999999: y", 200}}) {
    HttpTestServer server([&](const HttpTestRequest&, HttpTestReply& reply) {
      reply.Raw(std::string(c.head) + "\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok");
    });
    auto res = client_.Do(bg_, {.url = server.URL()});
    ASSERT_TRUE(res) << c.head << ": " << res.error().Message();
    EXPECT_EQ(res->status(), c.status) << c.head;
    EXPECT_EQ(res->head.Header("X-A"), "1") << c.head;
    EXPECT_EQ(res->body, "ok") << c.head;
  }
}

TEST_F(HttpClientTest, CancellationAbortsInFlight) {
  HttpTestServer server(
      [](const HttpTestRequest&, HttpTestReply& reply) { reply.WaitForClientClose(30s); });
  // Covers a cancel while the client waits for the head and one after the server has started its
  // reply.
  for (bool after_head : {false, true}) {
    HttpTestServer streaming([&](const HttpTestRequest&, HttpTestReply& reply) {
      if (after_head) reply.StartChunked(200);
      reply.WaitForClientClose(30s);
    });
    auto [ctx, cancel] = base::WithCancel(bg_);
    // The thread holds its own copy of cancel. It waits until the server has the request, so the
    // cancel hits a transfer that is under way and not one yet to start.
    std::thread canceller([&, cancel = cancel] {
      streaming.WaitForRequests(1);
      cancel();
    });
    auto res = client_.Do(ctx, {.url = streaming.URL()});
    canceller.join();
    // The wait is for the request and not for the head, so the cancel may land on either side of
    // the head's arrival. The error is taken from wherever it was reported.
    const base::Error err = res ? res->body_error : res.error();
    ASSERT_TRUE(err) << after_head;
    EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
  }
  auto [ctx, cancel] = base::WithCancel(bg_);
  // Here the context has ended before Do is called, so the client must return the error without
  // contacting the server.
  cancel();
  auto res = client_.Do(ctx, {.url = server.URL()});
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled()));
  EXPECT_TRUE(server.Requests().empty()) << "an ended context sends nothing";
}

TEST_F(HttpClientTest, DeadlinesEndTheRequest) {
  HttpTestServer server(
      [](const HttpTestRequest&, HttpTestReply& reply) { reply.WaitForClientClose(30s); });
  {
    // The deadline comes from the context here and from the request's own timeout field below.
    // Both must give the same error, long before the server's 30 seconds are over.
    auto [ctx, cancel] = base::WithTimeout(bg_, 150ms);
    auto res = client_.Do(ctx, {.url = server.URL()});
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), base::ErrDeadlineExceeded())) << res.error().Message();
    cancel();
  }
  auto res = client_.Do(bg_, {.url = server.URL(), .timeout = 150ms});
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrDeadlineExceeded())) << res.error().Message();
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
  HttpTestServer proxy(
      [](const HttpTestRequest&, HttpTestReply& reply) { reply.Respond(200, "via proxy"); });
  HttpTestServer direct(nullptr);
  // The client already exists at this point, so the variable has to be read after construction for
  // this test to pass.
  env_.Set("HTTP_PROXY", proxy.URL(""));

  // A remote host goes through the proxy, in absolute form.
  auto res = client_.Do(bg_, {.url = "http://upstream.example.com/v1/x"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A proxy needs the full URL as the target, while a direct request carries only the path and
  // query.
  EXPECT_EQ(proxy.Requests()[0].target, "http://upstream.example.com/v1/x");

  // Loopback is never proxied.
  ASSERT_TRUE(client_.Do(bg_, {.url = direct.URL("/local")}));
  EXPECT_EQ(direct.Requests().size(), 1u);

  // A request that asks for a direct connection ignores the proxy.
  auto no_proxy =
      client_.Do(bg_, {.url = "http://192.0.2.1:9/", .connect_timeout = 100ms, .no_proxy = true});
  // The address lies in a range reserved for documentation, so a direct attempt is expected to
  // fail, within the short connect timeout. The proxy's count staying at one shows that the
  // request did not go there.
  EXPECT_FALSE(no_proxy);
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(HttpClientTest, RejectsWhatItCannotSend) {
  for (const char* url : {"ftp://127.0.0.1/", "nonsense", "file:///etc/passwd"}) {
    EXPECT_FALSE(client_.Do(bg_, {.url = url})) << url;
  }
  HttpTestServer server(nullptr);
  // A line break inside a value would end the header and start a second one, so the whole request
  // is refused.
  EXPECT_FALSE(client_.Do(bg_, {.url = server.URL(), .headers = {{"X", "a\r\nInjected: 1"}}}));
  // A method libcurl refuses to take (longer than any string option may be) must not go out as
  // a plain POST.
  auto refused = client_.Do(
      bg_, {.method = std::string(9 << 20, 'X'), .url = server.URL(), .body = "payload"});
  // The method is 9 << 20 = 9437184 characters long, above libcurl's limit of 8000000 bytes for a
  // string option. If that failure were ignored, the body alone would make libcurl send a POST.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("cannot set up the transfer"), std::string::npos)
      << refused.error().Message();
  // Neither the bad header nor the refused method got as far as the server.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace korvalune::net
