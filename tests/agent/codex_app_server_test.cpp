/*
 * Tests the app-server connection against a fake child process that plays a scripted plan, then
 * the functions that turn turn and thread records into values or errors. A plan is JSON that maps
 * a method name to runs of steps, such as a result, a raw line or an exit. The connection is
 * judged by what the caller gets back, which lines the child received and what was logged. The
 * handshake takes id 1, so the first call of a test gets id 2.
 */
#include "agent/codex_app_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/fake_codex.h"
#include "support/log_capture.h"

namespace korvalune::agent {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Gives each test its own directory, log capture and fake child. Start replaces fake_ when called
// again, so received lines are those of the latest child.
class CodexAppServerTest : public ::testing::Test {
 protected:
  // Starts a connection to a fake child that follows plan.
  base::Result<std::shared_ptr<CodexAppServerConn>> Start(const Json& plan,
                                                          CodexAppServerConn::Options opts = {}) {
    fake_ = std::make_unique<korvalune::test::FakeCodex>(dir_.path(), plan);
    opts.env = fake_->Env();
    // A grace of exactly 3s counts as left unset and becomes 10s, which gives a slow child more
    // time to leave. The 100ms and 200ms that some tests choose pass through unchanged.
    if (opts.close_grace == 3s) opts.close_grace = 10s;
    return CodexAppServerConn::Start(fake_->Executable(), {}, "命令行安装", dir_.path().string(),
                                     opts);
  }

  // Members are destroyed in reverse order, so fake_ goes while the directory it was given still
  // exists.
  test::TempDir dir_;
  korvalune::test::LogCapture log_;
  std::unique_ptr<korvalune::test::FakeCodex> fake_;
};

TEST_F(CodexAppServerTest, HandshakeThenNumberedRequests) {
  // The nesting reads: method, list of runs, list of steps, step. The fake replaces $id with the
  // id of the request, so echo sends back the number the connection chose.
  auto conn = Start(Json{{"on", {{"echo", {{{{"result", {{"got", "$id"}}}}}}}}}});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto r = (*conn)->Call(base::Context::Background(), "echo", Json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["got"], 2);  // initialize was 1
  ASSERT_FALSE((*conn)->Close());

  auto lines = fake_->ReceivedLines();
  // Three lines for one call: initialize takes id 1, initialized is a notification and uses up no
  // number, and echo therefore gets id 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"korvalune",)"
                      R"("title":"Korvalune","version":"1.0"}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"id":2,"method":"echo","params":{"b":1,"a":2}})");
  EXPECT_TRUE(log_.Contains("[codex] app-server 已启动 (pid="));
  EXPECT_TRUE(log_.Contains("bin=fake-codex, 来源=命令行安装)"));
}

// Everything the child writes that is not the awaited response is routed, refused or dropped,
// and the connection goes on.
TEST_F(CodexAppServerTest, RoutesRefusesAndSkipsWhatItReads) {
  // The result is the last step, so the reader has passed the lines before it when the call
  // returns. The log checks further down depend on that.
  Json noise = Json::array({
      {{"raw", "not json at all\n"}},
      {{"raw", "   \n\n"}},
      {{"send", {{"id", "abc"}, {"result", Json::object()}}}},   // non-integer response id
      {{"send", {{"id", 999}, {"result", Json::object()}}}},     // nobody waits
      {{"send", {{"method", "note"}, {"params", {{"x", 1}}}}}},  // no thread id
      {{"send", {{"method", "note"}, {"params", {{"threadId", "other"}}}}}},
      {{"send", {{"method", "item/agentMessage/delta"}, {"params", {{"threadId", "t1"}}}}}},
      {{"send", {{"id", nullptr}, {"method", "item/completed"}, {"params", {{"threadId", "t1"}}}}}},
      {{"send", {{"id", "req-7"}, {"method", "item/tool/requestUserInput"}, {"params", {}}}}},
      {{"send", {{"id", 8}, {"method", "applyPatchApproval"}, {"params", {}}}}},
      {{"result", {{"ok", true}}}},
  });
  auto conn = Start(Json{{"on", {{"go", Json::array({noise})}}}});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto sub = (*conn)->Subscribe("t1");
  auto r = (*conn)->Call(base::Context::Background(), "go", Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (Json{{"ok", true}}));

  // A null id with a method is a notification; a delta is not queued.
  CodexNotification n;
  // Of the four notifications sent, the last must be the first event: one had no thread, one named
  // another thread and the delta is not queued. The 60s only limit a hang.
  ASSERT_EQ(sub->Next(base::Context::Background(), std::chrono::steady_clock::now() + 60s, &n),
            CodexSubscription::Event::kNotification);
  EXPECT_EQ(n.method, "item/completed");

  // The refusals reach the child before the answer to a later request.
  ASSERT_TRUE((*conn)->Call(base::Context::Background(), "sync", Json::object()));
  auto lines = fake_->ReceivedLines();
  // An id goes back in the type it came in, quoted for req-7 and bare for 8. These ids are the
  // child's own and separate from the numbering of our requests.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"error":{"code":-32601,"message":"Korvalune 不处理该请求: )"
                      R"(item/tool/requestUserInput"},"id":"req-7"})"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"error":{"code":-32601,"message":"Korvalune 不处理该请求: )"
                      R"(applyPatchApproval"},"id":8})"),
            lines.end());
  EXPECT_TRUE(log_.Contains("[codex] 无法解析 app-server 输出（15 字节）"));
  EXPECT_TRUE(log_.Contains("[codex] 响应 id 不是整数: \"abc\""));
  EXPECT_TRUE(log_.Contains("[codex] 拒绝服务端请求: applyPatchApproval"));
  ASSERT_FALSE((*conn)->Close());
}

TEST_F(CodexAppServerTest, ErrorObjectsAndMissingResults) {
  // bad answers with an error object. bare sends its id with neither result nor error, which must
  // count as success with a null result.
  auto conn = Start(Json{{"on",
                          {{"bad", {{{{"error", {{"code", -32600}, {"message", "boom"}}}}}}},
                           {"bare", {{{{"send", {{"id", "$id"}}}}}}}}}});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto bad = (*conn)->Call(base::Context::Background(), "bad", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "codex app-server 错误 (-32600): boom");
  const CodexRPCError* rpc = base::As<CodexRPCError>(bad.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, -32600);

  auto bare = (*conn)->Call(base::Context::Background(), "bare", Json::object());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->is_null());
  ASSERT_FALSE((*conn)->Close());
}

TEST_F(CodexAppServerTest, ExitEndsWaitingAndLaterCalls) {
  auto conn = Start(Json{{"on", {{"die", {{{{"sleep", 0.1}, {"exit", 3}}}}}}}});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto sub = (*conn)->Subscribe("t1");
  auto r = (*conn)->Call(base::Context::Background(), "die", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCodexAppServerExited()));
  EXPECT_EQ(r.error().Message(), "codex app-server 进程已退出: exit status 3");

  const size_t written = fake_->ReceivedLines().size();
  // The exit reason is kept, so a call made after the exit fails with the same text as the one
  // that was waiting.
  auto later = (*conn)->Call(base::Context::Background(), "again", Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "codex app-server 进程已退出: exit status 3");
  EXPECT_EQ(fake_->ReceivedLines().size(), written);

  CodexNotification n;
  // The child's exit must wake a subscriber too, or Next would sit out its 60s.
  EXPECT_EQ(sub->Next(base::Context::Background(), std::chrono::steady_clock::now() + 60s, &n),
            CodexSubscription::Event::kClosed);
  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE((*conn)->Close());
}

TEST_F(CodexAppServerTest, HandshakeFailures) {
  // Each failure keeps the same prefix and adds its cause. The first child exits at startup, the
  // silent one has an initialize entry without steps and so sends no answer, and the last answers
  // with an error object.
  struct Case {
    std::string name;
    Json plan;
    std::string want;
  } cases[] = {
      {"exits", Json{{"startup", {{{"exit", 1}}}}},
       "codex app-server 握手失败: codex app-server 进程已退出: exit status 1"},
      {"silent", Json{{"on", {{"initialize", {Json::array()}}}}, {"ignore_eof", true}},
       "codex app-server 握手失败: context deadline exceeded"},
      {"refuses", Json{{"on", {{"initialize", {{{{"error", {{"code", 1}, {"message", "no"}}}}}}}}}},
       "codex app-server 握手失败: codex app-server 错误 (1): no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexAppServerConn::Options opts;
    // Only the silent child must run into the limit; the others get the full one, so a slow
    // interpreter start cannot turn their answer into a time-out.
    if (c.name == "silent") opts.handshake_timeout = 1s;
    // The silent child ignores the end of its input, so waiting for it to leave by itself takes
    // the whole grace. 200ms keeps that short and, not being 3s, passes the fixture unchanged.
    opts.close_grace = 200ms;
    auto conn = Start(c.plan, opts);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.want);
  }
  auto missing = CodexAppServerConn::Start((dir_.path() / "nope").string(), {}, "命令行安装",
                                           dir_.path().string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("启动 codex app-server 失败: "));
}

TEST_F(CodexAppServerTest, CloseKillsAChildThatIgnoresItsInputEnding) {
  CodexAppServerConn::Options opts;
  opts.close_grace = 100ms;
  auto conn = Start(Json{{"ignore_eof", true}}, opts);
  ASSERT_TRUE(conn) << conn.error().Message();
  // Having to kill the child is not an error of Close; the log and ExitError tell of it, the
  // latter naming the signal in place of an exit status.
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE((*conn)->WaitExited(base::Context::Background()));
  EXPECT_TRUE(log_.Contains("[codex] app-server 100ms 内未退出，强制结束 (pid="));
  EXPECT_EQ((*conn)->ExitError().Message(), "codex app-server 进程已退出: signal: killed");
}

TEST_F(CodexAppServerTest, ContextEndsACallAndTheLateAnswerIsDropped) {
  // The answer waits until the call has given up, however slowly the caller gets to its wait.
  const std::filesystem::path answer = dir_.path() / "answer-now";
  auto conn = Start(Json{{"on", {{"slow", {{{{"await", answer.string()}, {"result", 1}}}}}}}});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto r = (*conn)->Call(ctx, "slow", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  // Creating the file releases the answer to request 2, which nobody awaits any more. It is
  // written before the reply to request 3, so getting an empty object and not 1 from next shows
  // that the two were not mixed up.
  std::ofstream(answer).put('\n');
  auto next = (*conn)->Call(base::Context::Background(), "next", Json::object());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, Json::object());
  ASSERT_FALSE((*conn)->Close());
}

// Only what a turn's waiter reads is queued; past the queue's capacity items are dropped, but
// the end of the turn still gets through.
TEST_F(CodexAppServerTest, AFloodOfNotificationsNeverDropsTheEndOfTheTurn) {
  auto note = [](const std::string& method, int i) {
    return Json{{"send", {{"method", method}, {"params", {{"threadId", "t1"}, {"n", i}}}}}};
  };
  Json flood = Json::array();
  // 300 of each kind is more than the 256 that the queue holds. Nothing reads the subscription
  // until the call returns, so the queue really fills.
  for (int i = 0; i < 300; ++i) {
    flood.push_back(note("item/agentMessage/delta", i));
    flood.push_back(note("item/completed", i));
  }
  flood.push_back(note("turn/completed", 0));
  flood.push_back({{"result", Json::object()}});
  auto conn = Start(Json{{"on", {{"flood", Json::array({flood})}}}});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto sub = (*conn)->Subscribe("t1");
  ASSERT_TRUE((*conn)->Call(base::Context::Background(), "flood", Json::object()));
  EXPECT_TRUE(log_.Contains("[codex] 线程 t1 通知缓冲已满，丢弃 item/completed"));
  EXPECT_FALSE(log_.Contains("丢弃 turn/completed"));
  EXPECT_FALSE(log_.Contains("丢弃 item/agentMessage/delta"));
  CodexNotification n;
  std::vector<std::string> got;
  // With the context cancelled and a deadline of now, Next can only hand out what is already
  // queued. Queued items must win over both, and the loop stops when none is left.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  while (sub->Next(ctx, std::chrono::steady_clock::now(), &n) ==
         CodexSubscription::Event::kNotification) {
    got.push_back(n.method + " " + std::to_string(n.params["n"].get<int>()));
  }
  std::vector<std::string> want;
  // The oldest items are kept: n from 0 to 255 stay, the 44 from 256 to 299 are dropped, and
  // turn/completed follows as item 257.
  for (int i = 0; i < 256; ++i) want.push_back("item/completed " + std::to_string(i));
  want.push_back("turn/completed 0");
  EXPECT_EQ(got, want);
  ASSERT_FALSE((*conn)->Close());
}

TEST_F(CodexAppServerTest, OverlongLinesAreSkippedAndALastLineWithoutEndCounts) {
  CodexAppServerConn::Options opts;
  opts.max_line = 200;
  // The long line carries the id of the waiting call, so if it were parsed the call would return
  // the 500 x's instead of small.
  std::string big = R"({"id":$id,"result":")" + std::string(500, 'x') + "\"}\n";
  auto conn = Start(Json{{"on",
                          {{"big", {{{{"raw", big}, {"result", "small"}}}}},
                           {"last", {{{{"raw", R"({"id":$id,"result":"tail"})"}, {"exit", 0}}}}}}}},
                    opts);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto r = (*conn)->Call(base::Context::Background(), "big", Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "small");
  EXPECT_TRUE(log_.Contains("无法解析 app-server 输出（"));
  // The tail has no newline, so only the end of the output completes it. It must reach the call
  // before the exit does, or the call would fail.
  auto tail = (*conn)->Call(base::Context::Background(), "last", Json::object());
  ASSERT_TRUE(tail) << tail.error().Message();
  EXPECT_EQ(*tail, "tail");
  EXPECT_TRUE((*conn)->WaitExited(base::Context::Background()));
  // An exit with status 0 still sets the exited error, but its text then has no status at the end.
  EXPECT_TRUE(base::Is((*conn)->ExitError(), ErrCodexAppServerExited()));
  EXPECT_EQ((*conn)->ExitError().Message(), "codex app-server 进程已退出");
}

TEST(CodexTurn, OutcomeOfAFinishedTurn) {
  auto msg = [](std::string text, std::string phase) {
    return Json{{"type", "agentMessage"}, {"text", text}, {"phase", phase}};
  };
  // The table fixes how a reply is chosen. Texts with phase final_answer win and are joined by a
  // blank line, so commentary is left out. Without one, the last agentMessage counts: two beats
  // one, and the reasoning item is skipped. Streamed items serve when the record holds no text. A
  // status other than completed is an error, and so is a completed turn without text.
  struct Case {
    std::string name;
    Json turn;
    std::string reply;  // empty: an error
    std::string error;
    std::vector<CodexTurnItem> streamed = {};
  } cases[] = {
      {"finals joined",
       {{"id", "t"},
        {"status", "completed"},
        {"items",
         {msg("thinking", "commentary"), msg("a", "final_answer"), msg("b", "final_answer")}}},
       "a\n\nb",
       ""},
      {"last of other phases",
       {{"id", "t"},
        {"status", "completed"},
        {"items",
         {msg("one", "commentary"), {{"type", "reasoning"}, {"text", "r"}}, msg("two", "")}}},
       "two",
       ""},
      {"no text",
       {{"id", "t"}, {"status", "completed"}, {"items", Json::array()}},
       "",
       "Codex 已结束但没有回复内容"},
      {"streamed when the record has none",
       {{"id", "t"}, {"status", "completed"}, {"items", Json::array()}},
       "late",
       "",
       {{"agentMessage", "late", "final_answer"}}},
      {"failed with message",
       {{"id", "t"}, {"status", "failed"}, {"error", {{"message", "quota"}}}},
       "",
       "Codex 任务失败: quota"},
      {"failed bare",
       {{"id", "t"}, {"status", "failed"}, {"error", nullptr}},
       "",
       "Codex 任务失败"},
      {"interrupted", {{"id", "t"}, {"status", "interrupted"}}, "", "Codex 任务已中断"},
      {"still running",
       {{"id", "t"}, {"status", "inProgress"}},
       "",
       "Codex 任务以未知状态结束: inProgress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CodexTurnOutcome(ParseCodexTurn(c.turn), c.streamed);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.reply);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(CodexTurn, ThreadRecords) {
  auto ok = ParseCodexThread(Json{{"thread", {{"id", "th"}, {"cwd", "/w"}, {"extra", 1}}}}, "新建");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "th");
  EXPECT_EQ(ok->cwd, "/w");
  // An empty id, a null id, a null document and a plain string give the same error, so the parser
  // must cope with a value that is not an object.
  for (const Json& bad : {Json{{"thread", {{"id", ""}}}}, Json{{"thread", {{"id", nullptr}}}},
                          Json(nullptr), Json("x")}) {
    auto r = ParseCodexThread(bad, "新建");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "新建 Codex 线程失败: 返回里没有线程 id");
  }
}

}  // namespace
}  // namespace korvalune::agent
