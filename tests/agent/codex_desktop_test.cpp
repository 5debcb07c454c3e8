/*
 * Tests the client for the desktop application's IPC socket against a fake desktop, which listens
 * under a temporary home directory. The first tests compare the frames sent, the answers and
 * errors returned, and how a broken connection ends. The last one puts a whole agent on top, with
 * a fake app-server child beside the fake desktop, and follows one chat message along both routes:
 * handed to the desktop window, or run by the agent after a refusal.
 */
#include "agent/codex_desktop.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/codex_agent.h"
#include "support/temp_dir.h"
#include "config/paths.h"
#include "support/fake_codex.h"
#include "support/fake_codex_desktop.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace korvalune::agent {
namespace {

using base::Json;
using korvalune::test::FakeCodexDesktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Frames without their random request id, for exact comparisons.
std::string Shape(Json frame) {
  // A broadcast has no request id, and value then gives an empty string of size 0. The frame is a
  // copy, so erasing the id leaves the caller's frame intact.
  EXPECT_EQ(frame.value("requestId", "").size(), frame.contains("requestId") ? 32u : 0u);
  frame.erase("requestId");
  return base::EncodeJSON(frame);
}

class CodexDesktopTest : public ::testing::Test {
 protected:
  // The client finds the socket through the home directory, so the hook must point to the
  // temporary one before a test dials. Otherwise the test would depend on the home of whoever runs
  // it.
  CodexDesktopTest()
      : home_hook_(config::UserHomeHook.Replace([this] { return std::optional(home_.path()); })) {}

  std::string SocketPath() const { return (home_.path() / ".codex/ipc/ipc.sock").string(); }

  // A desktop that answers initialize with clientId "c1" and hands the rest to more.
  std::unique_ptr<FakeCodexDesktop> Desktop(
      std::function<void(const Json&, FakeCodexDesktop::Peer&)> more = nullptr) {
    // The handler lives on after Desktop returns, so it holds its own copy of more. Without more,
    // frames other than initialize get no answer.
    return std::make_unique<FakeCodexDesktop>(
        SocketPath(), [more](const Json& f, FakeCodexDesktop::Peer& peer) {
          if (f.value("method", "") == "initialize") {
            peer.Send(FakeCodexDesktop::Respond(f, {{"clientId", "c1"}}));
          } else if (more) {
            more(f, peer);
          }
        });
  }

  // home_ is declared before the hook that reads it through this, so it is built earlier and
  // destroyed later.
  test::TempDir home_;
  base::Hook<std::optional<fs::path>()>::Override home_hook_;
  korvalune::test::LogCapture log_;
};

TEST_F(CodexDesktopTest, RequestsCarryTheirClientAndTarget) {
  auto desktop = Desktop([](const Json& f, FakeCodexDesktop::Peer& peer) {
    const std::string m = f.value("method", "");
    // The owner is named beside the result, which is null, so FindOwner must not look for it in
    // the result.
    if (m == "thread-owner-discovery") peer.Send(FakeCodexDesktop::Respond(f, nullptr, "owner1"));
    if (m == "thread-follower-start-turn") {
      peer.Send(FakeCodexDesktop::Respond(f, {{"result", {{"turn", {{"id", "dt1"}}}}}}));
    }
    if (m == "thread-follower-steer-turn") peer.Send(FakeCodexDesktop::Fail(f, "busy"));
    if (m == "thread-follower-interrupt-turn") peer.Send(FakeCodexDesktop::Fail(f, {{"a", 1}}));
  });
  EXPECT_TRUE(CodexDesktopRunning());
  auto ipc = CodexDesktopIPC::Dial(base::Context::Background());
  ASSERT_TRUE(ipc) << ipc.error().Message();
  auto ctx = base::Context::Background();

  auto owner = (*ipc)->FindOwner(ctx, "th1");
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(*owner, std::optional<std::string>("owner1"));
  auto turn = (*ipc)->StartTurn(ctx, "owner1", "th1", "m1", "你好", "/w");
  ASSERT_TRUE(turn) << turn.error().Message();
  EXPECT_EQ(*turn, "dt1");

  base::Error steer = (*ipc)->SteerTurn(ctx, "owner1", "th1", "x");
  EXPECT_EQ(steer.Message(), "Codex 桌面端 thread-follower-steer-turn 失败: busy");
  ASSERT_NE(base::As<CodexIPCError>(steer), nullptr);
  EXPECT_EQ(base::As<CodexIPCError>(steer)->message, "busy");
  EXPECT_EQ((*ipc)->InterruptTurn(ctx, "owner1", "th1", "dt1").Message(),
            R"(Codex 桌面端 thread-follower-interrupt-turn 失败: {"a":1})");
  ASSERT_FALSE(
      (*ipc)->Broadcast("thread-unarchived", 1, {{"conversationId", "th1"}, {"hostId", "local"}}));

  // A broadcast gets no answer, so its return does not show that the frame has arrived, unlike the
  // five answered requests before it. Hence the wait before the frames are read.
  ASSERT_TRUE(desktop->WaitForFrames(6));
  auto frames = desktop->Frames();
  // c1 is known only once initialize is answered, so the first frame names initializing-client as
  // its source. The version depends on the method: 0, 1, 2, 1 and 4 for the requests. Discovery
  // has no target because it is what finds one, and the broadcast has neither target nor time-out.
  const std::vector<std::string> want = {
      R"({"method":"initialize","params":{"clientType":"korvalune"},)"
      R"("sourceClientId":"initializing-client","timeoutMs":15000,"type":"request","version":0})",
      R"({"method":"thread-owner-discovery","params":{"conversationId":"th1","hostId":"local"},)"
      R"("sourceClientId":"c1","timeoutMs":15000,"type":"request","version":1})",
      R"({"method":"thread-follower-start-turn","params":{"conversationId":"th1","turnStart":)"
      R"({"context":{},"request":{"approvalPolicy":"never","input":[{"text":"你好",)"
      R"("text_elements":[],"type":"text"}],"model":"m1","sandboxPolicy":{"excludeSlashTmp":false,)"
      R"("excludeTmpdirEnvVar":false,"networkAccess":false,"type":"workspaceWrite",)"
      R"("writableRoots":["/w"]},"threadId":"th1"}}},"sourceClientId":"c1",)"
      R"("targetClientId":"owner1","timeoutMs":15000,"type":"request","version":2})",
      R"({"method":"thread-follower-steer-turn","params":{"conversationId":"th1","input":)"
      R"([{"text":"x","text_elements":[],"type":"text"}],"restoreMessage":{"context":{}}},)"
      R"("sourceClientId":"c1","targetClientId":"owner1","timeoutMs":15000,"type":"request",)"
      R"("version":1})",
      R"({"method":"thread-follower-interrupt-turn","params":{"conversationId":"th1",)"
      R"("expectedTurnId":"dt1","mode":"user-stop"},"sourceClientId":"c1",)"
      R"("targetClientId":"owner1","timeoutMs":15000,"type":"request","version":4})",
      R"({"method":"thread-unarchived","params":{"conversationId":"th1","hostId":"local"},)"
      R"("sourceClientId":"c1","type":"broadcast","version":1})",
  };
  ASSERT_EQ(frames.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Shape(frames[i]), want[i]);

  // Closing twice shuts the socket once and reports nothing.
  EXPECT_FALSE((*ipc)->Close());
  EXPECT_FALSE((*ipc)->Close());
  // The object is destroyed before the log is checked, so its teardown is covered too: a close
  // from our side must not be logged as a lost connection.
  ipc->reset();
  EXPECT_FALSE(log_.Contains("桌面端 IPC 连接断开"));
}

TEST_F(CodexDesktopTest, OwnerNotFoundAndDiscoveryAnswers) {
  // The handler answers while the test thread is blocked in a call, so the two share the flag
  // across threads and it must be atomic. Declared before desktop, it also outlives the handler.
  std::atomic<bool> silent = false;
  auto desktop = Desktop([&](const Json& f, FakeCodexDesktop::Peer& peer) {
    if (f.value("method", "") == "thread-owner-discovery" && !silent) {
      peer.Send(FakeCodexDesktop::Fail(f, "no-client-found"));
    }
  });
  auto ipc = CodexDesktopIPC::Dial(base::Context::Background());
  ASSERT_TRUE(ipc) << ipc.error().Message();
  auto owner = (*ipc)->FindOwner(base::Context::Background(), "th1");
  ASSERT_TRUE(owner) << owner.error().Message();
  // The refusal no-client-found means that no window has the thread open, which is a successful
  // result without an owner and not an error.
  EXPECT_FALSE(*owner);
  silent = true;  // its own 2 s pass: not open either
  owner = (*ipc)->FindOwner(base::Context::Background(), "th1");
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_FALSE(*owner);

  desktop->LastPeer()->Send(
      {{"type", "client-discovery-request"}, {"requestId", "r-9"}, {"request", {{"method", "x"}}}});
  ASSERT_TRUE(desktop->WaitForFrames(4));
  // Index 3 comes after initialize and the two discoveries. Shape does not fit, as it strips the
  // id and demands 32 characters, while r-9 must come back unchanged.
  EXPECT_EQ(
      base::EncodeJSON(desktop->Frames()[3]),
      R"({"requestId":"r-9","response":{"canHandle":false},"type":"client-discovery-response"})");
}

TEST_F(CodexDesktopTest, BadFramesEndTheConnection) {
  // A frame starts with its length in four bytes, lowest first: 01 00 00 20 is 0x20000001, or
  // 536870913, one more than 512 MiB. That case sends no body, so the header alone must be enough
  // to reject it. Explicit string lengths are needed because a zero byte would otherwise end the
  // text.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"zero length", std::string(4, '\0'),
       "与 Codex 桌面端的 IPC 连接已断开: 帧长度异常（0 字节）"},
      {"over the cap", std::string("\x01\x00\x00\x20", 4),
       "与 Codex 桌面端的 IPC 连接已断开: 帧长度异常（536870913 字节）"},
      {"not json", std::string("\x03\x00\x00\x00{x}", 7),
       "与 Codex 桌面端的 IPC 连接已断开: 解析帧失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop =
        Desktop([&](const Json&, FakeCodexDesktop::Peer& peer) { peer.SendRaw(c.bytes); });
    auto ipc = CodexDesktopIPC::Dial(base::Context::Background());
    ASSERT_TRUE(ipc) << ipc.error().Message();
    // The fake sends the bad bytes on the first frame after initialize, so this request is the one
    // waiting when the connection ends.
    auto r = (*ipc)->Request(base::Context::Background(), "anything", 1, Json::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrCodexDesktopIPCClosed()));
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    // The reader logs its end just after it let the waiting requests go.
    EXPECT_TRUE(test::WaitUntil([&] { return log_.Contains("[codex] 桌面端 IPC 连接断开: "); },
                                "the reader's end"));
    // Later requests fail at once.
    EXPECT_TRUE(base::Is((*ipc)->Request(base::Context::Background(), "b", 1, {}).error(),
                         ErrCodexDesktopIPCClosed()));
  }
}

TEST_F(CodexDesktopTest, NoApplication) {
  EXPECT_FALSE(CodexDesktopRunning());
  // With no desktop listening, the lookup still succeeds but holds no target, so the caller can
  // run the turn itself; the reason is logged.
  auto target = DesktopTargetFor(base::Context::Background(), "th1");
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);
  EXPECT_TRUE(log_.Contains(
      "[codex] 桌面端 IPC 不可用，由 Korvalune 自己跑: 连接 Codex 桌面端 IPC 失败: "));
}

// A turn on a thread that a desktop window has open runs there and is followed through the
// app-server child until the turn has completedAt; a refused hand-over runs it here.
TEST_F(CodexDesktopTest, AgentHandsTheTurnToTheDesktopWindow) {
  // Both rounds use the same thread and plan, and only the desktop's answer to the start request
  // differs. The fakes, the store and the agent are new in each round, while log_ is shared.
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "handed over");
    std::vector<std::string> refreshed;
    auto refresh = CodexDesktopThreadRefreshHook().Replace(
        [&](const std::string& id) { refreshed.push_back(id); });
    auto desktop = Desktop([refuse](const Json& f, FakeCodexDesktop::Peer& peer) {
      const std::string m = f.value("method", "");
      if (m == "thread-owner-discovery") peer.Send(FakeCodexDesktop::Respond(f, nullptr, "w1"));
      if (m == "thread-follower-start-turn") {
        peer.Send(refuse ? FakeCodexDesktop::Fail(f, "not-owner")
                         : FakeCodexDesktop::Respond(f, {{"result", {{"turn", {{"id", "dt1"}}}}}}));
      }
    });
    Json running = {{"id", "dt1"}, {"status", "inProgress"}, {"items", Json::array()}};
    Json done = {
        {"id", "dt1"},
        {"status", "completed"},
        {"completedAt", 1700000000},
        {"items", {{{"type", "agentMessage"}, {"text", "桌面端回复"}, {"phase", "final_answer"}}}}};
    // The three runs of thread/read serve successive calls: the thread's directory, the turn in
    // progress, the turn with completedAt. turn/start is for the refused round. Its turn has
    // another id and text, so the reply shows which route was taken.
    Json plan = {
        {"on",
         {{"config/read", {{{{"result", {{"config", {{"model", "m1"}}}}}}}}},
          {"model/list",
           {{{{"result", {{"data", {{{"model", "m1"}}}}, {"nextCursor", nullptr}}}}}}},
          {"thread/read",
           {{{{"result", {{"thread", {{"id", "th1"}, {"cwd", "/w"}}}}}}},
            {{{"result", {{"thread", {{"id", "th1"}, {"turns", {running}}}}}}}},
            {{{"result", {{"thread", {{"id", "th1"}, {"turns", {done}}}}}}}}}},
          {"thread/resume", {{{{"result", {{"thread", {{"id", "th1"}}}}}}}}},
          {"turn/start",
           {{{{"result", {{"turn", {{"id", "own"}}}}}},
             {{"send",
               {{"method", "turn/completed"},
                {"params",
                 {{"threadId", "th1"},
                  {"turn",
                   {{"id", "own"},
                    {"status", "completed"},
                    {"items", {{{"type", "agentMessage"}, {"text", "自己跑"}}}}}}}}}}}}}}}}};
    test::TempDir work;
    korvalune::test::FakeCodex fake(work.path(), plan);
    CodexAgent::Options opts;
    opts.conn.env = fake.Env();
    opts.desktop_tick = 20ms;
    auto bundled = CodexBundledCLIPathHook().Replace([] { return std::string(); });
    auto store = std::make_shared<SessionStore>(home_.path() / "sessions.json");
    // The stored session makes the agent continue th1 instead of opening a new thread, for which
    // the plan has no entry.
    store->Save("codex:slot_1", SessionData{"th1", 1});
    CodexAgent agent(fake.Executable(), {}, opts);
    agent.SetSessionStoreKey(store, "codex:slot_1");

    ChatResult r = agent.Chat(base::Context::Background(), "继续");
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.reply, refuse ? "自己跑" : "桌面端回复");
    // The session's number goes from 1 to 2 on either route, and the thread stays the same.
    EXPECT_EQ(store->Get("codex:slot_1"), (SessionData{"th1", 2}));
    if (refuse) {
      EXPECT_TRUE(log_.Contains(
          "[codex] Codex 桌面端通道下发失败: Codex 桌面端 thread-follower-start-turn 失败: "
          "not-owner，改由 Korvalune 自己跑"));
      EXPECT_EQ(refreshed, std::vector<std::string>{"th1"});
    } else {
      // The text is counted in characters: 2, although it takes 6 bytes in UTF-8.
      EXPECT_TRUE(log_.Contains("[codex] 线程去向 desktop thread=th1 模型 m1 正文 2 字"));
      // The turn ran in the desktop window: no refresh is asked for.
      EXPECT_TRUE(refreshed.empty());
      size_t reads = 0;
      // Each comparison adds 0 or 1. A total of 3 shows that the agent stopped reading at the
      // first record with completedAt.
      for (const Json& m : fake.Received()) reads += m.value("method", "") == "thread/read";
      EXPECT_EQ(reads, 3u);
    }
  }
}

}  // namespace
}  // namespace korvalune::agent
