/*
 * Drives a realtime dictation session against a local WebSocket server whose handler plays the
 * service. A session connects on its own worker threads, sends a start message, waits for
 * "started", streams the queued audio and takes hypotheses as they arrive. Finish sends the finish
 * message and waits for the service to end, after which Text and Err give the outcome. The tests
 * use events to place each call at an exact point of that sequence, and cover failures at each
 * stage as well as Close and destruction from inside and outside the update handler.
 */
#include "stt/realtime_dictation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "net/url.h"
#include "support/http_test_server.h"
#include "support/stalled_dns.h"
#include "support/wait.h"
#include "support/ws_test_server.h"

namespace korvalune::stt {
namespace {

using namespace std::chrono_literals;
using test::WsTestConnection;
using test::WsTestMessage;
using test::WsTestServer;

// Generous limits: they only guard against hangs, except where a test shrinks one.
RealtimeLimits Limits() {
  return {.connect = 10s, .handshake = 10s, .write = 10s, .finish_wait = 10s};
}

// Builds a provider that returns fixed credentials. The lambda copies the strings, so it may be
// called later on a session's worker, after the arguments are gone.
RealtimeCredentialsProvider Creds(std::string url, std::string token = "tok",
                                  std::string device = "A1B2C3") {
  return [=](const base::Context&) -> base::Result<RealtimeCredentials> {
    return RealtimeCredentials{.access_token = token,
                               .device_id = device,
                               .client_id = "client-1",
                               .tenant_id = "tenant-9",
                               .stream_url = url};
  };
}

// What the server saw after the start message, in order.
class Recorder {
 public:
  // Called on the server's thread while the test thread may be reading, hence the lock.
  void Add(WsTestMessage m) {
    base::MutexLock lock(mu_);
    messages_.push_back(std::move(m));
  }
  // Returns a copy, so callers can walk the messages while more are being recorded.
  std::vector<WsTestMessage> Messages() const {
    base::MutexLock lock(mu_);
    return messages_;
  }
  std::vector<std::size_t> AudioSizes() const {
    std::vector<std::size_t> out;
    for (const auto& m : Messages()) {
      if (m.binary) out.push_back(m.data.size());
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<WsTestMessage> messages_ KORVALUNE_GUARDED_BY(mu_);
};

// Reads the start message and answers "started"; then records everything until the client's
// finish, which it answers with final_text and "finished".
std::function<void(WsTestConnection&)> Service(Recorder& rec, std::string final_text,
                                               const base::OneShotEvent* before_started = nullptr) {
  // The handler keeps a reference to rec and the bare event pointer, so both must outlive the
  // server. The tests declare them before it.
  return [&rec, final_text, before_started](WsTestConnection& conn) {
    auto start = conn.Read();
    if (!start) return;
    rec.Add(*start);
    // Holds back "started" so that a test can queue audio while the session is still waiting for
    // it.
    if (before_started) before_started->WaitFor(10s);
    conn.SendText(R"({"type":"started"})");
    while (auto msg = conn.Read()) {
      rec.Add(*msg);
      if (!msg->binary && msg->data.find("finish") != std::string::npos) {
        // final_text is pasted into the JSON unescaped, so it must not contain quotes or
        // backslashes.
        conn.SendText(R"({"type":"final","text":")" + final_text + R"("})");
        conn.SendText(R"({"type":"finished"})");
        conn.Close();
        return;
      }
    }
  };
}

std::string Pcm(std::size_t n, char fill) { return std::string(n, fill); }

class RealtimeTest : public ::testing::Test {
 protected:
  test::ScopedProxyEnv env_;
};

TEST_F(RealtimeTest, StreamsBacklogInFramesThenFinishes) {
  Recorder rec;
  base::OneShotEvent audio_queued;
  // The service answers "started" once audio_queued is set, so both chunks below are certain to
  // wait in the backlog.
  WsTestServer server(Service(rec, "  你好世界 ", &audio_queued));
  RealtimeDictationSTT stt(nullptr, Creds(server.URL("/v1/rt?x=1")), Limits());
  auto session = stt.NewStreamingSession();
  ASSERT_TRUE(session);
  auto& s = **session;
  // Queued while connecting: sent right after "started", in order.
  s.AcceptPCM16(Pcm(4000, 'a'));
  s.AcceptPCM16("");
  s.AcceptPCM16(Pcm(6000, 'b'));
  audio_queued.Set();
  s.Finish();
  s.AcceptPCM16(Pcm(100, 'c'));  // after Finish: dropped
  // Finish returns after the final text has arrived, so it can be read at once. The white space
  // round it is gone.
  EXPECT_EQ(s.Text(), "你好世界");
  auto* health = dynamic_cast<StreamingSessionHealth*>(&s);
  ASSERT_NE(health, nullptr);
  EXPECT_FALSE(health->Err()) << health->Err().Message();
  // Closing twice is allowed, and the second call has nothing left to do.
  s.Close();
  s.Close();

  const auto msgs = rec.Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(
      msgs[0].data,
      R"({"format":"pcm_s16le","language":"zh","mode":"dictation","sample_rate":16000,"type":"start"})");
  // The 4000 + 6000 queued bytes are cut anew into frames of 3200 with the rest last: 3 × 3200 +
  // 400 = 10000. Chunk borders do not survive, as the second frame holds 800 bytes of a and 2400
  // of b. The 100 bytes given after Finish are missing, as they should be.
  EXPECT_EQ(rec.AudioSizes(), (std::vector<std::size_t>{3200, 3200, 3200, 400}));
  std::string audio;
  for (const auto& m : msgs) {
    if (m.binary) audio += m.data;
  }
  EXPECT_EQ(audio, Pcm(4000, 'a') + Pcm(6000, 'b'));
  // The finish message must follow the last audio frame, or the service would stop before it had
  // heard everything. The count after this makes sure it is sent once, even with Close called
  // later.
  EXPECT_EQ(msgs.back().data, R"({"type":"finish"})");
  EXPECT_EQ(std::count_if(
                msgs.begin(), msgs.end(),
                [](auto& m) { return !m.binary && m.data.find("finish") != std::string::npos; }),
            1);

  const auto hs = server.Handshakes().at(0);
  EXPECT_EQ(hs.target, "/v1/rt?x=1");
  EXPECT_EQ(hs.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(hs.Header("X-Device-Id"), std::string(26, '0') + "A1B2C3");
  EXPECT_EQ(hs.Header("tenant-id"), "tenant-9");
  EXPECT_EQ(hs.Header("X-Client-Id"), "client-1");
}

TEST_F(RealtimeTest, HandshakeHeadersWhenCredentialsAreEmpty) {
  Recorder rec;
  WsTestServer server(Service(rec, "x"));
  // Fills in the address alone. Without a token or device id their headers are left out, while
  // tenant-id and X-Client-Id are sent even when empty.
  auto creds = [url = server.URL()](const base::Context&) -> base::Result<RealtimeCredentials> {
    return RealtimeCredentials{.stream_url = url};
  };
  RealtimeDictationSTT stt(nullptr, creds, Limits());
  auto session = *stt.NewStreamingSession();
  session->Finish();
  session->Close();
  const auto hs = server.Handshakes().at(0);
  EXPECT_FALSE(hs.HasHeader("Authorization"));
  EXPECT_FALSE(hs.HasHeader("X-Device-Id"));
  EXPECT_TRUE(hs.HasHeader("tenant-id"));
  EXPECT_TRUE(hs.HasHeader("X-Client-Id"));
  EXPECT_EQ(hs.Header("tenant-id"), "");
  // Finish with nothing pending: the finish message comes straight after start.
  const auto msgs = rec.Messages();
  // Just start and finish: with no audio there must be no empty binary frame between them.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].data, R"({"type":"finish"})");
}

TEST_F(RealtimeTest, HypothesesReplaceTheTextAndWakeTheHandler) {
  base::OneShotEvent go;
  WsTestServer server([&](WsTestConnection& conn) {
    conn.Read();
    conn.SendText(R"({"type":"started"})");
    // Waits until the test has installed its handler, so that the first hypothesis cannot slip by
    // unseen.
    test::WaitFor(go, "go");
    conn.SendText(R"({"type":"partial","text":"  今天 "})");
    // Members of the wrong type make a frame as unreadable as one that is not JSON.
    conn.SendText(R"({"type":"partial","text":12345})");
    conn.SendText(R"({"type":"final","text":["x"]})");
    conn.SendText(R"({"type":["partial"],"text":"wrong"})");
    conn.SendText(R"({"type":"error","code":42})");
    // The text alone would be usable, but the code has the wrong type, so the whole frame is
    // dropped.
    conn.SendText(R"({"type":"partial","text":"今天","code":{}})");
    conn.SendText("not json");
    conn.SendBinary("\x01\x02");
    conn.SendText(R"({"type":"something_new","text":"ignored"})");
    conn.SendText(R"({"type":"final","text":"明天见"})");
    // An empty hypothesis is a real update: it clears the text and wakes the handler.
    conn.SendText(R"({"type":"partial","text":""})");
    conn.SendText(R"({"type":"partial","text":"后天"})");
    conn.SendText(R"({"type":"finished"})");
    while (conn.Read()) {
    }
  });
  RealtimeDictationSTT stt(nullptr, Creds(server.URL()), Limits());
  auto session = *stt.NewStreamingSession();
  base::Mutex mu;
  std::vector<std::string> seen;
  base::OneShotEvent last;
  dynamic_cast<StreamingSessionUpdates&>(*session).SetUpdateHandler([&] {
    // Text takes the session's lock, so this call would deadlock if the handler were run with that
    // lock held.
    std::string text = session->Text();  // the handler runs outside the session's lock
    base::MutexLock lock(mu);
    seen.push_back(text);
    if (text == "后天") last.Set();
  });
  go.Set();
  ASSERT_TRUE(test::WaitFor(last, "last"));
  session->Finish();
  // The unreadable and unknown frames were skipped without failing the session.
  EXPECT_FALSE(dynamic_cast<StreamingSessionHealth&>(*session).Err());
  session->Close();
  // Four updates from the whole script: dropped frames do not wake the handler. Each hypothesis
  // replaces the one before, and "final" does not stop later partials. Reading seen without the
  // lock is fine here, because Close has already waited for the workers.
  EXPECT_EQ(seen, (std::vector<std::string>{"今天", "明天见", "", "后天"}));
}

TEST_F(RealtimeTest, ConnectionEnds) {
  struct Case {
    const char* name;
    std::function<void(WsTestConnection&)> script;
    std::string error_prefix;  // "" for no error
    bool exact = false;        // error_prefix is the whole message
  };
  const Case cases[] = {
      {"dropped after finished",
       [](WsTestConnection& c) {
         c.Read();
         c.SendText(R"({"type":"started"})");
         // Waits for the finish message, so that "finished" answers it in the usual order. The
         // connection drop that follows is then no error.
         while (auto msg = c.Read()) {
           if (!msg->binary) break;  // the finish message
         }
         c.SendText(R"({"type":"final","text":"ok"})");
         c.SendText(R"({"type":"finished"})");
         c.Drop();
       },
       ""},
      {"dropped before finished",
       [](WsTestConnection& c) {
         c.Read();
         c.SendText(R"({"type":"started"})");
         c.Drop();
       },
       "实时听写连接中断: "},
      {"closed before finished",
       [](WsTestConnection& c) {
         c.Read();
         c.SendText(R"({"type":"started"})");
         c.Close();
       },
       "实时听写连接中断: "},
      {"close frame while the TCP connection stays open",
       [](WsTestConnection& c) {
         c.Read();
         c.SendText(R"({"type":"started"})");
         c.SendCloseFrameOnly();
         // Keeps the TCP connection open after the close frame, so the session must act on the
         // frame itself and cannot rely on the end of the stream.
         c.Pause(30s);
       },
       "实时听写连接中断: websocket read: closed by peer", true},
      {"server error then partials",
       [](WsTestConnection& c) {
         c.Read();
         c.SendText(R"({"type":"started"})");
         // The first error is the one kept. The later partial and E43 must not replace it.
         c.SendText(R"({"type":"error","code":"E42"})");
         c.SendText(R"({"type":"partial","text":"still"})");
         c.SendText(R"({"type":"error","code":"E43"})");
         while (c.Read()) {
         }
       },
       "实时听写服务端错误: code=E42"},
      {"first frame is not started",
       [](WsTestConnection& c) {
         c.Read();
         // The first frame has to be "started". Any other type ends the session, and its type and
         // code go into the message.
         c.SendText(R"({"type":"partial","text":"early","code":"c7"})");
         while (c.Read()) {
         }
       },
       "实时听写未开始: type=partial code=c7"},
      {"huge server error code is quoted capped",
       [](WsTestConnection& c) {
         c.Read();
         c.SendText(R"({"type":"started"})");
         // 600000 characters are quoted as 4096 and an ellipsis, so a server cannot blow up error
         // messages and logs.
         c.SendText(R"({"type":"error","code":")" + std::string(600000, 'c') + R"("})");
         while (c.Read()) {
         }
       },
       "实时听写服务端错误: code=" + std::string(4096, 'c') + "…", true},
      {"huge type and code of the first frame are quoted capped",
       [](WsTestConnection& c) {
         c.Read();
         // Type and code are each cut at 4096, so a long type does not push the code out of the
         // message.
         c.SendText(R"({"type":")" + std::string(300000, 't') + R"(","code":")" +
                    std::string(300000, 'c') + R"("})");
         while (c.Read()) {
         }
       },
       "实时听写未开始: type=" + std::string(4096, 't') + "… code=" + std::string(4096, 'c') + "…",
       true},
      {"first frame unreadable",
       [](WsTestConnection& c) {
         c.Read();
         // Valid JSON but not an object. Later in a session an unreadable frame is skipped,
         // whereas here, before "started", it ends the connection attempt.
         c.SendText("[1,2]");
         while (c.Read()) {
         }
       },
       "实时听写等待 started 失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServer server(c.script);
    RealtimeDictationSTT stt(nullptr, Creds(server.URL()), Limits());
    auto session = *stt.NewStreamingSession();
    // The session takes audio and Finish at any stage. Finish returns when the outcome is settled,
    // so Err can be read straight after it, whether the failure came before or after "started".
    session->AcceptPCM16(Pcm(320, 'z'));
    session->Finish();
    const base::Error err = dynamic_cast<StreamingSessionHealth&>(*session).Err();
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(session->Text(), "ok");
    } else {
      ASSERT_TRUE(err);
      if (c.exact) {
        EXPECT_EQ(err.Message(), c.error_prefix);
      } else {
        EXPECT_TRUE(err.Message().starts_with(c.error_prefix)) << err.Message();
      }
    }
    session->Close();
  }
}

TEST_F(RealtimeTest, ConnectFailures) {
  WsTestServer refusing(nullptr);
  refusing.RefuseWith(401);
  // Completes the upgrade and reads the start message but does not answer, so the wait for
  // "started" has to time out.
  WsTestServer silent([](WsTestConnection& c) {
    c.Read();
    c.Pause(30s);
  });
  WsTestServer slow_upgrade(nullptr);
  slow_upgrade.DelayHandshake(30s);
  auto failing = [](const base::Context&) -> base::Result<RealtimeCredentials> {
    return std::unexpected(base::Error("bridge unreachable"));
  };
  struct Case {
    const char* name;
    RealtimeCredentialsProvider creds;
    std::string error;  // exact, or a prefix ending in ": "
    // The connect budget. Cases that must get through the dial to fail at a later stage get
    // the full default, so a loaded machine does not turn them into dial time-outs; cases
    // that wait for a time-out of the dial itself get a short one.
    base::Duration budget;
  };
  // One case for each stage that can fail: fetching credentials, an upgrade that is refused, slow
  // or has no listener, and the wait for "started". The message prefix names the stage.
  const Case cases[] = {
      {"credentials", failing, "实时听写凭据不可用: bridge unreachable", 3s},
      {"refused upgrade", Creds(refusing.URL()), "实时听写握手失败: status=401", 10s},
      {"no answer to start", Creds(silent.URL()), "实时听写等待 started 失败: ", 3s},
      {"upgrade too slow", Creds(slow_upgrade.URL()), "实时听写握手失败: ", 300ms},
      {"nobody listening", Creds("ws://127.0.0.1:1/"), "实时听写握手失败: ", 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeLimits limits = Limits();
    limits.connect = c.budget;
    // Both limits get the same budget, so whichever of them covers the stage under test runs out
    // at the time the case expects.
    limits.handshake = c.budget;
    RealtimeDictationSTT stt(nullptr, c.creds, limits);
    auto session = *stt.NewStreamingSession();
    session->AcceptPCM16(Pcm(100, 'q'));
    session->Finish();
    const base::Error err = dynamic_cast<StreamingSessionHealth&>(*session).Err();
    ASSERT_TRUE(err);
    // A message ending in a colon and a space goes on with text from lower layers, so just the
    // prefix is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
    session->AcceptPCM16(Pcm(100, 'q'));  // after a failure: dropped, no crash
    session->Close();
  }
  // The silent server saw one upgrade, so that case did get past the dial and the session did not
  // try again.
  EXPECT_TRUE(silent.Handshakes().size() == 1);
}

TEST_F(RealtimeTest, ClearTextGoesOnlyToLoopbackAddresses) {
  // Atomic because the replaced dial function runs on a session's worker thread while the test
  // reads the count.
  std::atomic<int> dials{0};
  auto dial = RealtimeDial.Replace(
      [&](const base::Context&, std::string_view,
          const net::WebSocketDialOptions&) -> base::Result<std::shared_ptr<net::WebSocketConn>> {
        ++dials;
        return std::unexpected(base::Error("dialled"));
      });
  // Hosts that merely look local: localhost with a trailing dot, a name under localhost, and a
  // public name that begins with 127.0.0.1. Matching on a prefix or suffix would let them through
  // and send the token in clear text.
  for (const char* url : {"ws://rt.example.com/v1?token=t", "ws://localhost.:9/v1",
                          "ws://rt.localhost:9/v1", "ws://127.0.0.1.example.com/v1"}) {
    SCOPED_TRACE(url);
    RealtimeDictationSTT stt(nullptr, Creds(url), Limits());
    auto session = *stt.NewStreamingSession();
    session->Finish();
    EXPECT_EQ(
        dynamic_cast<StreamingSessionHealth&>(*session).Err().Message(),
        "实时听写握手失败: 实时听写地址必须使用 wss（仅本机地址可用 ws）: " + net::URLForLog(url));
    session->Close();
  }
  // The check comes before the dial, so no connection is attempted for these addresses.
  EXPECT_EQ(dials.load(), 0);
  // Loopback addresses and wss are dialled.
  for (const char* url :
       {"ws://127.0.0.1:9/v1", "ws://[::1]:9/", "ws://localhost:9/", "wss://rt.example.com/v1"}) {
    RealtimeDictationSTT stt(nullptr, Creds(url), Limits());
    auto session = *stt.NewStreamingSession();
    session->Finish();
    // The stub's own error text shows that the address passed the check and reached the dial.
    EXPECT_EQ(dynamic_cast<StreamingSessionHealth&>(*session).Err().Message(),
              "实时听写握手失败: dialled")
        << url;
    session->Close();
  }
  EXPECT_EQ(dials.load(), 4);
}

TEST_F(RealtimeTest, CloseFromTheUpdateHandlerEndsTheSession) {
  std::atomic<bool> stop{false};
  WsTestServer chatty([&](WsTestConnection& c) {
    c.Read();
    c.SendText(R"({"type":"started"})");
    // Keeps sending hypotheses so that more are on the way when the handler closes the session.
    // The upper bound ends the loop even if stop is not set.
    for (int i = 0; !stop && i < 100000; ++i) {
      if (!c.SendText(R"({"type":"partial","text":"p)" + std::to_string(i) + R"("})")) break;
    }
  });
  RealtimeDictationSTT stt(nullptr, Creds(chatty.URL()), Limits());
  auto session = *stt.NewStreamingSession();
  std::atomic<int> calls{0};
  base::OneShotEvent closed_inside;
  dynamic_cast<StreamingSessionUpdates&>(*session).SetUpdateHandler([&] {
    ++calls;
    session->Close();  // on the session's own reader: marks it closed, joins nothing
    closed_inside.Set();
  });
  ASSERT_TRUE(test::WaitFor(closed_inside, "closed inside"));
  session->Close();  // from outside: waits for the workers
  stop = true;
  // The handler ran once although the server went on sending: after Close from inside, no further
  // update is delivered. Closing on purpose leaves no error behind either.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(dynamic_cast<StreamingSessionHealth&>(*session).Err());
  session.reset();
}

TEST_F(RealtimeTest, TheLastReferenceMayGoInsideTheUpdateHandler) {
  WsTestServer server([&](WsTestConnection& c) {
    c.Read();
    c.SendText(R"({"type":"started"})");
    c.SendText(R"({"type":"partial","text":"one"})");
    while (c.Read()) {
    }
  });
  RealtimeDictationSTT stt(nullptr, Creds(server.URL()), Limits());
  base::Mutex mu;
  std::shared_ptr<StreamingSession> holder = *stt.NewStreamingSession();
  base::OneShotEvent dropped;
  dynamic_cast<StreamingSessionUpdates&>(*holder).SetUpdateHandler([&] {
    std::shared_ptr<StreamingSession> last;
    {
      base::MutexLock lock(mu);
      // Takes the reference out under the lock but lets it go outside, so the session's
      // destruction does not run with mu held.
      last = std::move(holder);
    }
    last.reset();  // ends the session from its own reader
    // The session may be destroyed by now while its handler is still running, so the handler and
    // its captures must live on until this call returns.
    dropped.Set();
  });
  ASSERT_TRUE(test::WaitFor(dropped, "dropped"));
  // The session closed its connection: the server's handler saw the end.
  EXPECT_TRUE(server.WaitForIdle());
}

TEST_F(RealtimeTest, EveryCloseCallerWaitsForTheWorkers) {
  WsTestServer server([&](WsTestConnection& c) {
    c.Read();
    c.SendText(R"({"type":"started"})");
    c.SendText(R"({"type":"partial","text":"one"})");
    while (c.Read()) {
    }
  });
  RealtimeDictationSTT stt(nullptr, Creds(server.URL()), Limits());
  auto session = *stt.NewStreamingSession();
  base::OneShotEvent in_handler, release;
  std::atomic<bool> handler_done{false};
  dynamic_cast<StreamingSessionUpdates&>(*session).SetUpdateHandler([&] {
    in_handler.Set();
    test::WaitFor(release, "release");
    handler_done = true;
  });
  ASSERT_TRUE(test::WaitFor(in_handler, "in handler"));
  std::atomic<int> entered{0};
  std::atomic<int> early_returns{0};
  auto closer = [&] {
    ++entered;
    session->Close();
    // Close promises that no handler is running once it returns. Returning while handler_done is
    // still false would break that, and it is counted here because both callers run on threads of
    // their own.
    if (!handler_done) ++early_returns;
  };
  std::thread a(closer), b(closer);
  test::WaitUntil([&] { return entered == 2; }, "both Close callers");
  // Give both callers time to be inside Close before the handler may finish.
  std::this_thread::sleep_for(100ms);
  // Until this point the handler is blocked, so neither caller can leave Close properly. A version
  // in which only the first caller waits would let the second return early.
  release.Set();
  a.join();
  b.join();
  EXPECT_EQ(early_returns.load(), 0);
}

TEST_F(RealtimeTest, FinishGivesUpAfterItsWait) {
  WsTestServer server([](WsTestConnection& c) {
    c.Read();
    c.SendText(R"({"type":"started"})");
    c.SendText(R"({"type":"partial","text":"half"})");
    while (c.Read()) {
    }
  });
  RealtimeLimits limits = Limits();
  // Shrinks just the wait in Finish. The service goes on reading but does not send "finished", so
  // after 200 ms the session gives up with a time-out, although it has received a partial text.
  limits.finish_wait = 200ms;
  RealtimeDictationSTT stt(nullptr, Creds(server.URL()), limits);
  auto session = *stt.NewStreamingSession();
  session->Finish();
  EXPECT_EQ(dynamic_cast<StreamingSessionHealth&>(*session).Err().Message(),
            "实时听写等待 final 超时");
  session->Close();
}

TEST_F(RealtimeTest, CloseWhileConnectingAndNoCallbackAfterClose) {
  {
    WsTestServer slow(nullptr);
    slow.DelayHandshake(30s);
    RealtimeDictationSTT stt(nullptr, Creds(slow.URL()), Limits());
    auto session = *stt.NewStreamingSession();
    // The server has the upgrade request and delays its answer by 30 seconds, so Close arrives in
    // the middle of the connect.
    ASSERT_TRUE(slow.WaitForHandshakes(1));
    session->Close();  // returns once the workers have stopped
    session->Close();
    // Audio after Close is dropped quietly, and the text stays empty because no hypothesis
    // arrived.
    session->AcceptPCM16(Pcm(10, 'x'));
    EXPECT_EQ(session->Text(), "");
  }
  std::atomic<bool> stop{false};
  WsTestServer chatty([&](WsTestConnection& c) {
    c.Read();
    c.SendText(R"({"type":"started"})");
    for (int i = 0; !stop && i < 100000; ++i) {
      if (!c.SendText(R"({"type":"partial","text":"p)" + std::to_string(i) + R"("})")) break;
    }
  });
  RealtimeDictationSTT stt(nullptr, Creds(chatty.URL()), Limits());
  auto session = *stt.NewStreamingSession();
  std::atomic<bool> closed{false};
  std::atomic<int> late_calls{0};
  base::OneShotEvent first;
  dynamic_cast<StreamingSessionUpdates&>(*session).SetUpdateHandler([&] {
    // closed is set after Close has returned, so any call counted here would have started too
    // late. The chatty server keeps updates coming to provoke one.
    if (closed) ++late_calls;
    first.Set();
  });
  ASSERT_TRUE(test::WaitFor(first, "first"));
  session->Close();
  closed = true;
  stop = true;
  session.reset();
  EXPECT_EQ(late_calls.load(), 0);
}

TEST_F(RealtimeTest, AudioThatCannotBeSentFailsTheSession) {
  base::OneShotEvent release;
  WsTestServer server([&](WsTestConnection& c) {
    c.Read();
    c.SendText(R"({"type":"started"})");
    test::WaitFor(release, "release");  // reads nothing more: the socket buffers fill up
  });
  RealtimeLimits limits = Limits();
  limits.write = 200ms;
  RealtimeDictationSTT stt(nullptr, Creds(server.URL()), limits);
  auto session = *stt.NewStreamingSession();
  // 256 × 128 KiB = 32 MiB, far more than the socket buffers take while the server reads nothing.
  // A write then blocks until its 200 ms limit expires.
  for (int i = 0; i < 256; ++i) session->AcceptPCM16(Pcm(128u << 10, 's'));
  session->Finish();
  // Comes after Finish so that the connection stays open and stalled until the session has failed.
  // Ending the handler sooner would close the connection and lead to a different error.
  release.Set();
  const base::Error err = dynamic_cast<StreamingSessionHealth&>(*session).Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("实时听写发送音频失败: ")) << err.Message();
  // The prefix is wrapped round the cause, so the time-out can still be recognised.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
  session->Close();
}

// A real connection whose write of one message fails as a missed deadline would.
class FailingWrites : public net::WebSocketConn {
 public:
  FailingWrites(std::shared_ptr<net::WebSocketConn> inner, std::string fail_on)
      : inner_(std::move(inner)), fail_on_(std::move(fail_on)) {}
  base::Error WriteText(std::string_view data, base::Duration timeout) override {
    // Looks for fail_on anywhere in the text. Messages that do not contain it, and all binary
    // audio, go on to the real connection.
    if (data.find(fail_on_) != std::string_view::npos) {
      return base::Errorf("websocket write: %w (injected)", base::ErrDeadlineExceeded());
    }
    return inner_->WriteText(data, timeout);
  }
  base::Error WriteBinary(std::string_view data, base::Duration timeout) override {
    return inner_->WriteBinary(data, timeout);
  }
  base::Result<net::WebSocketMessage> Read(
      std::optional<std::chrono::steady_clock::time_point> deadline) override {
    return inner_->Read(deadline);
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<net::WebSocketConn> inner_;
  std::string fail_on_;
};

TEST_F(RealtimeTest, ControlMessagesThatCannotBeSent) {
  Recorder rec;
  WsTestServer server(Service(rec, "x"));
  struct Case {
    const char* fail_on;
    const char* error_prefix;
  };
  // The first pattern is a fragment of the longer start message, the second the complete finish
  // message, so each case breaks one message and lets the other through.
  for (const Case& c : {Case{R"("type":"start")", "实时听写发送 start 失败: "},
                        Case{R"({"type":"finish"})", "实时听写发送 finish 失败: "}}) {
    auto dial = RealtimeDial.Replace([&](const base::Context& ctx, std::string_view url,
                                         const net::WebSocketDialOptions& options)
                                         -> base::Result<std::shared_ptr<net::WebSocketConn>> {
      // Dials the real server, so the handshake and the frames that are not blocked work as usual.
      // A failed dial is returned as it is.
      auto conn = net::DialWebSocket(ctx, url, options);
      if (!conn) return conn;
      return std::make_shared<FailingWrites>(*conn, c.fail_on);
    });
    RealtimeDictationSTT stt(nullptr, Creds(server.URL()), Limits());
    auto session = *stt.NewStreamingSession();
    session->Finish();
    const base::Error err = dynamic_cast<StreamingSessionHealth&>(*session).Err();
    ASSERT_TRUE(err) << c.fail_on;
    EXPECT_TRUE(err.Message().starts_with(c.error_prefix)) << err.Message();
    session->Close();
  }
}

// A name server that never answers holds neither the connect budget nor Close.
TEST(RealtimeStalledDns, ConnectBudgetAndCloseDoNotWaitForTheNameServer) {
  for (const char* name : {"ConnectFailsAtItsBudget", "CloseWhileTheLookupHangs"}) {
    SCOPED_TRACE(name);
    // Runs one test of the fixture below in a separate process, inside a namespace where name
    // lookups get no answer.
    const auto run =
        test::RunInStalledDnsNamespace(std::string("RealtimeStalledDnsInside.") + name, "");
    // Skips where such a namespace cannot be set up, since that says nothing about the session
    // code.
    if (!run.started) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The exit code is not enough: a run that matched no test or skipped the one it matched would
    // also exit with 0.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
  }
}

class RealtimeStalledDnsInside : public ::testing::Test {
 protected:
  void SetUp() override {
    // In a normal run of the test program these tests skip themselves. They do their work when
    // started by RealtimeStalledDns.
    if (!test::InStalledDnsNamespace()) GTEST_SKIP() << "runs inside RealtimeStalledDns' namespace";
    dns_.emplace();
    ASSERT_TRUE(dns_->ok());
  }
  test::ScopedProxyEnv env_;
  // Optional because the server is created in SetUp, after the check that this process is inside
  // the namespace.
  std::optional<test::SilentDnsServer> dns_;
};

TEST_F(RealtimeStalledDnsInside, ConnectFailsAtItsBudget) {
  RealtimeLimits limits = Limits();
  // Shortens the connect limit alone. The lookup hangs, so the error must come from this budget
  // and match ErrDeadlineExceeded, while the 20 second guard catches a session that waits for the
  // resolver.
  limits.connect = 1s;
  RealtimeDictationSTT stt(nullptr, Creds("wss://stalled.test/v1"), limits);
  test::FinishesWithin(20s, "the connect", [&] {
    auto session = *stt.NewStreamingSession();
    session->Finish();
    const base::Error err = dynamic_cast<StreamingSessionHealth&>(*session).Err();
    EXPECT_TRUE(err.Message().starts_with("实时听写握手失败: ")) << err.Message();
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.Message();
    session->Close();
  });
}

TEST_F(RealtimeStalledDnsInside, CloseWhileTheLookupHangs) {
  RealtimeDictationSTT stt(nullptr, Creds("wss://stalled.test/v1"), Limits());
  auto session = *stt.NewStreamingSession();
  // The first query shows that the lookup is under way, so Close is called while a worker is stuck
  // in it.
  ASSERT_TRUE(test::WaitFor(dns_->first_query(), "first query"));
  test::FinishesWithin(20s, "Close", [&] { session->Close(); });
}

class FakeBatch : public STT {
 public:
  base::Result<std::string> Transcribe(const base::Context&, std::string_view wav) override {
    // The prefix marks the result, so the test can tell that the call and its audio reached the
    // wrapped client.
    return "batch:" + std::string(wav);
  }
};

TEST_F(RealtimeTest, TranscribeGoesToTheWrappedClient) {
  // Transcribe needs no credentials provider, so null will do as long as no streaming session is
  // opened.
  RealtimeDictationSTT stt(std::make_shared<FakeBatch>(), nullptr);
  auto text = stt.Transcribe(base::Context::Background(), "RIFF");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "batch:RIFF");
}

}  // namespace
}  // namespace korvalune::stt
