/*
 * Drives CodexAgent through whole tasks against a FakeCodex executable that answers app-server
 * requests from a JSON plan. Plan supplies working answers for the configuration, model list,
 * thread start and thread resume, and a test adds or replaces the methods it is about. NewAgent
 * then binds an agent to that fake and to a session store in a temporary home. Tests call Chat, on
 * a second thread where a running turn must be steered or cancelled, and then check the reply, the
 * recorded requests, the stored session, the log and the thread ids given to the refresh hook.
 */
#include "agent/codex_agent.h"

#include <gtest/gtest.h>

#include <ctime>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "config/paths.h"
#include "agent/manager.h"
#include "support/fake_codex.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace korvalune::agent {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds one page of a model/list result. With the empty default_model no named entry is marked as
// default, and a null or empty next_cursor makes this the last page.
Json Models(std::vector<std::string> names, std::string default_model = "",
            Json next_cursor = nullptr) {
  Json data = Json::array();
  for (const std::string& n : names)
    data.push_back({{"model", n}, {"isDefault", n == default_model}});
  return {{"data", data}, {"nextCursor", next_cursor}};
}

// The fake puts the real thread id in place of $threadId, so the same message serves started,
// resumed and forked threads. The turn id is given literally and must match the one in the
// turn/start answer for the agent to take this as its end.
Json Completed(const std::string& turn_id, const std::string& status, Json items) {
  return {{"method", "turn/completed"},
          {"params",
           {{"threadId", "$threadId"},
            {"turn", {{"id", turn_id}, {"status", status}, {"items", items}}}}}};
}

class CodexAgentTest : public ::testing::Test {
 protected:
  CodexAgentTest()
      : home_override_(
            config::UserHomeHook.Replace([this] { return std::optional(home_.path()); })),
        bundled_override_(CodexBundledCLIPathHook().Replace([] { return std::string(); })),
        refresh_override_(CodexDesktopThreadRefreshHook().Replace([this](const std::string& id) {
          // Tests run Chat on a second thread, so the hook may be called there while the test
          // reads the list.
          std::lock_guard lock(mu_);
          refreshed_.push_back(id);
        })),
        store_(std::make_shared<SessionStore>(home_.path() / "sessions.json")) {}

  // A fake whose every turn completes with reply; the other rules are added by the test.
  Json Plan(Json on) {
    // Each method has a list of answers, used call by call, and each answer is a list of steps
    // such as result, error, send or exit; the nested braces are these two lists around a step
    // object.
    Json base = {
        {"config/read", {{{{"result", {{"config", {{"model", "m1"}}}}}}}}},
        {"model/list", {{{{"result", Models({"m1"})}}}}},
        {"thread/start", {{{{"result", {{"thread", {{"id", "th1"}, {"cwd", "/w"}}}}}}}}},
        {"thread/resume", {{{{"result", {{"thread", {{"id", "$threadId"}}}}}}}}},
    };
    // A rule from the test replaces the default for its method as a whole, so a test that wants
    // thread/resume to fail gives only the error.
    for (auto& [k, v] : on.items()) base[k] = v;
    return {{"on", base}};
  }

  std::unique_ptr<CodexAgent> NewAgent(const Json& plan, CodexAgent::Options opts = {}) {
    // The fake of an earlier call is replaced, so Requests reports on the newest one. The
    // environment has to be filled in here, as it comes from the fake just made; other options are
    // kept as the test set them.
    fake_ = std::make_unique<korvalune::test::FakeCodex>(work_.path(), plan);
    opts.conn.env = fake_->Env();
    auto a = std::make_unique<CodexAgent>(fake_->Executable(), std::vector<std::string>{}, opts);
    a->SetSessionStoreKey(store_, "codex:slot_1");
    return a;
  }

  std::vector<Json> Requests(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& m : fake_->Received()) {
      // The check for an object comes first because value() throws on other JSON types. Messages
      // without a method give "" and are passed over.
      if (m.is_object() && m.value("method", "") == method) out.push_back(m["params"]);
    }
    return out;
  }

  std::vector<std::string> Refreshed() {
    std::lock_guard lock(mu_);
    return refreshed_;
  }

  test::TempDir home_, work_;
  base::Hook<std::optional<fs::path>()>::Override home_override_;
  base::Hook<std::string()>::Override bundled_override_;
  base::Hook<void(const std::string&)>::Override refresh_override_;
  std::shared_ptr<SessionStore> store_;
  std::unique_ptr<korvalune::test::FakeCodex> fake_;
  korvalune::test::LogCapture log_;
  std::mutex mu_;
  std::vector<std::string> refreshed_;
};

TEST_F(CodexAgentTest, NewThreadThenContinuedWithStoredTurns) {
  // The turn's record carries no text: the reply comes from the agent message streamed
  // during the turn, and a completion for another turn of the thread is ignored.
  Json turn = Json::array(
      {{{"result", {{"turn", {{"id", "tu1"}}}}}},
       {{"send", Completed("other", "completed", Json::array())}},
       {{"send",
         {{"method", "item/completed"},
          {"params",
           {{"threadId", "$threadId"},
            {"turnId", "tu1"},
            {"item", {{"type", "agentMessage"}, {"text", "你好"}, {"phase", "final_answer"}}}}}}}},
       {{"send", Completed("tu1", "completed", Json::array())}}});
  auto agent = NewAgent(Plan({{"turn/start", {turn}}}));
  ChatResult r = agent->Chat(base::Context::Background(), "打开日历");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.reply, "你好");

  // The expected directory is named after the local day, so localtime_r is used and not UTC. The
  // form YYYY-MM-DD takes 10 characters and a terminator, which fits the 16 bytes.
  char date[16];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  fs::path workdir = home_.path() / "Documents/Codex" / date / "mouse-tasks";
  EXPECT_TRUE(fs::is_directory(workdir));
  auto starts = Requests("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  // Comparing the whole encoded text also proves that no further field was sent, which checking
  // single fields would not show.
  EXPECT_EQ(base::EncodeJSON(starts[0]), R"({"approvalPolicy":"never","cwd":")" + workdir.string() +
                                             R"(","model":"m1","sandbox":"workspace-write"})");
  auto turns = Requests("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(
      base::EncodeJSON(turns[0]),
      R"({"approvalPolicy":"never","input":[{"text":"打开日历","text_elements":[],"type":"text"}],)"
      R"("model":"m1","threadId":"th1"})");
  // One finished turn is stored twice: under the slot's key, from which the slot continues, and
  // under a key shared by all slots, which LatestCodexThreadID reads at the end of this test.
  EXPECT_EQ(store_->Get("codex:slot_1"), (SessionData{"th1", 1}));
  EXPECT_EQ(store_->Get("codex:latest-thread"), (SessionData{"th1", 1}));
  // The length in the log counts characters and not bytes: the prompt has 4 characters, which take
  // 12 bytes in UTF-8.
  EXPECT_TRUE(log_.Contains("[codex] 线程去向 new thread=th1 模型 m1 正文 4 字 启动 "));
  EXPECT_EQ(Refreshed(), std::vector<std::string>{"th1"});

  // The next turn of the slot resumes the thread.
  r = agent->Chat(base::Context::Background(), "再来");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(store_->Get("codex:slot_1"), (SessionData{"th1", 2}));
  EXPECT_TRUE(log_.Contains("[codex] 线程去向 continued thread=th1"));
  // A new instance bound to the slot picks the thread up from the store.
  CodexAgent again("codex", {});
  again.SetSessionStoreKey(store_, "codex:slot_1");
  EXPECT_EQ(again.GetSession(), (std::pair<std::string, std::int64_t>{"th1", 2}));
  EXPECT_EQ(LatestCodexThreadID(store_.get()), "th1");
}

TEST_F(CodexAgentTest, AFloodOfDeltasBeforeTheEndStillCompletesTheTurn) {
  // 20,000 streamed deltas, then the turn's end: only the end and its items are waited for.
  std::string deltas;
  // The text is sent raw, so each message spells out its thread id and ends with its own newline.
  for (int i = 0; i < 20'000; ++i) {
    deltas += R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","turnId":"tu1",)"
              R"("itemId":"m1","delta":"x"}})"
              "\n";
  }
  Json turn = Json::array(
      {{{"result", {{"turn", {{"id", "tu1"}}}}}},
       {{"raw", deltas}},
       {{"send", Completed("tu1", "completed",
                           Json::array({{{"type", "agentMessage"},
                                         {"text", "done"},
                                         {"phase", "final_answer"}}}))}}});
  auto agent = NewAgent(Plan({{"turn/start", {turn}}}));
  ChatResult r = agent->Chat(base::Context::Background(), "长回复");
  ASSERT_FALSE(r.error) << r.error.Message();
  // The reply is the text of the completed item. Had it been put together from the deltas, it
  // would be 20,000 times "x".
  EXPECT_EQ(r.reply, "done");
  // This log text reports a full notification buffer, so its absence shows that the deltas did not
  // use up the room the turn's end needs.
  EXPECT_FALSE(log_.Contains("通知缓冲已满"));
}

TEST_F(CodexAgentTest, ResumeRefusedByAnotherWriterForks) {
  Json done = Json::array(
      {{{"result", {{"turn", {{"id", "tu"}}}}}},
       {{"send", Completed("tu", "completed", {{{"type", "agentMessage"}, {"text", "ok"}}})}}});
  // Both rows fail with the same code, -32600, so it is the message that decides: an active writer
  // leads to a fork, and another refusal ends the task with an error.
  struct Case {
    std::string message;
    std::string error;  // empty: forked
  } cases[] = {
      {"thread th0 already has an active writer", ""},
      {"no such thread", "续接 Codex 线程失败: codex app-server 错误 (-32600): no such thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Saved before the agent is made, as NewAgent binds it to this key. The fork carries the turn
    // count on: 3 stored turns and the one run here give the 4 expected below.
    store_->Save("codex:slot_1", SessionData{"th0", 3});
    auto agent = NewAgent(
        Plan({{"thread/resume", {{{{"error", {{"code", -32600}, {"message", c.message}}}}}}},
              {"thread/fork", {{{{"result", {{"thread", {{"id", "fk1"}}}}}}}}},
              {"turn/start", {done}}}));
    ChatResult r = agent->Chat(base::Context::Background(), "x");
    if (c.error.empty()) {
      ASSERT_FALSE(r.error) << r.error.Message();
      EXPECT_EQ(agent->GetSession(), (std::pair<std::string, std::int64_t>{"fk1", 4}));
      EXPECT_EQ(store_->Get("codex:slot_1"), (SessionData{"fk1", 4}));
      EXPECT_EQ(Requests("thread/fork")[0]["threadId"], "th0");
      EXPECT_TRUE(log_.Contains("[codex] 线程去向 forked thread=fk1"));
    } else {
      EXPECT_EQ(r.error.Message(), c.error);
      // When the resume fails for another reason, nothing else is tried: there is neither a fork
      // nor a turn on some other thread.
      EXPECT_TRUE(Requests("thread/fork").empty());
      EXPECT_TRUE(Requests("turn/start").empty());
    }
  }
}

TEST_F(CodexAgentTest, ModelChoice) {
  // The rows show the order of choice. A configured model wins if it is listed, after trimming: "
  // m2 " gives "m2". Otherwise one fixed name is taken if listed, even when another entry is
  // marked as default, and after that the marked default.
  struct Case {
    std::string name;
    Json configured;
    std::vector<Json> pages;
    std::string want;  // empty: no model
  } cases[] = {
      {"configured and listed", " m2 ", {Models({"m1", "m2", "gpt-6-luna"}, "m1")}, "m2"},
      {"configured not listed", "gone", {Models({"gpt-6-luna", "m1"}, "m1")}, "gpt-6-luna"},
      {"default on a later page",
       nullptr,
       {Models({"a"}, "", "c1"), Models({"b", "c"}, "c", "c2"), Models({"d"}, "d")},
       "c"},
      {"nothing usable", "", {Models({}, "", "")}, ""},
      {"a cursor that repeats ends the list",
       nullptr,
       {Models({"a"}, "", "c1"), Models({"b"}, "b", "c1")},
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json pages = Json::array();
    // Each page becomes a separate answer with a single result step, so each model/list call
    // receives the next page.
    for (const Json& p : c.pages) pages.push_back({{{"result", p}}});
    korvalune::test::FakeCodex fake(
        work_.path(),
        Json{{"on",
              {{"config/read", {{{{"result", {{"config", {{"model", c.configured}}}}}}}}},
               {"model/list", pages}}}});
    CodexAppServerConn::Options opts;
    opts.env = fake.Env();
    auto conn =
        CodexAppServerConn::Start(fake.Executable(), {}, "命令行安装", work_.path().string(), opts);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto model = ResolveCodexTaskModel(base::Context::Background(), **conn);
    if (c.want.empty()) {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().Message(), "Codex 账号没有可用的模型");
    } else {
      ASSERT_TRUE(model) << model.error().Message();
      EXPECT_EQ(*model, c.want);
    }
    std::vector<Json> cursors;
    for (const Json& m : fake.Received()) {
      if (m.value("method", "") == "model/list") cursors.push_back(m["params"]);
    }
    // The 9 is merely larger than any row's page count, so the number of pages is expected. The
    // row with three pages needs 3 requests although its default is on the second. In the
    // repeating row, the first request has no cursor and the second sends c1; its answer names c1
    // again, so the list ends after 2.
    EXPECT_EQ(cursors.size(),
              std::min<size_t>(c.pages.size(), c.name.starts_with("a cursor") ? 2 : 9));
    EXPECT_EQ(cursors[0], Json::object());
    ASSERT_FALSE((*conn)->Close());
  }
}

// A turn that waits for the test: it completes only once steered or interrupted.
Json HeldTurn() {
  // The answer to turn/start has no completion step, so Chat keeps waiting. The completion is part
  // of the answer to the steer or the interrupt, and so comes only after that request.
  return {
      {"turn/start", {{{{"result", {{"turn", {{"id", "tu1"}}}}}}}}},
      {"turn/steer",
       {{{{"result", Json::object()},
          {"send",
           Completed(
               "tu1", "completed",
               {{{"type", "agentMessage"}, {"text", "steered"}, {"phase", "final_answer"}}})}}}}},
      {"turn/interrupt",
       {{{{"result", Json::object()}, {"send", Completed("tu1", "interrupted", Json::array())}}}}}};
}

TEST_F(CodexAgentTest, SteerReachesTheRunningTurn) {
  auto agent = NewAgent(Plan(HeldTurn()));
  // No Chat has run yet, so there is no turn to steer. The error has a type of its own, by which
  // the wait loop below tells "not yet" from a real failure.
  base::Error before = agent->Steer(base::Context::Background(), "早了");
  ASSERT_TRUE(before);
  EXPECT_NE(base::As<NoRunningTurn>(before), nullptr);
  EXPECT_EQ(before.Message(), "Codex 没有进行中的任务可以补充");
  EXPECT_FALSE(agent->Cancel());
  EXPECT_FALSE(agent->Close());

  ChatResult r;
  std::thread turn([&] { r = agent->Chat(base::Context::Background(), "开始"); });
  base::Error steer;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        // The test cannot see when the turn begins, so it tries again while the answer is
        // NoRunningTurn. Another error ends the loop as well and is shown by the assertion after
        // the join.
        steer = agent->Steer(base::Context::Background(), "再补一句");
        return !base::As<NoRunningTurn>(steer);
      },
      "a running turn to steer"));
  // Joined before the assertions that follow: a failed ASSERT leaves the function, and destroying
  // a thread that is still joinable ends the process. After the join, r can be read without a
  // lock.
  turn.join();
  ASSERT_FALSE(steer) << steer.Message();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.reply, "steered");
  auto steers = Requests("turn/steer");
  // The loop may have called Steer many times, yet one request arrived, so the tries before the
  // turn was running sent nothing.
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(
      base::EncodeJSON(steers[0]),
      R"({"expectedTurnId":"tu1","input":[{"text":"再补一句","text_elements":[],"type":"text"}],)"
      R"("threadId":"th1"})");
  EXPECT_TRUE(log_.Contains("[codex] 线程去向 steered thread=th1 正文 4 字"));
  EXPECT_FALSE(agent->HoldsThreadWriter());
}

TEST_F(CodexAgentTest, CancelLimitAndExitEndTheWait) {
  struct Case {
    std::string name;
    std::string want;
    // Whether the fake must have received turn/interrupt. In the exit row the process has already
    // ended with status 9, so there is nobody to ask.
    bool interrupts;
  } cases[] = {
      {"cancel", "context canceled", true},
      {"limit", "Codex 任务超过 300ms 仍未完成，已中断", true},
      {"exit", "codex app-server 进程已退出: exit status 9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture serves all the rows, so ids left by the row before would add to the single one
    // expected at the end.
    refreshed_.clear();
    agent::CodexAgent::Options opts;
    Json on = HeldTurn();
    if (c.name == "limit") opts.turn_limit = 300ms;
    if (c.name == "exit")
      on["turn/start"] = {{{{"result", {{"turn", {{"id", "tu1"}}}}}, {"exit", 9}}}};
    auto agent = NewAgent(Plan(on), opts);
    // The store is shared by the rows too. A fresh session makes the row start a new thread, on
    // which the awaited log line and the expected ids depend.
    agent->NewSession();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ChatResult r;
    // ctx is a structured binding, so it is captured by name with an initialiser, which also gives
    // the thread its own copy.
    std::thread turn([&, ctx = ctx] { r = agent->Chat(ctx, "长任务"); });
    if (c.name == "cancel") {
      // Once the turn runs (its start is logged), end the task's context as the manager does.
      test::WaitUntil([&] { return log_.Contains("[codex] 线程去向 new thread=th1"); },
                      "the turn to start");
      cancel();
    }
    turn.join();
    // In the limit and exit rows this is the first cancel. It comes after the join, so it cannot
    // be what ended the turn.
    cancel();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.Message(), c.want);
    auto interrupts = Requests("turn/interrupt");
    ASSERT_EQ(interrupts.size(), c.interrupts ? 1u : 0u);
    if (c.interrupts) {
      EXPECT_EQ(interrupts[0], (Json{{"threadId", "th1"}, {"turnId", "tu1"}}));
    }
    // A turn that failed after it started still asks the desktop to refresh.
    EXPECT_EQ(Refreshed(), std::vector<std::string>{"th1"});
  }
}

// The group id of the app-server child the log names last.
pid_t LoggedChildGroup(const std::string& log) {
  // The search runs from the end, so the newest child is found, and stoi stops at the first
  // character after the digits. The logged pid serves as the group id, which holds for a child
  // that leads its own group. The result is 0 when no start was logged.
  const std::string mark = "[codex] app-server 已启动 (pid=";
  const auto at = log.rfind(mark);
  return at == std::string::npos ? 0 : std::stoi(log.substr(at + mark.size()));
}

// Signal 0 sends nothing and only asks whether the target exists, and the negative number means
// the whole group. Only ESRCH says that no member is left; a refusal for lack of permission would
// mean that one still exists.
bool GroupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// A cancel whose interrupt the app-server never answers ends the child's whole process group
// (SIGTERM, then SIGKILL when that is ignored) instead of waiting on the silence.
TEST_F(CodexAgentTest, ACancelThatASilentAppServerNeverAnswersEndsItsProcessGroup) {
  struct Case {
    const char* name;
    bool ignore_term;
  } cases[] = {{"ends on SIGTERM", false}, {"ignores SIGTERM", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each row, as lines of the first row would otherwise satisfy the waits and
    // checks of the second.
    test::LogCapture log;
    Json on = HeldTurn();
    on["turn/interrupt"] = {{{{"sleep", 600}}}};  // stops answering anything
    Json plan = Plan(on);
    plan["helper"] = true;
    plan["ignore_term"] = c.ignore_term;
    auto agent = NewAgent(plan);
    agent->NewSession();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ChatResult r;
    std::thread turn([&, ctx = ctx] { r = agent->Chat(ctx, "长任务"); });
    ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("[codex] 线程去向 new thread=th1"); },
                                "the turn to start"));
    const pid_t group = LoggedChildGroup(log.Text());
    // A group of 0 must not go on: kill would then ask about the test's own group, which exists as
    // long as the test runs.
    ASSERT_GT(group, 0);
    cancel();
    turn.join();
    // The task keeps the error of the cancel itself. That the interrupt ran out of time appears
    // only in the log.
    EXPECT_EQ(r.error.Message(), "context canceled");
    EXPECT_TRUE(log.Contains("[codex] 中断 Codex 任务失败: context deadline exceeded"));
    EXPECT_TRUE(log.Contains(base::Sprintf("[codex] 结束 app-server 进程组 (pid=%d)", group)));
    // Checked both ways: the forced end is logged when SIGTERM is ignored, and must not be logged
    // when SIGTERM was enough.
    EXPECT_EQ(log.Contains("内未结束，强制结束"), c.ignore_term);
    EXPECT_TRUE(test::WaitUntil([&] { return GroupGone(group); }, "the child's group to end"));
  }
}

// At quit the manager closes every agent without awaiting an interrupt: a silent app-server
// of a running turn is ended with its group, and the task ends cancelled.
TEST_F(CodexAgentTest, CloseAllEndsASilentAppServerWithoutInterruptingIt) {
  test::LogCapture log;
  Json on = HeldTurn();
  on["turn/interrupt"] = {{{{"sleep", 600}}}};
  Json plan = Plan(on);
  plan["helper"] = true;
  plan["ignore_term"] = true;
  std::shared_ptr<CodexAgent> agent = NewAgent(plan);
  agent->NewSession();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<TaskStatus> ended;
  // Declared after mu, cv and ended, and so destroyed before them, because the callback registered
  // below uses all three.
  Manager m;
  m.Register("codex", agent);
  m.SetDefault("codex");
  m.OnTaskUpdate([&](const std::shared_ptr<Task>& t) {
    const TaskStatus st = t->Snapshot().first;
    // The hook also reports states on the way to the end. Only the three final ones are recorded,
    // so ended stays empty while the task runs.
    if (st != TaskStatus::kCancelled && st != TaskStatus::kFailed && st != TaskStatus::kCompleted)
      return;
    std::lock_guard lock(mu);
    ended = st;
    cv.notify_all();
  });
  ASSERT_TRUE(m.SendTask(base::Context::Background(), "长任务"));
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("[codex] 线程去向 new thread=th1"); },
                              "the turn to start"));
  const pid_t group = LoggedChildGroup(log.Text());
  ASSERT_GT(group, 0);
  m.CloseAll();
  // The log line must be there as soon as CloseAll returns, so it is checked without waiting. The
  // end of the group and of the task may come a little later, and both are awaited.
  EXPECT_TRUE(log.Contains(base::Sprintf("[codex] 结束 app-server 进程组 (pid=%d)", group)));
  EXPECT_TRUE(test::WaitUntil([&] { return GroupGone(group); }, "the child's group to end"));
  {
    std::unique_lock lock(mu);
    // The predicate is checked under the lock, so an end reported before this point is not missed.
    ASSERT_TRUE(test::WaitFor(cv, lock, [&] { return ended.has_value(); }, "the task's end"));
    EXPECT_EQ(*ended, TaskStatus::kCancelled);
  }
}

TEST_F(CodexAgentTest, FailuresBeforeTheTurnStarts) {
  // The rows break the steps of Chat in the order it takes them: configuration, models, thread,
  // turn. The first two answer with an error. The last two answer with a result that has an empty
  // thread id or a null turn, which must count as a failure just the same.
  struct Case {
    std::string name;
    Json on;
    std::string want;
  } cases[] = {
      {"config",
       {{"config/read", {{{{"error", {{"code", 5}, {"message", "x"}}}}}}}},
       "读取 Codex 配置失败: codex app-server 错误 (5): x"},
      {"models",
       {{"model/list", {{{{"error", {{"code", 5}, {"message", "y"}}}}}}}},
       "读取 Codex 可用模型失败: codex app-server 错误 (5): y"},
      {"thread",
       {{"thread/start", {{{{"result", {{"thread", {{"id", ""}}}}}}}}}},
       "新建 Codex 线程失败: 返回里没有线程 id"},
      {"turn start",
       {{"turn/start", {{{{"result", {{"turn", nullptr}}}}}}}},
       "向 Codex 发送任务失败: 返回里没有 turn id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refreshed_.clear();
    auto agent = NewAgent(Plan(c.on));
    agent->NewSession();
    ChatResult r = agent->Chat(base::Context::Background(), "x");
    EXPECT_EQ(r.error.Message(), c.want);
    // No turn has started, so the desktop is not asked to refresh, not even in the last row, where
    // the thread already exists.
    EXPECT_TRUE(Refreshed().empty());
  }
}

}  // namespace
}  // namespace korvalune::agent
