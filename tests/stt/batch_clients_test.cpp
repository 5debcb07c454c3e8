/*
 * Runs the two batch speech-to-text clients against in-process servers on the loopback interface
 * and checks the bytes they send, the text or error they return and the lines they log. A test
 * starts a server with a handler that plays one reply, points a client at its URL, calls
 * Transcribe, and then reads the recorded requests and the log capture. The OpenAI-compatible
 * client returns the transcript as it came and reports plain status errors. The cloud client trims
 * the transcript, unwraps a JSON envelope and marks some failures with ErrSTTUnavailable. The last
 * part covers Warmup, which reports its outcome through the log alone.
 */
#include "stt/batch_clients.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "stt/cloud_device_id.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace korvalune::stt {
namespace {

using namespace std::chrono_literals;
using test::HttpTestReply;
using test::HttpTestRequest;
using test::HttpTestServer;
using test::MultipartPart;

// 4 + 60 = 64 bytes that begin like a WAV file but hold no valid header. The tests compare the
// uploaded part with this string byte for byte, so a client that parsed or rewrote the audio would
// fail them.
const std::string kWav = std::string("RIFF") + std::string(60, '\x01');
const base::Context kBg = base::Context::Background();

// One canned HTTP reply. The table tests build a new server from it for each case.
struct Script {
  int status = 200;
  std::string body;
};

class BatchClientTest : public ::testing::Test {
 protected:
  test::ScopedProxyEnv proxy_env_;
  test::LogCapture quiet_;  // tests that read the log open their own capture
};

// --- OpenAI-compatible -------------------------------------------------------------------

TEST_F(BatchClientTest, OpenAIRequestShape) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestReply& reply) {
    // The x_groq member stands for fields the client does not know, which must not make the reply
    // unreadable.
    reply.Respond(200, R"({"text":"  hello there \n","x_groq":{"id":"1"}})");
  });
  struct Case {
    std::string model;
    std::string language;
    std::vector<std::string> fields;
  };
  // An empty model or language must drop its form field altogether, not send it blank. Names are
  // compared as a vector, so the order of the parts counts too: with model "m" and no language the
  // body is file, model, response_format.
  for (const Case& c :
       {Case{"whisper-large-v3", "zh", {"file", "model", "language", "response_format"}},
        Case{"", "", {"file", "response_format"}},
        Case{"m", "", {"file", "model", "response_format"}}}) {
    // A new capture for each case, so the log checks below cannot be met by a line from an earlier
    // client.
    test::LogCapture logs;
    OpenAICompatibleSTT client(server.URL("/v1/audio/transcriptions?key=hidden"), "sk-test",
                               c.model, c.language);
    auto text = client.Transcribe(kBg, kWav);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "  hello there \n") << "the transcript keeps its white space";

    // The server is shared by all the cases and keeps their requests, so the newest one belongs to
    // this client.
    const HttpTestRequest req = server.Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/audio/transcriptions?key=hidden");
    EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
    auto parts = test::ParseMultipart(req);
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    EXPECT_EQ(names, c.fields);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].filename, "voice.wav");
    EXPECT_EQ(parts[0].content_type, "application/octet-stream");
    EXPECT_EQ(parts[0].data, kWav);
    for (const auto& p : parts) {
      if (p.name == "model") {
        EXPECT_EQ(p.data, c.model);
      }
      if (p.name == "language") {
        EXPECT_EQ(p.data, c.language);
      }
      if (p.name == "response_format") {
        EXPECT_EQ(p.data, "json");
      }
      // The plain form fields must come without a Content-Type of their own; the file part is the
      // exception.
      if (p.name != "file") {
        EXPECT_EQ(p.content_type, "");
      }
    }
    // The request target above still carries ?key=hidden, but the logged endpoint ends at the
    // path. An empty model is logged as "model=" with nothing after it, and wavSize is 64 here.
    EXPECT_TRUE(logs.Contains("STT 开始转写: endpoint=" + server.URL("/v1/audio/transcriptions") +
                              " model=" + c.model + " wavSize=" + std::to_string(kWav.size())))
        << logs.Text();
    EXPECT_FALSE(logs.Contains("hidden")) << "no query strings in logs";
    EXPECT_FALSE(logs.Contains("sk-test"));
  }
}

TEST_F(BatchClientTest, OpenAIReplies) {
  struct Case {
    Script script;
    std::string text;   // when ok
    std::string error;  // exact error text, or "" for success
  };
  // Longer than the 4096 bytes an error message may quote. In the 502 case 10000 bytes come back
  // as the first 4096 followed by an ellipsis, which is added on top of the limit.
  const std::string big(10000, 'e');
  // A JSON reply without "text" counts as success with an empty transcript. Any other status puts
  // the raw body into the message, even when the body is empty, which leaves the message ending in
  // a colon and a space.
  const Case cases[] = {
      {{200, R"({"text":"ok"})"}, "ok", ""},
      {{200, R"({"other":1})"}, "", ""},
      {{500, "upstream down"}, "", "STT API 错误 500: upstream down"},
      {{401, R"({"error":"bad key"})"}, "", R"(STT API 错误 401: {"error":"bad key"})"},
      {{404, ""}, "", "STT API 错误 404: "},
      {{502, big}, "", "STT API 错误 502: " + std::string(4096, 'e') + "…"},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const HttpTestRequest&, HttpTestReply& reply) {
      reply.Respond(c.script.status, c.script.body);
    });
    OpenAICompatibleSTT client(server.URL("/t"), "k", "", "");
    auto text = client.Transcribe(kBg, kWav);
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, c.text);
    } else {
      ASSERT_FALSE(text) << c.script.status;
      EXPECT_EQ(text.error().Message(), c.error);
      // This client does not mark server trouble as unavailable, not even for 500 or 502. The
      // cloud client does, so code that falls back on ErrSTTUnavailable sees the two differently.
      EXPECT_FALSE(base::Is(text.error(), ErrSTTUnavailable()));
    }
  }
  HttpTestServer not_json(
      [](const HttpTestRequest&, HttpTestReply& reply) { reply.Respond(200, "<html>"); });
  auto text = OpenAICompatibleSTT(not_json.URL(), "k", "", "").Transcribe(kBg, kWav);
  ASSERT_FALSE(text);
  // A 200 reply that is not JSON fails in the parser, so the message must not look like one of the
  // status errors above.
  EXPECT_FALSE(text.error().Message().starts_with("STT API")) << text.error().Message();
}

TEST_F(BatchClientTest, OpenAIRefusesToSendAKeyInClear) {
  test::LogCapture logs;
  // A plain http URL with a host that is not local. The other tests send a key over the local test
  // server's URL and succeed, so the refusal depends on the host as well as on the scheme. The
  // message has to mention https so that the user knows what to change.
  OpenAICompatibleSTT client("http://stt.example.com/v1/audio/transcriptions", "sk-secret", "", "");
  auto text = client.Transcribe(kBg, kWav);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().Message().find("https"), std::string::npos) << text.error().Message();
  EXPECT_FALSE(logs.Contains("sk-secret"));
}

TEST_F(BatchClientTest, TransportFailures) {
  // Holds the request open until the client hangs up, for at most 30 seconds. The client therefore
  // has to end the call itself, by cancellation or by its own time limit.
  HttpTestServer slow(
      [](const HttpTestRequest&, HttpTestReply& reply) { reply.WaitForClientClose(30s); });
  HttpTestServer hangup(
      [](const HttpTestRequest&, HttpTestReply& reply) { reply.CloseConnection(); });

  // Cancelled while the server sits on the request.
  for (bool cloud : {false, true}) {
    auto [ctx, cancel] = base::WithCancel(kBg);
    std::unique_ptr<STT> client;
    if (cloud) {
      client = std::make_unique<LumenvaleCloudSTT>(slow.URL("/c"), [] { return "A1B2C3"; });
    } else {
      client = std::make_unique<OpenAICompatibleSTT>(slow.URL("/o"), "k", "", "");
    }
    // Both rounds use the same slow server. The count taken before the call lets the canceller
    // wait for this round's request: with one already recorded, it waits for the second.
    const std::size_t before = slow.Requests().size();
    // Cancels only once the request has reached the server, so the call is interrupted while it
    // waits for a reply and not before it starts. Transcribe blocks this thread, hence the second
    // one.
    std::thread canceller([&, cancel = cancel] {
      slow.WaitForRequests(before + 1);
      cancel();
    });
    auto text = client->Transcribe(ctx, kWav);
    canceller.join();
    ASSERT_FALSE(text);
    const std::string prefix = cloud ? "Lumenvale Cloud STT 请求失败: " : "STT API 请求失败: ";
    EXPECT_TRUE(text.error().Message().starts_with(prefix)) << text.error().Message();
    // The client puts its own prefix before the message but keeps the cause, so callers can still
    // tell a cancelled call from a failed one. A cancellation must not count as an unavailable
    // service.
    EXPECT_TRUE(base::Is(text.error(), base::ErrCanceled()));
    EXPECT_FALSE(base::Is(text.error(), ErrSTTUnavailable()));
  }
  // The client's own limit.
  auto text = OpenAICompatibleSTT(slow.URL(), "k", "", "", 100ms).Transcribe(kBg, kWav);
  // The 100 ms limit given to the constructor runs out long before the server's 30 seconds,
  // although kBg itself has no deadline.
  ASSERT_FALSE(text);
  EXPECT_TRUE(base::Is(text.error(), base::ErrDeadlineExceeded())) << text.error().Message();
  // A connection closed without an answer.
  text = LumenvaleCloudSTT(hangup.URL(), [] { return "1"; }).Transcribe(kBg, kWav);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Message().starts_with("Lumenvale Cloud STT 请求失败: "));
}

// --- Cloud -------------------------------------------------------------------------------

TEST_F(BatchClientTest, CloudRequestShape) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestReply& reply) {
    reply.Respond(200, R"({"code":0,"data":{"text":"  你好 \n"},"msg":"ok"})");
  });
  test::LogCapture logs;
  LumenvaleCloudSTT client(server.URL("/app-api/keyboard/audio/transcriptions"),
                           [] { return " A1B2C3 "; });
  auto text = client.Transcribe(kBg, kWav);
  ASSERT_TRUE(text) << text.error().Message();
  // The cloud client strips the white space round the transcript, where the OpenAI-compatible one
  // keeps it.
  EXPECT_EQ(*text, "你好");

  // The resolver's value is trimmed and then padded on the left with zeros to 32 characters: 26
  // zeros and the 6 characters of A1B2C3. The same padded id must appear in the X-Device-Id header
  // and in the chid field.
  const std::string id = std::string(26, '0') + "A1B2C3";
  const HttpTestRequest req = server.Requests().at(0);
  EXPECT_EQ(req.Header("X-Device-Id"), id);
  EXPECT_FALSE(req.HasHeader("Authorization"));
  auto parts = test::ParseMultipart(req);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "output.wav");
  EXPECT_EQ(parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(parts[0].data, kWav);
  EXPECT_EQ(parts[1].name, "language");
  // Unlike the OpenAI-compatible client, this one sends the language part even when it is empty.
  EXPECT_EQ(parts[1].data, "");
  EXPECT_EQ(parts[2].name, "provider");
  EXPECT_EQ(parts[2].data, "mavlin");
  EXPECT_EQ(parts[3].name, "chid");
  EXPECT_EQ(parts[3].data, id);
  // The log line carries the masked id, computed here with the same function. The check after it
  // makes sure that the raw id does not show up elsewhere in the log.
  EXPECT_TRUE(logs.Contains("Lumenvale Cloud STT 开始转写: endpoint=" +
                            server.URL("/app-api/keyboard/audio/transcriptions") +
                            " wavSize=" + std::to_string(kWav.size()) +
                            " cloudDeviceID=" + RedactCloudDeviceID(id)))
      << logs.Text();
  EXPECT_FALSE(logs.Contains("A1B2C3"));
}

TEST_F(BatchClientTest, CloudReplies) {
  struct Case {
    Script script;
    std::string text;
    std::string error;  // "" for success
    // Whether the error must match ErrSTTUnavailable: true in the table for 404, 500 and 503,
    // false for 400, 401 and every failure reported inside a 200 reply.
    bool unavailable;
  };
  // With status 200 the envelope's code decides. Zero is success, and missing or null data gives
  // an empty transcript. Otherwise the text comes from message, then msg, then the raw body, and a
  // blank value counts as absent: message "  " with msg " m " yields "m". Long texts are cut at
  // 4096 bytes plus an ellipsis.
  const Case cases[] = {
      {{200, R"({"code":0,"data":{"text":" hi "}})"}, "hi", "", false},
      {{200, R"({"code":0,"data":null})"}, "", "", false},
      {{200, R"({"code":0})"}, "", "", false},
      {{200, R"({"code":7,"message":"  ","msg":" m "})"},
       "",
       "Lumenvale Cloud STT API 错误 code=7: m",
       false},
      {{200, R"({"code":7,"message":" quota "})"},
       "",
       "Lumenvale Cloud STT API 错误 code=7: quota",
       false},
      {{200, R"({"code":-3})"}, "", R"(Lumenvale Cloud STT API 错误 code=-3: {"code":-3})", false},
      {{200, R"({"code":7,"message":")" + std::string(100000, 'm') + R"("})"},
       "",
       "Lumenvale Cloud STT API 错误 code=7: " + std::string(4096, 'm') + "…",
       false},
      {{200, R"({"code":7,"msg":")" + std::string(100000, 'g') + R"("})"},
       "",
       "Lumenvale Cloud STT API 错误 code=7: " + std::string(4096, 'g') + "…",
       false},
      {{404, "no route"},
       "",
       "语音转写服务不可用: Lumenvale Cloud STT API 错误 404: no route",
       true},
      {{503, "busy"}, "", "语音转写服务不可用: Lumenvale Cloud STT API 错误 503: busy", true},
      {{500, ""}, "", "语音转写服务不可用: Lumenvale Cloud STT API 错误 500: ", true},
      {{400, "bad"}, "", "Lumenvale Cloud STT API 错误 400: bad", false},
      {{401, "who"}, "", "Lumenvale Cloud STT API 错误 401: who", false},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const HttpTestRequest&, HttpTestReply& reply) {
      reply.Respond(c.script.status, c.script.body);
    });
    auto text = LumenvaleCloudSTT(server.URL(), [] { return "A1"; }).Transcribe(kBg, kWav);
    SCOPED_TRACE(c.script.body);
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, c.text);
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), c.error);
    EXPECT_EQ(base::Is(text.error(), ErrSTTUnavailable()), c.unavailable);
    EXPECT_FALSE(base::Is(text.error(), ErrCloudDeviceIDMissing()));
  }
  // Replies with status 200 that do not fit the envelope: no JSON at all, a code given as a
  // string, a text given as a number. Values are not converted, so "0" is not taken for 0, and the
  // error quotes the body at its end.
  for (const char* body : {"<html>", R"({"code":"0"})", R"({"code":0,"data":{"text":5}})"}) {
    HttpTestServer server(
        [&](const HttpTestRequest&, HttpTestReply& reply) { reply.Respond(200, body); });
    auto text = LumenvaleCloudSTT(server.URL(), [] { return "A1"; }).Transcribe(kBg, kWav);
    ASSERT_FALSE(text) << body;
    EXPECT_TRUE(text.error().Message().starts_with("解析响应失败: ")) << text.error().Message();
    EXPECT_TRUE(text.error().Message().ends_with(std::string(", body=") + body))
        << text.error().Message();
  }
}

TEST_F(BatchClientTest, CloudReadsWhatArrivedWhenTheBodyIsCut) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestReply& reply) {
    // Announces 100 bytes but delivers 4 before the connection closes. The status line has arrived
    // by then, so the client must report the 503 with the part of the body it has, not a read
    // error.
    reply.Raw("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy");
    reply.CloseConnection();
  });
  auto text = LumenvaleCloudSTT(server.URL(), [] { return "A1"; }).Transcribe(kBg, kWav);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "语音转写服务不可用: Lumenvale Cloud STT API 错误 503: busy");
}

TEST_F(BatchClientTest, NothingIsSentWithoutAudioOrDeviceID) {
  // No handler is needed, since the server is there just to record whether anything arrives.
  HttpTestServer server(nullptr);
  struct Case {
    const char* name;
    std::string wav;
    DeviceIDResolver resolver;
    std::string error;
    bool missing;
  };
  // The second case has both faults, empty audio and a blank id, and must report the audio, which
  // fixes the order of the checks. The blank id in the last case is trimmed to nothing and treated
  // like a missing resolver.
  const Case cases[] = {
      {"empty wav, no resolver", "", nullptr, "音频数据为空", false},
      {"empty wav checked before the id", "", [] { return ""; }, "音频数据为空", false},
      {"no resolver", kWav, nullptr, "语音转写服务不可用: 缺少云端设备 ID", true},
      {"blank id", kWav, [] { return "  "; }, "语音转写服务不可用: 缺少云端设备 ID", true},
  };
  for (const Case& c : cases) {
    auto text = LumenvaleCloudSTT(server.URL(), c.resolver).Transcribe(kBg, c.wav);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().Message(), c.error) << c.name;
    EXPECT_EQ(base::Is(text.error(), ErrCloudDeviceIDMissing()), c.missing) << c.name;
    // The missing-id error matches both sentinels, so one expected flag serves for both checks.
    EXPECT_EQ(base::Is(text.error(), ErrSTTUnavailable()), c.missing) << c.name;
  }
  auto text = OpenAICompatibleSTT(server.URL(), "k", "", "").Transcribe(kBg, "");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "音频数据为空");
  EXPECT_TRUE(server.Requests().empty());
}

// --- Warm-up -----------------------------------------------------------------------------

// A listener that accepts and then says nothing.
class SilentListener {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname reads back which one.
  // Nothing calls accept: the kernel completes connections from the listen backlog, so a client
  // gets its TCP connection and then waits for bytes that do not come.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(BatchClientTest, Warmup) {
  HttpTestServer plain(nullptr);
  SilentListener silent;
  // A port that was just in use and has no listener once the inner block ends, so connecting to it
  // is refused at once instead of timing out.
  int closed_port = 0;
  {
    SilentListener gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string endpoint;
    std::string log;  // expected line fragment; "" for no log at all
    // Generous where the connection must get through; short only for the awaited time-out
    // (which still has to leave the local connect room before it).
    base::Duration limit = 10s;
  };
  const std::string silent_https = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v1";
  // The cases stop at successive stages. The plain server accepts TCP but cannot answer a TLS
  // handshake, the silent one lets the handshake run into the 1 second limit, and the closed port
  // fails at TCP. Strings without a usable host end before any connection and leave no log line.
  const Case cases[] = {
      {plain.URL("/v1/audio"), "STT 预热完成: 127.0.0.1:" + std::to_string(plain.port())},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/v1", "STT 预热 TLS 握手失败: "},
      {silent_https, "STT 预热 TLS 握手失败: ", 1s},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "STT 预热 TCP 连接失败: "},
      {"not a url", ""},
      {"foo", ""},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    OpenAICompatibleSTT client(c.endpoint, "k", "", "");
    client.set_warmup_timeout(c.limit);
    client.Warmup();
    if (c.log.empty()) {
      EXPECT_TRUE(logs.Lines().empty()) << c.endpoint << ": " << logs.Text();
    } else {
      EXPECT_TRUE(logs.Contains(c.log)) << c.endpoint << ": " << logs.Text();
      // One warm-up writes exactly one line, so a failed stage must not be followed by the
      // completion message.
      EXPECT_EQ(logs.Lines().size(), 1u) << logs.Text();
    }
  }
}

}  // namespace
}  // namespace korvalune::stt
