/*
 * Runs the HTTP chat agent against a fake bridge on this machine and checks requests, event
 * streams, whole-body replies, size and idle limits, cancellation and remembered history. A test
 * queues the scripted reply first, then runs a turn, then looks at the result, the reported
 * updates, the bridge's recorded requests and the captured log. Several tests put the agent under
 * a Manager. There the outcome arrives through callbacks, so the test waits on a condition
 * variable before it checks.
 */
#include "agent/http_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/manager.h"
#include "agent/session_store.h"
#include "allocation_counter.h"
#include "base/json.h"
#include "support/fake_bridge.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::agent {
namespace {

using namespace std::chrono_literals;
using korvalune::test::ChatReply;
using korvalune::test::ContentChunk;
using korvalune::test::FakeBridge;
using korvalune::test::OneBytePieces;
using korvalune::test::SSEEventText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The marker that ends a streamed reply before the connection does.
std::string Done() { return SSEEventText("[DONE]"); }

// The argument is pasted in as it stands, so it must already be valid JSON, an array of tool
// calls.
std::string ToolCallsChunk(std::string_view names_json) {
  return std::string(R"({"choices":[{"delta":{"tool_calls":)") + std::string(names_json) + "}}]}";
}

// Built through the encoder, so quotes or line breaks in the content are escaped.
std::string JsonReply(std::string_view content) {
  base::Json doc = {{"choices", base::Json::array({{{"message", {{"content", content}}}}})}};
  return base::EncodeJSON(doc);
}

// Pieces need not line up with events; tests split them in the middle of lines and characters.
// Status and type keep their defaults.
ChatReply Stream(std::vector<std::string> pieces) {
  ChatReply r;
  r.pieces = std::move(pieces);
  return r;
}

// For replies whose status or content type matters; the body goes out as a single piece.
ChatReply Whole(int status, std::string content_type, std::string body) {
  ChatReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.pieces = {std::move(body)};
  return r;
}

class HTTPAgentTest : public ::testing::Test {
 protected:
  // bridge_ is declared before agent_, so its endpoint and token are ready when the agent is built
  // from them.
  HTTPAgentTest()
      : agent_(NewMavlinKorvaluneAgent(bridge_.ChatEndpoint(), bridge_.Token(), "slot_1_1")) {}

  // Runs one streamed turn and returns the updates it reported.
  ChatResult Run(std::vector<StreamUpdate>* updates = nullptr,
                 const base::Context& ctx = base::Context::Background()) {
    // The callback returns an empty error, which lets the turn go on. Without an updates vector
    // the reports are dropped.
    return agent_->ChatStreamUpdates(ctx, "hi", [&](const StreamUpdate& u) {
      if (updates) updates->push_back(u);
      return base::Error();
    });
  }

  // Needs at least one recorded request, since back() on an empty list is undefined.
  base::Json LastRequestBody() const {
    auto reqs = bridge_.Requests();
    return *base::DecodeJSON(reqs.back().body);
  }

  korvalune::test::LogCapture log_;
  FakeBridge bridge_;
  std::shared_ptr<HTTPAgent> agent_;
};

// Joins reply and progress as "reply|progress", so that one comparison pins both.
std::vector<std::string> Texts(const std::vector<StreamUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) out.push_back(u.text.str() + "|" + u.progress);
  return out;
}

TEST_F(HTTPAgentTest, StreamedTurnReportsGrowingReplyAndEndsAtDoneWhileHeldOpen) {
  ChatReply reply =
      Stream({SSEEventText(ContentChunk("Hel")), SSEEventText(ContentChunk("lo")), Done()});
  // The connection stays open after the marker, so the turn can only end by recognising "[DONE]",
  // not by reaching the end of the body.
  reply.hold_open = true;
  bridge_.QueueChatReply(reply);

  std::vector<StreamUpdate> updates;
  const ChatResult r = Run(&updates);
  EXPECT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.reply, "Hello");
  // Each update carries the reply so far rather than the new part.
  EXPECT_THAT(Texts(updates), ElementsAre("Hel|正在生成回复", "Hello|正在生成回复"));

  const auto reqs = bridge_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer " + bridge_.Token());
  EXPECT_EQ(reqs[0].headers.at("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("x-mavlin-source"), "korvalune");
  EXPECT_EQ(reqs[0].headers.at("x-mavlin-session"), "korvalune:slot_1_1");
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"mavlin:general","messages":[{"role":"user","content":"hi"}],"stream":true})");

  EXPECT_TRUE(log_.Contains("[http-stream] 发送流式请求到 " + bridge_.ChatEndpoint() +
                            " (model=mavlin:general)"));
  EXPECT_TRUE(log_.Contains("[http-stream] 收到响应状态 200 (首字节耗时 "));
  // The count is that of "Hello".
  EXPECT_TRUE(log_.Contains("[http-stream] 流式响应完成: 5 chars (总耗时 "));
  EXPECT_FALSE(log_.Contains(bridge_.Token()));
}

TEST_F(HTTPAgentTest, EventsSurviveOddChunkBoundariesSlowBytesAndAMissingFinalBlankLine) {
  // The pieces of this stream each test a parsing rule: a comment line is skipped, two data lines
  // are joined into one JSON document, and CRLF and LF may be mixed. The last event has an
  // unrelated name and no line end at all, yet its text still counts.
  const std::string stream = ": keep-alive\r\n" + std::string("data: ") +
                             R"({"choices":[{"delta":)" + "\r\n" +
                             "data: " + R"({"content":"你好"}}]})" + "\r\n\r\n" + "event: other\n" +
                             "data: " + ContentChunk("，世界") +  // no blank line, then EOF
                             "";
  // Single bytes separate each CR from its LF and cut through the multi-byte Chinese characters.
  bridge_.QueueChatReply(Stream(OneBytePieces(stream)));
  std::vector<StreamUpdate> updates;
  const ChatResult r = Run(&updates);
  EXPECT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.reply, "你好，世界");
  EXPECT_THAT(Texts(updates), ElementsAre("你好|正在生成回复", "你好，世界|正在生成回复"));

  // Boundaries in the middle of a line end, a field name and a character.
  const std::string two =
      SSEEventText(ContentChunk("a")) + SSEEventText(ContentChunk("b")) + Done();
  // The cuts fall at bytes 7 and 47: substr(7, 40) covers 7 to 46, so the pieces join again
  // without gap or overlap.
  bridge_.QueueChatReply(Stream({two.substr(0, 7), two.substr(7, 40), two.substr(47)}));
  EXPECT_EQ(Run().reply, "ab");
}

TEST_F(HTTPAgentTest, ToolUseReportsLabelsWithTheReplySoFar) {
  // The error status gives a failure label, while an explicit label is used as given. A blank
  // function name gets the general label, Fetch_URL a label of its own, and the unknown xyz is
  // shown by name. The event that is not JSON produces no update and does not end the turn.
  bridge_.QueueChatReply(Stream({
      SSEEventText(ContentChunk(" a ")),
      SSEEventText(R"({"tool":{"name":"bash","status":"error"}})", "mavlin.tool"),
      SSEEventText(R"({"tool":{"name":"bash","label":"跑脚本"}})", "mavlin.tool"),
      SSEEventText(ToolCallsChunk(R"([{"type":"function","function":{"name":" "}}])")),
      SSEEventText(ToolCallsChunk(R"([{"type":"function","function":{"name":"Fetch_URL"}}])")),
      SSEEventText(ToolCallsChunk(R"([{"function":{"name":"xyz"}}])")),
      SSEEventText("not json at all"),
      Done(),
  }));
  std::vector<StreamUpdate> updates;
  const ChatResult r = Run(&updates);
  // The first update still has the blanks around " a "; the tool updates and the final reply are
  // trimmed.
  EXPECT_EQ(r.reply, "a");
  EXPECT_THAT(Texts(updates), ElementsAre(" a |正在生成回复", "a|执行命令失败", "a|跑脚本",
                                          "a|正在调用工具", "a|读取网页", "a|正在调用 xyz"));
}

TEST_F(HTTPAgentTest, TheReplysTypeDecidesHowItIsRead) {
  // JSON to a streaming request: one whole reply, reported once.
  bridge_.QueueChatReply(Whole(200, "application/json", JsonReply("  whole  ")));
  std::vector<StreamUpdate> updates;
  ChatResult r = Run(&updates);
  EXPECT_FALSE(r.error) << r.error.Message();
  // Surrounding blanks are trimmed from a whole reply too.
  EXPECT_EQ(r.reply, "whole");
  EXPECT_THAT(Texts(updates), ElementsAre("whole|已生成回复"));

  // Events to a request with streaming off are still read as events.
  agent_->SetStreamingEnabled(false);
  // The request asks for JSON and has no stream field, yet the reply is parsed by its own content
  // type.
  bridge_.QueueChatReply(Stream({SSEEventText(ContentChunk("ev")), Done()}));
  r = agent_->Chat(base::Context::Background(), "again");
  EXPECT_EQ(r.reply, "ev");
  EXPECT_EQ(bridge_.Requests().back().headers.at("accept"), "application/json");
  EXPECT_FALSE(LastRequestBody().contains("stream"));
  EXPECT_TRUE(log_.Contains("[http] 发送非流式请求到 "));
}

TEST_F(HTTPAgentTest, WholeBodyFailuresNameTheirCause) {
  // 5000 bytes pass the 1024-byte limit for shown error text but fit the body limit, so the
  // message can give the exact size.
  const std::string huge(5000, 'x');
  // 5 MiB and one byte, 5242881, passes the body limit of 4194304. Reading stops there, so the
  // message can only say that the body was larger.
  const std::string over((5u << 20) + 1, 'y');
  struct Case {
    std::string name;
    ChatReply reply;
    std::string want;  // prefix of the error; empty: success with an empty reply
  };
  // An error status is handled before the content type, so the 503 event stream is read as plain
  // error text. The last two cases differ on purpose: a missing choice is a failure, while a
  // choice with empty content is a successful empty reply.
  const Case cases[] = {
      {"error status", Whole(500, "text/plain", "upstream down"), "HTTP 500: upstream down"},
      {"long error body is capped", Whole(502, "text/plain", huge),
       "HTTP 502: " + std::string(1024, 'x') + "...(共 5000 字节)"},
      {"error body beyond the whole-body cap keeps the status", Whole(500, "text/plain", over),
       "HTTP 500: " + std::string(1024, 'y') + "...(超过 4194304 字节)"},
      {"api error message is capped",
       Whole(200, "application/json",
             R"({"error":{"message":")" + std::string(5000, 'q') + R"("}})"),
       "API 错误: " + std::string(1024, 'q') + "...(共 5000 字节)"},
      {"event stream with error status", Whole(503, "text/event-stream", "busy"), "HTTP 503: busy"},
      {"undecodable", Whole(200, "application/json", "{nope"), "解析响应失败: "},
      {"api error", Whole(200, "application/json", R"({"error":{"message":"quota"}})"),
       "API 错误: quota"},
      {"no choices", Whole(200, "application/json", R"({"choices":[]})"), "空回复"},
      {"empty content", Whole(200, "application/json", JsonReply("")), ""},
  };
  // The cases share one agent, so anything a failed turn left in the history would show in the
  // check after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_.QueueChatReply(c.reply);
    const ChatResult r = Run();
    if (c.want.empty()) {
      EXPECT_FALSE(r.error) << r.error.Message();
      EXPECT_EQ(r.reply, "");
    } else {
      EXPECT_THAT(r.error.Message(), StartsWith(c.want));
    }
  }
  // Only the successful empty reply entered the conversation.
  EXPECT_THAT(agent_->History(),
              ElementsAre(ChatMessage{"user", "hi"}, ChatMessage{"assistant", ""}));
}

// A peer's error text that echoes the request (its bearer token included) is redacted, then
// cut, before it becomes the task's text, the slot's last response or a log line.
TEST_F(HTTPAgentTest, AnErrorThatEchoesTheTokenNeitherStoresNorShowsIt) {
  // The token appears twice near the start, inside the part that is kept. The 2 MiB of padding
  // forces the cut but stays under the 4 MiB body limit, so the total size is known.
  const std::string echo = "POST /v1/chat/completions\r\nAuthorization: Bearer " + bridge_.Token() +
                           "\r\nX-Echo: " + bridge_.Token() + "\r\n" + std::string(2 << 20, 'z');
  const test::TempDir dir;
  auto store = std::make_shared<SessionStore>(dir.path() / "sessions.json");
  std::mutex mu;
  std::condition_variable cv;
  std::string ended;
  Manager m;  // after what its callbacks use: its workers end first
  m.SetSessionStore(store);
  m.Register("mavlin", agent_);
  m.SetDefault("mavlin");
  // Updates before the failure are ignored. The text is copied under the lock because the test
  // thread reads it.
  m.OnTaskUpdate([&](const std::shared_ptr<Task>& t) {
    auto [status, response] = t->Snapshot();
    if (status != TaskStatus::kFailed) return;
    std::lock_guard lock(mu);
    ended = response;
    cv.notify_all();
  });
  bridge_.QueueChatReply(Whole(401, "text/plain", echo));
  ASSERT_TRUE(m.SendTask(base::Context::Background(), "hi"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(test::WaitFor(cv, lock, [&] { return !ended.empty(); }, "the failed task"));
  }
  EXPECT_THAT(ended, StartsWith("HTTP 401: POST /v1/chat/completions\r\nAuthorization: Bearer "
                                "[REDACTED]\r\nX-Echo: [REDACTED]\r\nzzz"));
  // The size given is that of the body as received, before the tokens were replaced.
  EXPECT_THAT(ended, ::testing::EndsWith(base::Sprintf("...(共 %d 字节)", echo.size())));
  // 1024 kept bytes, the ten of "HTTP 401: " and a short size note come to well under 1100.
  EXPECT_LT(ended.size(), 1100u);
  const auto slots = m.ListSessions();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].last_response, ended);
  const std::string stored = test::ReadAll(dir.path() / "sessions.json");
  const std::string logged = log_.Text();
  // The same check covers the task's text, the file on disk and the log, since each could leak on
  // its own.
  for (const std::string& text : {ended, stored, logged}) {
    EXPECT_EQ(text.find(bridge_.Token()), std::string::npos) << text;
  }
}

TEST_F(HTTPAgentTest, StreamsThatStopEarlyKeepWhatArrived) {
  // cut_off breaks the body off abnormally, while hold_open leaves the connection open and silent.
  // An empty error means the turn must succeed.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool cut_off;
    bool hold_open;
    std::string reply;
    std::string error;  // prefix
  };
  const Case cases[] = {
      // A reply cut short fails, keeping what arrived.
      {"cut off after text",
       {SSEEventText(ContentChunk("half a sen"))},
       true,
       false,
       "half a sen",
       "SSE 流读取失败: "},
      {"cut off before text", {": nothing yet\n"}, true, false, "", "SSE 流读取失败: "},
      {"silent after text", {SSEEventText(ContentChunk("Hi "))}, false, true, "Hi", ""},
      {"silent from the start", {}, false, true, "", "SSE 流空闲超时 (200ms 内无新数据)"},
      {"ends without content",
       {SSEEventText(R"({"choices":[]})"), Done()},
       false,
       false,
       "",
       "空回复"},
      {"line over the limit",
       {SSEEventText(ContentChunk("ok")), "data: " + std::string(300'000, 'x')},
       false,
       false,
       "ok",
       "SSE 流读取失败: SSE 行超过 262144 字节"},
      // A peer may close without "[DONE]": the body's normal end is a complete reply.
      {"ends without done", {SSEEventText(ContentChunk("whole"))}, false, false, "whole", ""},
  };
  // The idle limit runs on the test's clock: it passes only once a held stream has been read
  // to its last line, however slowly the bytes arrive on a loaded machine.
  test::TaskEnvironment env;
  // Set before the first turn, so that the 200 ms are measured on the simulated clock.
  agent_->SetClock(env.Clock());
  agent_->SetStreamIdleLimit(200ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatReply reply = Stream(c.pieces);
    reply.cut_off = c.cut_off;
    reply.hold_open = c.hold_open;
    bridge_.QueueChatReply(reply);
    std::mutex mu;
    std::condition_variable cv;
    std::size_t updates = 0;
    bool ended = false;
    // The main thread is blocked inside the turn, so a second thread has to move the clock
    // forward.
    std::thread silence;
    if (c.hold_open) {
      // Lets the limit pass once the turn has reported the held stream's text.
      const std::size_t want = c.reply.empty() ? 0 : 1;
      // want is captured by value because it goes out of scope at the end of this block while the
      // thread runs on. What is captured by reference lives until after the join.
      silence = std::thread([&, want] {
        {
          std::unique_lock lock(mu);
          if (!test::WaitFor(
                  cv, lock, [&] { return ended || updates >= want; }, "updates"))
            return;
          if (ended) return;
        }
        // The clock may move only once the turn has set its idle timer. Moving it earlier would
        // use up the 200 ms before there was a timer to fire.
        env.Clock().WaitForTimers(1);
        EXPECT_TRUE(env.FastForwardBy(200ms));
      });
    }
    const ChatResult r =
        agent_->ChatStreamUpdates(base::Context::Background(), "hi", [&](const StreamUpdate&) {
          std::lock_guard lock(mu);
          ++updates;
          cv.notify_all();
          return base::Error();
        });
    if (silence.joinable()) {
      // A turn that ended some other way must not leave the helper waiting.
      {
        // Covers a helper still waiting for updates: it wakes, sees ended and returns without
        // touching the clock.
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
      }
      // Covers a helper already in WaitForTimers(1) after the turn's own timer has gone: this
      // timer makes the count reach one. It is stopped after the join so that it does not count in
      // the next case.
      auto wake = env.Clock().AfterFunc(0ms, [] {});
      silence.join();
      wake->Stop();
    }
    // Silence after some text counts as success with the trimmed reply, "Hi " giving "Hi", while
    // silence with no text is an error. The history check after the loop shows that this idle
    // reply is still not remembered.
    EXPECT_EQ(r.reply, c.reply);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << r.error.Message();
    } else {
      EXPECT_THAT(r.error.Message(), StartsWith(c.error));
    }
  }
  // Partial replies are not remembered; the one that ended normally is.
  EXPECT_THAT(agent_->History(),
              ElementsAre(ChatMessage{"user", "hi"}, ChatMessage{"assistant", "whole"}));
  EXPECT_TRUE(log_.Contains("[http-stream] SSE 空闲超时 (200ms)"));
  EXPECT_TRUE(log_.Contains("[http-stream] SSE 读取错误: "));
}

TEST_F(HTTPAgentTest, CancellationAndCallbackErrorsEndTheTurnAtOnce) {
  ChatReply held = Stream({SSEEventText(ContentChunk("partial"))});
  // Without an end marker or an end of body, only the cancellation or the callback's error can
  // finish these turns.
  held.hold_open = true;
  bridge_.QueueChatReply(held);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<StreamUpdate> updates;
  const ChatResult r = agent_->ChatStreamUpdates(ctx, "hi", [&](const StreamUpdate& u) {
    updates.push_back(u);
    // The callback itself returns no error, so the turn has to notice the cancelled context.
    cancel();  // the user archived the slot
    return base::Error();
  });
  // Cancellation discards the partial text, whereas a callback error, tested next, keeps it.
  EXPECT_EQ(r.reply, "");
  EXPECT_TRUE(base::Is(r.error, base::ErrCanceled()));
  EXPECT_EQ(updates.size(), 1u);

  bridge_.QueueChatReply(held);
  const base::Error stop("stop");
  const ChatResult stopped = agent_->ChatStreamUpdates(base::Context::Background(), "hi",
                                                       [&](const StreamUpdate&) { return stop; });
  EXPECT_EQ(stopped.reply, "partial");
  // The callback's own error comes back, not one wrapped around it.
  EXPECT_TRUE(stopped.error.SameAs(stop));
  EXPECT_TRUE(agent_->History().empty());

  // Cancelled before the reply head: a failed request.
  auto [gone, cancel_gone] = base::WithCancel(base::Context::Background());
  cancel_gone();
  bridge_.QueueChatReply(held);
  // The message speaks of a failed request, but the cancellation can still be recognised inside
  // the error with base::Is.
  const ChatResult early = Run(nullptr, gone);
  EXPECT_THAT(early.error.Message(), StartsWith("HTTP 请求失败 (耗时 "));
  EXPECT_TRUE(base::Is(early.error, base::ErrCanceled()));
}

TEST_F(HTTPAgentTest, AThrowingCallbackEndsTheTurnAndLeavesTheAgentUsable) {
  ChatReply held = Stream({SSEEventText(ContentChunk("partial"))});
  held.hold_open = true;
  bridge_.QueueChatReply(held);
  EXPECT_THROW(agent_->ChatStreamUpdates(base::Context::Background(), "hi",
                                         [](const StreamUpdate&) -> base::Error {
                                           // The exception passes through the agent to the caller.
                                           // The turn after it shows that nothing the first one
                                           // held blocks the agent, although the bridge kept that
                                           // connection open.
                                           throw std::runtime_error("task callback");
                                         }),
               std::runtime_error);
  EXPECT_TRUE(agent_->History().empty());
  bridge_.QueueChatReply(Stream({SSEEventText(ContentChunk("again")), Done()}));
  EXPECT_EQ(Run().reply, "again");
}

TEST_F(HTTPAgentTest, ConversationKeepsTheLastFortyMessages) {
  agent_->SetStreamingEnabled(false);
  // 21 turns make 42 messages. The oldest two, q0 and r0, are dropped, so the history runs from q1
  // to r20.
  for (int i = 0; i < 21; ++i) {
    bridge_.QueueChatReply(Whole(200, "application/json", JsonReply("r" + std::to_string(i))));
    const ChatResult r = agent_->Chat(base::Context::Background(), "q" + std::to_string(i));
    ASSERT_FALSE(r.error) << r.error.Message();
  }
  const auto history = agent_->History();
  ASSERT_EQ(history.size(), 40u);
  EXPECT_EQ(history.front(), (ChatMessage{"user", "q1"}));
  EXPECT_EQ(history.back(), (ChatMessage{"assistant", "r20"}));
  // The number counts exchanges, not messages: 40 messages make 20.
  EXPECT_EQ(agent_->GetSession(), std::make_pair(std::string("http"), 20));

  bridge_.QueueChatReply(Whole(200, "application/json", JsonReply("last")));
  ASSERT_FALSE(agent_->Chat(base::Context::Background(), "q21").error);
  const base::Json body = LastRequestBody();
  // The request carries the 40 remembered messages and the new one, which sits last at index 40.
  // The history is therefore not cut to make room for the question.
  ASSERT_EQ(body["messages"].size(), 41u);
  EXPECT_EQ(body["messages"][40]["content"], "q21");

  agent_->NewSession();
  EXPECT_EQ(agent_->GetSession(), std::make_pair(std::string("http"), 0));
}

TEST_F(HTTPAgentTest, TransportFailuresAndInsecureEndpointsSendNothing) {
  // Nothing listens on the port any more.
  std::string dead;
  {
    // The inner scope destroys this bridge, leaving an address whose port has just been closed.
    FakeBridge gone;
    dead = gone.ChatEndpoint();
  }
  auto lost = NewMavlinKorvaluneAgent(dead, "t", "");
  EXPECT_THAT(lost->Chat(base::Context::Background(), "hi").error.Message(),
              StartsWith("HTTP 请求失败 (耗时 "));
  // User information in the address stays out of the log.
  auto with_user = NewMavlinKorvaluneAgent(
      "http://user:secret@" + dead.substr(std::string("http://").size()), "t", "");
  EXPECT_FALSE(with_user->Chat(base::Context::Background(), "hi").error.ok());
  // Checked after a failed request, since a failure may log the address too.
  EXPECT_FALSE(log_.Contains("secret"));

  // Plain http to a host other than this machine is refused while the request is being built. The
  // message differs from that of a connection failure.
  auto remote = NewMavlinKorvaluneAgent("http://bridge.example.com/v1/chat/completions", "t", "");
  EXPECT_THAT(remote->Chat(base::Context::Background(), "hi").error.Message(),
              StartsWith("创建请求失败: "));
}

TEST_F(HTTPAgentTest, ProxySettingsOfTheEnvironmentAreNotUsed) {
  // A proxy that does not exist: a request sent through it would fail.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // no_proxy is emptied as well, since an exemption for local addresses would let the test pass
  // even if the proxy settings were read.
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "", 1);
  bridge_.QueueChatReply(Stream({SSEEventText(ContentChunk("direct")), Done()}));
  const ChatResult r = Run();
  // Cleared before the assertion, so the settings do not reach later tests in this process
  // whatever the result.
  for (const char* n : names) ::unsetenv(n);
  ::unsetenv("no_proxy");
  EXPECT_EQ(r.reply, "direct");
}

TEST_F(HTTPAgentTest, ManagerRunsTheCompanionAgentEndToEnd) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  Manager m;  // after what its callbacks use: its workers end first
  m.Register("mavlin", agent_);
  // agent_ was built with the session "slot_1_1"; the factory names the session after the slot it
  // is given. The header check at the end depends on this.
  m.RegisterFactory("mavlin", [&](const std::string& slot) {
    return std::static_pointer_cast<Agent>(
        NewMavlinKorvaluneAgent(bridge_.ChatEndpoint(), bridge_.Token(), slot));
  });
  m.SetDefault("mavlin");
  m.OnTaskUpdate([&](const std::shared_ptr<Task>& t) {
    auto [status, response] = t->Snapshot();
    std::lock_guard lock(mu);
    // Status, response and progress are joined with blanks, so "running  " means that both texts
    // are empty, and the blank at the end of the completed entry that the progress was cleared.
    seen.push_back(std::string(TaskStatusCode(status)) + " " + response + " " +
                   t->ProgressSnapshot());
    cv.notify_all();
  });
  bridge_.QueueChatReply(
      Stream({SSEEventText(ContentChunk("日历")), SSEEventText(ContentChunk("已打开")), Done()}));
  auto task = m.SendTask(base::Context::Background(), "打开日历");
  ASSERT_TRUE(task);
  {
    std::unique_lock lock(mu);
    // seen is compared only after the completed update, and with the lock still held, so the list
    // cannot grow meanwhile.
    ASSERT_TRUE(test::WaitFor(
        cv, lock, [&] { return !seen.empty() && seen.back().starts_with("completed"); },
        "the completed update"));
    EXPECT_THAT(seen, ElementsAre("running  ", "streaming 日历 正在生成回复",
                                  "streaming 日历已打开 正在生成回复", "completed 日历已打开 "));
  }
  const std::string slot = (*task)->session_id;
  EXPECT_EQ(bridge_.Requests().back().headers.at("x-mavlin-session"), "korvalune:" + slot);
}

TEST_F(HTTPAgentTest, AReplyCutShortEndsTheTaskFailedWithTheReasonAndWhatArrived) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<TaskStatus, std::string>> ended;
  Manager m;  // after what its callbacks use: its workers end first
  m.Register("mavlin", agent_);
  m.SetDefault("mavlin");
  m.OnTaskUpdate([&](const std::shared_ptr<Task>& t) {
    auto snap = t->Snapshot();
    // Running and streaming updates are skipped, so ended holds a final state.
    if (snap.first != TaskStatus::kFailed && snap.first != TaskStatus::kCompleted) return;
    std::lock_guard lock(mu);
    ended = snap;
    cv.notify_all();
  });
  ChatReply reply = Stream({SSEEventText(ContentChunk("half a sen"))});
  reply.cut_off = true;
  bridge_.QueueChatReply(reply);
  auto task = m.SendTask(base::Context::Background(), "讲个故事");
  ASSERT_TRUE(task);
  // Declared after m, so the lock is released before m is destroyed. Otherwise a worker waiting
  // for mu in the callback could not finish while the destructor waits for it.
  std::unique_lock lock(mu);
  ASSERT_TRUE(test::WaitFor(cv, lock, [&] { return ended.has_value(); }, "the task's end"));
  EXPECT_EQ(ended->first, TaskStatus::kFailed);
  EXPECT_THAT(ended->second, StartsWith("SSE 流读取失败: "));
  // The failed task's text is the reason, an empty line and then the partial reply, so the user
  // keeps what arrived.
  EXPECT_THAT(ended->second, ::testing::EndsWith("\n\nhalf a sen"));
  const auto slots = m.ListSessions();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].last_response, ended->second);
}

TEST_F(HTTPAgentTest, StreamedReplyIsCutAtFourMebibytesAndFails) {
  // 5 MiB of content in lines well under the line limit.
  auto pieces_of = [](char c) {
    // 40 pieces of 128 KiB make 5 MiB, past the 4 MiB reply limit, while each line stays below the
    // separate limit of 262144 bytes.
    std::vector<std::string> pieces(40, SSEEventText(ContentChunk(std::string(128 << 10, c))));
    pieces.push_back(Done());
    return pieces;
  };
  bridge_.QueueChatReply(Stream(pieces_of('x')));
  const ChatResult r = Run();
  EXPECT_EQ(r.error.Message(), "SSE 流读取失败: 响应超过 4194304 字节");
  // The kept part is exactly the limit, 4194304 bytes or 32 full pieces.
  EXPECT_EQ(r.reply.size(), std::size_t{4} << 20);
  EXPECT_EQ(r.reply.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(log_.Contains("[http-stream] SSE 读取错误: 响应超过 4194304 字节"));
  EXPECT_TRUE(agent_->History().empty());  // a cut reply is not kept

  // Nothing but blanks gathered before the cap: the read error itself.
  bridge_.QueueChatReply(Stream(pieces_of(' ')));
  // Trimming leaves no text here, but the error still names the size limit and not an empty reply.
  EXPECT_EQ(Run().error.Message(), "SSE 流读取失败: 响应超过 4194304 字节");
}

TEST_F(HTTPAgentTest, UpdatesThroughTheManagerDoNotCopyTheWholeReply) {
  // 2 MiB in 2048 updates: a copy of the reply per update would come to gigabytes.
  const std::string kibibyte(1024, 'z');
  // 2048 pieces of one KiB each, so the reply averages about 1 MiB over the run and copying it at
  // each update would come to roughly 2 GiB.
  std::vector<std::string> pieces(2048, SSEEventText(ContentChunk(kibibyte)));
  pieces.push_back(Done());
  bridge_.QueueChatReply(Stream(std::move(pieces)));
  std::mutex mu;
  std::condition_variable cv;
  int updates = 0;
  bool finished = false;
  Manager m;  // after what its callbacks use: its workers end first
  m.Register("mavlin", agent_);
  m.SetDefault("mavlin");
  m.OnTaskUpdate([&](const std::shared_ptr<Task>&) {
    std::lock_guard lock(mu);
    // No notification here: the test waits for finished, which only the sessions callback sets.
    ++updates;
  });
  m.OnSessionsUpdate([&](const std::string&, const std::vector<TaskSession>& slots) {
    std::lock_guard lock(mu);
    // Once true, finished stays true, even if a later call lists no completed slot.
    for (const TaskSession& s : slots) finished = finished || s.status == TaskStatus::kCompleted;
    cv.notify_all();
  });
  // Created after the reply is queued, just before the send, to measure the turn and not the
  // setup.
  test::AllocationCounter allocated;
  ASSERT_TRUE(m.SendTask(base::Context::Background(), "长回复"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(test::WaitFor(
        cv, lock, [&] { return finished; }, "the turn to finish"));
    // At least one update per piece; the task's other state changes may add more.
    EXPECT_GE(updates, 2048);
  }
  // 256 MiB leaves ample room for parsing and buffers, yet is about an eighth of what copying the
  // reply at each update would take.
  EXPECT_LT(allocated.Bytes(), std::size_t{256} << 20);
}

}  // namespace
}  // namespace korvalune::agent
