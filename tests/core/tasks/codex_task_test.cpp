/*
 * Checks how a spoken request for a new Codex task is recognised, how a thread id becomes a link,
 * and which thread is opened for the user. The text and link tests are plain calls. The opening
 * tests share a manager, a session store and a recording link opener: the active slot's own thread
 * is looked up first, then the latest one, and the result is an opened link or a card that says
 * why not. The last test runs a turn against a scripted app-server, since a thread still being
 * written must not be opened.
 */
#include "core/tasks/codex_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/codex_agent.h"
#include "config/paths.h"
#include "core/fake_agent_ui.h"
#include "support/fake_codex.h"
#include "support/log_capture.h"

namespace korvalune::core {
namespace {

// Separators before the phrase are skipped, the phrase has to come next, and separators after it
// are dropped from the body. "请新任务帮我写" fails because 请 is a letter and not a separator, so the
// phrase is not at the start. The phrase alone still counts as a request, with an empty body.
// White space at the end of the body is trimmed, the ideographic space included.
TEST(CodexNewTaskTest, PrefixAfterLeadingSeparatorsStartsANewTask) {
  struct Case {
    std::string text;
    bool requested;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"，新任务：帮我重构登录模块", true, "帮我重构登录模块"},
      {"新任务", true, ""},
      {" 开一个新任务, 写测试。", true, "写测试。"},  // trailing punctuation stays
      {"新建任务 — 整理文档\u3000 \n", true, "整理文档"},
      {"「新开一个任务」列清单", true, "列清单"},
      {"请新任务帮我写", false, ""},
      {"帮我写个新任务清单", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CodexNewTask got = CodexNewTaskText(c.text);
    EXPECT_EQ(got.requested, c.requested);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(CodexNewTaskTest, SeparatorsAreUnicodeWhiteSpaceAndPunctuation) {
  for (char32_t c : {U' ', U'\u3000', U'\u00A0', U'，', U'：', U'—', U'_', U'「', U'」', U'!'}) {
    EXPECT_TRUE(IsCodexPrefixSeparator(c)) << static_cast<std::uint32_t>(c);
  }
  // '+' and '$' are symbols in Unicode, not punctuation, so they belong to the body.
  for (char32_t c : {U'新', U'a', U'1', U'+', U'$'}) {
    EXPECT_FALSE(IsCodexPrefixSeparator(c)) << static_cast<std::uint32_t>(c);
  }
}

// A slash in the id has to be escaped, or it would split the id into two path segments. Text
// outside ASCII is escaped byte by byte in UTF-8: 线 is the three bytes E7 BA BF. The signs $ & + :
// = @ stay as they are.
TEST(CodexThreadLinkTest, EscapesTheIdAsOnePathSegment) {
  EXPECT_EQ(CodexThreadLink("019a-b_c.d~"), "codex://threads/019a-b_c.d~");
  EXPECT_EQ(CodexThreadLink("a/b c"), "codex://threads/a%2Fb%20c");
  EXPECT_EQ(CodexThreadLink("x?y;z,#%"), "codex://threads/x%3Fy%3Bz%2C%23%25");
  EXPECT_EQ(CodexThreadLink("$&+:=@"), "codex://threads/$&+:=@");
  EXPECT_EQ(CodexThreadLink("线"), "codex://threads/%E7%BA%BF");
}

// A manager whose active slot may have a Codex thread in the store, and a recording opener.
class OpenCodexTaskTest : public ::testing::Test {
 protected:
  OpenCodexTaskTest()
      : dir_("korvalune-codex-task-"),
        opener_(CodexLinkOpenerHook.Replace([this](const std::string& target) {
          // The target is recorded before the error is returned, so a failed attempt shows up in
          // the list too.
          opened_.push_back(target);
          return open_error_;
        })) {
    // The manager and the test share one store, so a thread saved by a test is seen by the lookup
    // at once.
    store_ = std::make_shared<agent::SessionStore>(dir_.path() / "sessions.json");
    manager_.SetSessionStore(store_);
    manager_.Register("codex", std::make_shared<test::ScriptedAgent>("codex"));
    manager_.SetDefault("codex");
  }

  test::TestDir dir_;
  std::shared_ptr<agent::SessionStore> store_;
  agent::Manager manager_;
  test::FakeCards cards_;
  std::vector<std::string> opened_;
  base::Error open_error_;
  // Declared last and so destroyed first: the replaced opener writes to the two members above it.
  base::Hook<base::Error(const std::string&)>::Override opener_;
};

TEST_F(OpenCodexTaskTest, OpensTheActiveSlotsThreadElseTheLatest) {
  // No thread at all.
  test::LogCapture logs;
  OpenLatestCodexTask(&manager_, store_.get(), cards_);
  EXPECT_TRUE(opened_.empty());
  ASSERT_EQ(cards_.Calls().size(), 1u);
  EXPECT_EQ(cards_.Calls()[0].card.title, "还没有 Codex 任务");
  EXPECT_EQ(cards_.Calls()[0].card.duration_sec, 4);
  EXPECT_TRUE(logs.Contains("打开最近的 Codex 任务: 还没有记录"));

  // Only the latest thread: an active slot without its own entry falls back to it.
  store_->Save("codex:latest-thread", {"latest/1", 1});
  // The new slot becomes the active one and has no entry under its own key yet.
  const std::string slot = manager_.StartNewSession("codex")->id;
  EXPECT_EQ(CodexThreadToOpen(&manager_, store_.get()).thread_id, "latest/1");
  // Without a manager there is no active slot to ask, which leaves the latest thread.
  EXPECT_EQ(CodexThreadToOpen(nullptr, store_.get()).thread_id, "latest/1");

  // The slot's own thread wins.
  store_->Save("codex:" + slot, {"own thread", 3});
  OpenLatestCodexTask(&manager_, store_.get(), cards_);
  // The list holds one link, so the first call, which found no thread, opened nothing. The id is
  // escaped in the link but logged as it is.
  EXPECT_EQ(opened_, std::vector<std::string>{"codex://threads/own%20thread"});
  EXPECT_TRUE(logs.Contains("打开最近的 Codex 任务: thread=own thread"));
}

TEST_F(OpenCodexTaskTest, AFailedOpenShowsTheErrorText) {
  store_->Save("codex:latest-thread", {"t1", 1});
  open_error_ = base::Error("打开目标失败: no opener");
  OpenLatestCodexTask(&manager_, store_.get(), cards_);
  ASSERT_EQ(cards_.Calls().size(), 1u);
  EXPECT_EQ(cards_.Calls()[0].card.title, "Codex 打开失败");
  EXPECT_EQ(cards_.Calls()[0].card.card_type, notification::kCardError);
  EXPECT_EQ(cards_.Calls()[0].card.body,
            "没有成功打开 Codex 桌面端。请确认已安装并登录 ChatGPT 桌面端。\n\n错误：打开目标失败: "
            "no opener");
  cards_.Clear();
  // A blank error text adds no error line, and the body ends after the advice.
  ShowCodexOpenFailureCard(cards_, base::Error("  "));
  EXPECT_EQ(cards_.Calls()[0].card.body,
            "没有成功打开 Codex 桌面端。请确认已安装并登录 ChatGPT 桌面端。");
}

TEST_F(OpenCodexTaskTest, ARunnerThatIsNotWritingLeavesTheThreadFree) {
  // The slot's runner is a real Codex agent that holds no turn: the thread is not held.
  manager_.RegisterFactory("codex", [this](const std::string& slot) {
    auto a = std::make_shared<agent::CodexAgent>("/bin/false", std::vector<std::string>{});
    a->SetSessionStoreKey(store_, "codex:" + slot);
    return a;
  });
  const std::string slot = manager_.StartNewSession("codex")->id;
  store_->Save("codex:" + slot, {"t-slot", 1});
  const CodexThreadChoice choice = CodexThreadToOpen(&manager_, store_.get());
  EXPECT_TRUE(choice.found);
  // A Codex runner alone does not hold its thread; it takes a turn in progress.
  EXPECT_FALSE(choice.held);
  EXPECT_EQ(choice.thread_id, "t-slot");
}

TEST_F(OpenCodexTaskTest, AThreadOurOwnTurnIsWritingIsNotOpened) {
  // A real Codex agent runs a turn through a scripted app-server that never completes it.
  test::TestDir home("korvalune-codex-home-");
  // These three overrides keep the test apart from the machine it runs on: the home is a temporary
  // directory, no bundled CLI is found, and a desktop refresh does nothing.
  auto home_hook = config::UserHomeHook.Replace([&] { return std::optional(home.path()); });
  auto bundled = agent::CodexBundledCLIPathHook().Replace([] { return std::string(); });
  auto refresh = agent::CodexDesktopThreadRefreshHook().Replace([](const std::string&) {});
  using base::Json;
  const Json interrupted = {
      {"method", "turn/completed"},
      {"params",
       {{"threadId", "$threadId"},
        {"turn", {{"id", "tu1"}, {"status", "interrupted"}, {"items", Json::array()}}}}}};
  // Replies are listed by method. "turn/start" returns a turn id but no completion follows, so the
  // turn stays open until "turn/interrupt" is called, which also sends the interrupted
  // notification above.
  const Json plan = {
      {"on",
       {{"config/read", {{{{"result", {{"config", {{"model", "m1"}}}}}}}}},
        {"model/list",
         {{{{"result",
             {{"data", {{{"model", "m1"}, {"isDefault", true}}}}, {"nextCursor", nullptr}}}}}}},
        {"thread/start", {{{{"result", {{"thread", {{"id", "th-held"}, {"cwd", "/w"}}}}}}}}},
        {"turn/start", {{{{"result", {{"turn", {{"id", "tu1"}}}}}}}}},
        {"turn/interrupt", {{{{"result", Json::object()}, {"send", interrupted}}}}}}}};
  test::FakeCodex fake(dir_.path(), plan);
  manager_.RegisterFactory("codex", [&](const std::string& slot) {
    agent::CodexAgent::Options opts;
    opts.conn.env = fake.Env();
    auto a =
        std::make_shared<agent::CodexAgent>(fake.Executable(), std::vector<std::string>{}, opts);
    a->SetSessionStoreKey(store_, "codex:" + slot);
    return a;
  });
  ASSERT_TRUE(manager_.StartNewSession("codex"));
  const std::string slot = manager_.GetActiveSessionID();
  auto task = manager_.SendTask(base::Context::Background(), "重构");
  ASSERT_TRUE(task);
  // The turn gets going after SendTask has returned, so the test polls until the lookup reports
  // the thread as held.
  ASSERT_TRUE(test::WaitUntil([&] { return CodexThreadToOpen(&manager_, store_.get()).held; },
                              "the turn to hold its thread"));

  test::LogCapture logs;
  OpenLatestCodexTask(&manager_, store_.get(), cards_);
  EXPECT_TRUE(opened_.empty());
  ASSERT_EQ(cards_.Calls().size(), 1u);
  EXPECT_EQ(cards_.Calls()[0].card.title, "Codex 还在做这条任务");
  EXPECT_TRUE(logs.Contains("打开最近的 Codex 任务: 跳过，Korvalune 正在跑该任务 thread=th-held"));

  ASSERT_TRUE(manager_.ArchiveSession(slot));  // cancels the turn
  // The turn must be over before the test returns, because the scripted server and the overrides
  // it relies on are locals of this test.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return (*task)->Snapshot().first != agent::TaskStatus::kRunning; }, "the turn to end"));
}

}  // namespace
}  // namespace korvalune::core
