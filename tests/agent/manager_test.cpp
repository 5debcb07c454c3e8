/*
 * Drives a Manager through whole scenarios with scripted fake agents and checks what it returns,
 * reports, stores and logs. A test registers agents, picks a default, attaches a report recorder
 * and sends texts; the manager runs turns on worker threads, so a test waits on a condition before
 * it looks at results. Fake turns are held until Release, which lets a test inspect a running task
 * or archive its slot in the middle of a turn. Time comes from a fake clock that moves when a test
 * advances it, and slot ids and the newest-first order depend on it.
 */
#include "agent/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "base/file.h"
#include "base/format.h"
#include "fake_agents.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::agent {
namespace {

using namespace std::chrono_literals;
using test::PlainAgent;
using test::Script;
using test::SteeringAgent;
using test::StreamingAgent;
using ::testing::ElementsAre;

// Every report of the manager, in arrival order, as short texts:
//   "task <id> <status> <response> [<progress>]" and "slots <active> <n>".
class Reports {
 public:
  // Registering the sessions callback yields a report of the current state at once, so a fresh
  // manager adds "slots - 0" here. Tests drop or check that line with Take before the real
  // scenario. The callbacks keep this pointer, so this object has to live longer than the manager.
  void Attach(Manager& m) {
    m.OnTaskUpdate([this](const std::shared_ptr<Task>& t) {
      auto [status, response] = t->Snapshot();
      // The response is printed even when it is empty, so a running task gives "task task_1
      // running " with a trailing space. Expected texts must keep that space.
      std::string line = base::Sprintf("task %s %s %s", t->id, TaskStatusCode(status), response);
      if (std::string p = t->ProgressSnapshot(); !p.empty()) line += " [" + p + "]";
      Add(std::move(line));
    });
    m.OnSessionsUpdate([this](const std::string& active, const std::vector<TaskSession>& slots) {
      Add(base::Sprintf("slots %s %d", active.empty() ? "-" : active, slots.size()));
      // Locked after Add has returned, because Add takes the same non-recursive mutex; locking
      // before the call would deadlock.
      std::lock_guard lock(mu_);
      last_slots_ = slots;
    });
  }
  // Waits until a report with this text arrived.
  bool WaitFor(const std::string& line) {
    // Searches the lines still held, so a report already removed by Take is not found. Extra or
    // earlier lines do not matter, which suits tests that care about one outcome and not the full
    // sequence.
    std::unique_lock lock(mu_);
    return test::WaitFor(
        cv_, lock, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); },
        "report \"" + line + "\"");
  }
  // Waits until n reports arrived in all.
  bool WaitForCount(std::size_t n) {
    // Take empties the list, so n counts from the last Take. Used before an exact ElementsAre
    // check, so that the comparison does not run while reports are still on their way.
    std::unique_lock lock(mu_);
    return test::WaitFor(
        cv_, lock, [&] { return lines_.size() >= n; }, "reports");
  }
  // Hands over the lines and leaves the list empty in one locked step, so no report arriving in
  // between is lost or seen twice.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<TaskSession> last_slots_;
};

// GoogleTest builds a new fixture for each test, so clock, directory and reports start fresh.
class ManagerTest : public ::testing::Test {
 protected:
  // Milliseconds of the fake clock, the same number the manager puts into slot ids. It matches a
  // slot's id as long as the clock has not moved since that slot was made.
  std::int64_t NowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_.WallNow().time_since_epoch())
        .count();
  }
  std::filesystem::path StorePath() const { return dir_.path() / "sessions.json"; }
  // Moves time by the smallest step that shows up in a slot id. Tests call it between actions so
  // that "newest" has one clear answer and times before and after an action differ.
  void Tick() { env_.FastForwardBy(1ms); }

  test::TaskEnvironment env_;
  // Bound to the clock inside env_, so env_ has to be declared first: members are initialized in
  // declaration order.
  test::FakeClock& clock_ = env_.Clock();
  test::TempDir dir_;
  // Outlives the managers of a test, whose workers report into it until they are joined.
  Reports reports;
};

TEST_F(ManagerTest, SendWithoutUsableDefaultFailsAndChangesNothing) {
  Manager m(clock_);
  reports.Attach(m);
  // Drops the report caused by attaching, so the final emptiness check covers just the two failed
  // sends and SetDefault.
  reports.Take();

  auto r = m.SendTask(base::Context::Background(), "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "未设置默认智能体");

  // An unregistered name is accepted as default without an error; the send is what fails, with
  // "agent mavlin is not registered" in place of "no default agent is set".
  m.SetDefault("mavlin");
  r = m.SendTask(base::Context::Background(), "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "智能体 mavlin 未注册");
  EXPECT_TRUE(m.ListSessions().empty());
  EXPECT_EQ(m.GetActiveSessionID(), "");
  EXPECT_TRUE(reports.Take().empty());
}

TEST_F(ManagerTest, TaskReportsComeInOrderAndEndTheSlot) {
  Manager m(clock_);
  auto agent = std::make_shared<PlainAgent>("mavlin");
  m.Register("mavlin", agent);
  m.SetDefault("mavlin");
  reports.Attach(m);
  EXPECT_THAT(reports.Take(), ElementsAre("slots - 0"));

  auto task = m.SendTask(base::Context::Background(), "  打开\n 日历  ");
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ((*task)->id, "task_1");
  // The task keeps the text exactly as sent. Only the slot title is tidied: outer whitespace is
  // cut and the inner newline and space shrink to one space, giving "打开 日历".
  EXPECT_EQ((*task)->text, "  打开\n 日历  ");
  const std::string slot = (*task)->session_id;
  // An id is "slot_", the creation time in milliseconds and a running number, here 1 for the
  // manager's first slot.
  EXPECT_EQ(slot, base::Sprintf("slot_%d_1", NowMillis()));
  EXPECT_EQ((*task)->session_title, "打开 日历");
  EXPECT_EQ(m.GetActiveSessionID(), slot);
  EXPECT_EQ(m.GetCurrentTask(), *task);
  EXPECT_EQ(m.SessionRunner(slot), agent);

  // The turn was held until now, so the checks above see a running task. Releasing it lets the
  // default script answer "done".
  agent->Release();
  // Four reports: a task line and a slot line for the start, and the same pair for the end.
  reports.WaitForCount(4);
  EXPECT_THAT(reports.Take(), ElementsAre("task task_1 running ", "slots " + slot + " 1",
                                          "task task_1 completed done", "slots " + slot + " 1"));
  const TaskSession s = m.ListSessions().at(0);
  EXPECT_EQ(s.status, TaskStatus::kCompleted);
  EXPECT_EQ(s.last_response, "done");
  EXPECT_EQ(s.turns, 1);
  EXPECT_EQ(m.GetCurrentTask(), *task);  // ended, still the task started last
}

TEST_F(ManagerTest, StreamingReportsEveryUpdateButTheSlotListOnlyOnce) {
  Manager m(clock_);
  auto agent = std::make_shared<StreamingAgent>("mavlin");
  // The second update has an empty text and a new progress note. It must keep the "Hel" received
  // so far and change just the note.
  agent->SetScript(Script().Reply("Hello").Updates(
      {{"Hel", "正在生成回复"}, {"", "读取文件"}, {"Hello", "正在生成回复"}}));
  m.Register("mavlin", agent);
  m.SetDefault("mavlin");
  reports.Attach(m);
  reports.Take();

  auto task = m.SendTask(base::Context::Background(), "hi");
  ASSERT_TRUE(task);
  const std::string slot = (*task)->session_id;
  agent->WaitForTurns(1);
  agent->Release();
  // 2 reports for the start, 2 for the first update, 1 for each of the other two updates and 2 for
  // the end make 8. The first update also reports the slots because it turns the status from
  // running to streaming; the later ones leave the status alone. The completed line has no
  // bracket, so the progress note is gone by then.
  reports.WaitForCount(8);
  EXPECT_THAT(reports.Take(),
              ElementsAre("task task_1 running ", "slots " + slot + " 1",
                          "task task_1 streaming Hel [正在生成回复]", "slots " + slot + " 1",
                          "task task_1 streaming Hel [读取文件]",
                          "task task_1 streaming Hello [正在生成回复]",
                          "task task_1 completed Hello", "slots " + slot + " 1"));
}

TEST_F(ManagerTest, FailuresAndCrashesEndTheTaskAsFailed) {
  korvalune::test::LogCapture log;
  Manager m(clock_);
  auto agent = std::make_shared<PlainAgent>("mavlin");
  m.Register("mavlin", agent);
  m.SetDefault("mavlin");
  reports.Attach(m);
  // Released before anything is sent, so none of the turns below is held and each script plays out
  // at once.
  agent->Release();

  agent->SetScript(Script().Fail("bridge down"));
  auto first = m.SendTask(base::Context::Background(), "one");
  ASSERT_TRUE(first);
  reports.WaitFor("task task_1 failed bridge down");

  // An exception thrown inside the turn must stop at the worker. The task fails with a fixed
  // prefix, meaning "agent task execution error", followed by the exception text, and the log
  // names task, session and agent.
  agent->SetScript(Script().Throw("boom"));
  Tick();
  auto second = m.SendTask(base::Context::Background(), "two");
  ASSERT_TRUE(second);
  reports.WaitFor("task task_2 failed 智能体任务执行异常: boom");
  EXPECT_TRUE(log.Contains(
      base::Sprintf("智能体任务执行 task=task_2 session=%s agent=mavlin 发生 panic: boom",
                    (*second)->session_id)));
  EXPECT_EQ(m.ListSessions().at(0).last_response, "智能体任务执行异常: boom");

  // The process goes on: the next task runs normally.
  agent->SetScript(Script().Reply("fine"));
  auto third = m.SendTask(base::Context::Background(), "three");
  ASSERT_TRUE(third);
  reports.WaitFor("task task_3 completed fine");
}

TEST_F(ManagerTest, SendIntoRunningSteerableTurnSteersWithoutANewTask) {
  Manager m(clock_);
  auto agent = std::make_shared<SteeringAgent>("codex");
  m.Register("codex", agent);
  m.SetDefault("codex");
  reports.Attach(m);

  auto task = m.SendTask(base::Context::Background(), "first");
  ASSERT_TRUE(task);
  agent->WaitForTurns(1);
  const TaskSession before = m.ListSessions().at(0);
  // Clears the start reports, so the later emptiness check proves that neither steer reported
  // anything.
  reports.Take();
  // Without this step the updated_at comparison below would hold even if steering touched the
  // slot, since the clock would still show the same time.
  Tick();

  auto steered = m.SendTask(base::Context::Background(), "more");
  ASSERT_TRUE(steered);
  // The same task object comes back: the text joined the running turn and no second task was made.
  EXPECT_EQ(*steered, *task);
  // A steer that fails for another reason than "not running" goes straight back to the sender. The
  // manager does not fall back to a new task or slot, as the unchanged slot and the call list
  // show.
  agent->SetSteerError("Codex 没有进行中的任务可以补充");
  auto failed = m.SendTask(base::Context::Background(), "again");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Codex 没有进行中的任务可以补充");

  const TaskSession after = m.ListSessions().at(0);
  EXPECT_EQ(after.turns, before.turns);
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.status, TaskStatus::kRunning);
  EXPECT_EQ(m.ListSessions().size(), 1u);
  EXPECT_TRUE(reports.Take().empty());
  EXPECT_THAT(agent->calls(), ElementsAre("chat:first", "steer:more", "steer:again"));
  agent->Release();
}

// A text that arrives while the slot's turn cannot take it yet is never lost: it runs as the
// slot's next turn, or ends like the turn it waited for when that one failed.
TEST_F(ManagerTest, TextForATurnNotYetStartedRunsNextOrFailsWithIt) {
  // Both outcomes of the first turn run with a manager of their own, since the queued text's fate
  // depends on how that turn ends.
  for (bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "first fails" : "first completes");
    reports.Take();  // the previous manager is gone: nothing more arrives from it
    Manager m(clock_);
    auto agent = std::make_shared<SteeringAgent>("codex");
    m.Register("codex", agent);
    m.SetDefault("codex");
    reports.Attach(m);
    agent->SetScript(first_fails ? Script().Fail("向 Codex 发送任务失败: x")
                                 : Script().Reply("ok"));
    // Makes the agent answer a steer with "no turn running" although the slot is busy. This is the
    // case in which the manager queues the text.
    agent->SetSteerNotRunning(true);

    auto first = m.SendTask(base::Context::Background(), "first");
    ASSERT_TRUE(first);
    agent->WaitForTurns(1);
    auto queued = m.SendTask(base::Context::Background(), "more");
    ASSERT_TRUE(queued) << queued.error().Message();
    EXPECT_NE(*queued, *first);
    EXPECT_EQ((*queued)->session_id, (*first)->session_id);
    // Still pending because the first turn is held until Release; the queued task shares the slot
    // but is a separate task.
    EXPECT_EQ((*queued)->Snapshot().first, TaskStatus::kPending);
    reports.WaitFor("task task_2 pending ");

    agent->Release();
    if (first_fails) {
      reports.WaitFor("task task_2 failed 向 Codex 发送任务失败: x");
      // No "chat:more": the queued task took over the first one's error without the agent being
      // asked to run it.
      EXPECT_THAT(agent->calls(), ElementsAre("chat:first", "steer:more"));
    } else {
      reports.WaitFor("task task_2 completed ok");
      // The text reaches the agent twice, first as the refused steer and then as a turn of its
      // own, which also raises the slot's turns to 2.
      EXPECT_THAT(agent->calls(), ElementsAre("chat:first", "steer:more", "chat:more"));
      EXPECT_EQ(m.ListSessions().at(0).turns, 2);
    }
    EXPECT_EQ(m.ListSessions().size(), 1u);
  }
}

TEST_F(ManagerTest, BusySlotOfAPlainAgentSendsToTheNewestIdleSlotOrANewOne) {
  Manager m(clock_);
  auto agent = std::make_shared<PlainAgent>("mavlin");
  m.Register("mavlin", agent);
  m.SetDefault("mavlin");

  auto t1 = m.SendTask(base::Context::Background(), "one");
  ASSERT_TRUE(t1);
  // The first turn must be running before the second send, so that its slot is busy. A plain agent
  // takes no text into a running turn, and with no idle slot left the manager opens another.
  agent->WaitForTurns(1);
  Tick();
  auto t2 = m.SendTask(base::Context::Background(), "two");
  ASSERT_TRUE(t2);
  EXPECT_NE((*t2)->session_id, (*t1)->session_id);
  EXPECT_EQ(m.GetActiveSessionID(), (*t2)->session_id);
  EXPECT_EQ(m.ListSessions().size(), 2u);
  // The time part is that of the second send, after the tick, and the running number has gone on
  // to 2.
  EXPECT_EQ((*t2)->session_id, base::Sprintf("slot_%d_2", NowMillis()));
  agent->Release();
}

TEST_F(ManagerTest, SendFromAnotherAgentsSlotGoesToTheDefaultAgentsNewestSlot) {
  Manager m(clock_);
  auto mavlin = std::make_shared<PlainAgent>("mavlin");
  auto codex = std::make_shared<PlainAgent>("codex");
  mavlin->Release();
  m.Register("mavlin", mavlin);
  m.Register("codex", codex);
  m.SetDefault("mavlin");
  // Three slots in time order: two of mavlin, then one of codex. StartNewSession activates the new
  // slot but leaves the default alone, so the active slot and the default agent now disagree.
  auto older = m.StartNewSession("mavlin");
  Tick();
  auto newer = m.StartNewSession("mavlin");
  Tick();
  auto other = m.StartNewSession("codex");
  ASSERT_TRUE(older && newer && other);
  EXPECT_EQ(m.GetDefault(), "mavlin");
  EXPECT_EQ(m.GetActiveSessionID(), other->id);
  Tick();

  auto task = m.SendTask(base::Context::Background(), "打开日历");
  ASSERT_TRUE(task);
  // The default agent decides where the text goes, not the active slot. Among that agent's idle
  // slots the newer one wins, and it becomes active.
  EXPECT_EQ((*task)->session_id, newer->id);
  EXPECT_EQ(m.GetActiveSessionID(), newer->id);
  EXPECT_EQ(m.GetDefault(), "mavlin");
  // The new slot's "任务 2" gives way to the title of the first text sent into it.
  EXPECT_EQ(newer->title, "任务 2");
  EXPECT_EQ((*task)->session_title, "打开日历");
}

TEST_F(ManagerTest, FactoryBuildsOneInstancePerSlotAndANullOneFailsTheSend) {
  Manager m(clock_);
  auto shared = std::make_shared<PlainAgent>("mavlin");
  m.Register("mavlin", shared);
  m.SetDefault("mavlin");
  std::vector<std::string> built;
  std::shared_ptr<PlainAgent> next;
  // Captures next by reference, so the test decides before each send what the factory returns; it
  // starts out null. built records which slots the factory was asked for.
  m.RegisterFactory("mavlin", [&](const std::string& slot) -> std::shared_ptr<Agent> {
    built.push_back(slot);
    return next;
  });
  reports.Attach(m);
  reports.Take();

  auto r = m.SendTask(base::Context::Background(), "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "智能体 mavlin 创建失败");
  // Registering and choosing the default did not call the factory; the send did, once, for the
  // slot it had just made.
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(m.GetActiveSessionID(), built[0]);  // the new slot stays, and active
  EXPECT_EQ(m.ListSessions().size(), 1u);
  EXPECT_EQ(m.ListSessions()[0].turns, 0);
  EXPECT_EQ(m.SessionRunner(built[0]), nullptr);
  // Although the slot remains, the failed send reports neither a task nor a slot change.
  EXPECT_TRUE(reports.Take().empty());

  next = std::make_shared<PlainAgent>("mavlin");
  next->Release();
  auto ok = m.SendTask(base::Context::Background(), "hi");
  ASSERT_TRUE(ok);
  // The retry reuses the slot left by the failed send and asks the factory again for it.
  EXPECT_EQ((*ok)->session_id, built[0]);
  EXPECT_EQ(m.SessionRunner(built[0]), next);
  reports.WaitFor("task task_1 completed done");
  Tick();
  next = nullptr;  // the slot keeps its instance; the factory is not asked again
  auto again = m.SendTask(base::Context::Background(), "more");
  ASSERT_TRUE(again);
  reports.WaitFor("task task_2 completed done");
  // One call for the failed send and one for the retry. The third send adds none; had it asked,
  // the null next would have made it fail.
  EXPECT_EQ(built.size(), 2u);
}

TEST_F(ManagerTest, ListAndStoreHoldTheEightNewestSlotsAndRestartCountsOnFromThem) {
  auto store = std::make_shared<SessionStore>(StorePath());
  std::vector<std::string> ids;
  {
    Manager m(clock_);
    m.Register("mavlin", std::make_shared<PlainAgent>("mavlin"));
    m.SetDefault("mavlin");
    m.SetSessionStore(store);
    // Nine slots against a limit of eight: the oldest, ids[0], drops out, so the list runs from
    // ids[8] down to ids[1]. The empty agent id stands for the default agent.
    for (int i = 0; i < 9; ++i) {
      Tick();
      auto s = m.StartNewSession("");
      ASSERT_TRUE(s);
      ids.push_back(s->id);
    }
    const auto listed = m.ListSessions();
    ASSERT_EQ(listed.size(), 8u);
    EXPECT_EQ(listed.front().id, ids[8]);
    EXPECT_EQ(listed.back().id, ids[1]);
    // Read while the manager is still alive, so the slots must have been saved as they changed and
    // not just at destruction.
    const auto [stored, active] = store->LoadTaskSlots();
    EXPECT_EQ(stored.size(), 8u);
    EXPECT_EQ(active, ids[8]);
  }
  Manager restarted(clock_);
  restarted.Register("mavlin", std::make_shared<PlainAgent>("mavlin"));
  reports.Attach(restarted);
  reports.Take();
  restarted.SetSessionStore(std::make_shared<SessionStore>(StorePath()));
  // Attaching the store loads the slots and reports them once, as one list with the active slot.
  EXPECT_THAT(reports.Take(), ElementsAre("slots " + ids[8] + " 8"));
  EXPECT_EQ(restarted.ListSessions().size(), 8u);
  EXPECT_EQ(restarted.GetActiveSessionID(), ids[8]);
  EXPECT_EQ(restarted.GetDefault(), "mavlin");  // follows the restored active slot
  // Moves the clock past the earlier slots, so the new id differs from theirs in its time part
  // even if the running number repeats.
  Tick();
  auto next = restarted.StartNewSession("mavlin");
  ASSERT_TRUE(next);
  // Counting goes on from the eight restored slots, 8 + 1 = 9, for the id and the title alike.
  EXPECT_TRUE(next->id.ends_with("_9")) << next->id;
  EXPECT_EQ(next->title, "任务 9");
}

TEST_F(ManagerTest, ArchivingTheRunningActiveSlotCancelsAtOnceAndPicksTheNewestRemaining) {
  auto store = std::make_shared<SessionStore>(StorePath());
  Manager m(clock_);
  auto shared = std::make_shared<PlainAgent>("mavlin");
  auto codex = std::make_shared<PlainAgent>("codex");
  m.Register("mavlin", shared);
  m.Register("codex", codex);
  std::shared_ptr<PlainAgent> instance;
  // Gives a mavlin slot an instance of its own and keeps a handle to it. Codex has no factory, so
  // its slot is served by the registered object.
  m.RegisterFactory("mavlin", [&](const std::string&) {
    instance = std::make_shared<PlainAgent>("mavlin");
    // The turn ignores cancellation and still answers: its reply must not reach the slot.
    instance->SetScript(Script().Reply("late reply").IgnoreCancel());
    return instance;
  });
  m.SetDefault("mavlin");
  m.SetSessionStore(store);
  auto codex_slot = m.StartNewSession("codex");
  ASSERT_TRUE(codex_slot);
  Tick();
  reports.Attach(m);

  // The active slot is codex's and the default is mavlin, which has no slot yet, so this send
  // opens a new one.
  auto task = m.SendTask(base::Context::Background(), "long job");
  ASSERT_TRUE(task);
  const std::string slot = (*task)->session_id;
  // Saves an entry under "agent:slot", which archiving must remove along with the slot.
  store->Save("mavlin:" + slot, {"thread", 1});
  instance->WaitForTurns(1);
  reports.Take();
  Tick();

  // Returns while the turn is still held, since Release comes later. The task must be cancelled
  // with an empty response right away, without waiting for an agent that ignores the cancel.
  ASSERT_TRUE(m.ArchiveSession(slot));
  EXPECT_EQ((*task)->Snapshot(), std::make_pair(TaskStatus::kCancelled, std::string()));
  EXPECT_EQ(m.GetActiveSessionID(), codex_slot->id);
  // Activating the remaining slot also moves the default to that slot's agent.
  EXPECT_EQ(m.GetDefault(), "codex");
  EXPECT_EQ(m.SessionRunner(slot), nullptr);
  EXPECT_FALSE(store->Get("mavlin:" + slot).has_value());
  EXPECT_THAT(instance->calls(), ElementsAre("chat:long job", "cancel", "close"));
  // Only the slot's own instance is closed; the registered object never served this slot and has
  // to stay usable.
  EXPECT_EQ(shared->closes(), 0);
  auto [stored, active] = store->LoadTaskSlots();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, codex_slot->id);
  EXPECT_EQ(active, codex_slot->id);
  EXPECT_EQ(m.ListSessions().size(), 1u);

  // Now the turn ends and delivers "late reply". The task is already cancelled, so neither its
  // status nor a report may pick that text up.
  instance->Release();
  reports.WaitFor("task task_1 cancelled ");
  for (const std::string& line : reports.Take())
    EXPECT_EQ(line.find("late reply"), std::string::npos);
  EXPECT_EQ((*task)->Snapshot().first, TaskStatus::kCancelled);
  EXPECT_FALSE(m.ArchiveSession("slot_unknown"));
  EXPECT_FALSE(m.SetActiveSession(slot));
}

TEST_F(ManagerTest, UpdatesOfAnArchivedSlotsTaskAreRefused) {
  Manager m(clock_);
  auto agent = std::make_shared<StreamingAgent>("mavlin");
  // The turn goes on after the archive and still streams text.
  agent->SetScript(Script().Reply("late").IgnoreCancel().LateUpdates({{"late", "正在生成回复"}}));
  m.Register("mavlin", agent);
  m.SetDefault("mavlin");
  reports.Attach(m);
  auto task = m.SendTask(base::Context::Background(), "job");
  ASSERT_TRUE(task);
  agent->WaitForTurns(1);
  ASSERT_TRUE(m.ArchiveSession((*task)->session_id));
  // The lines still to come are those sent when the turn ends, not those of the archive call
  // itself.
  reports.Take();

  agent->Release();
  reports.WaitForCount(2);
  // The late update leaves no line here. With no slot remaining, the active id is empty and prints
  // as "-".
  EXPECT_THAT(reports.Take(), ElementsAre("task task_1 cancelled ", "slots - 0"));
  // The update is turned down at the agent's call, so the agent itself can tell that its turn is
  // no longer wanted.
  EXPECT_THAT(agent->calls(), ElementsAre("chat:job", "cancel", "close", "update:late refused"));
}

TEST_F(ManagerTest, RestoreDropsArchivedSlotsCancelsBusyOnesAndFillsMissingTimes) {
  {
    std::ofstream f(StorePath());
    // Five entries with one trait each to handle: slot_a twice, the second time with an unknown
    // status and a later time; slot_b busy and without times; slot_c archived yet named as active;
    // and one with an empty id. Two slots should remain.
    f << R"({"task_slots":[)"
      << R"({"id":"slot_a","agent":"mavlin","title":"","status":"running","turns":2,)"
      << R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:05Z"},)"
      << R"({"id":"slot_b","agent":"codex","title":"b","status":"streaming"},)"
      << R"({"id":"slot_c","agent":"mavlin","title":"c","status":"completed","archived":true,)"
      << R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:09Z"},)"
      << R"({"id":"","agent":"mavlin","title":"no id"},)"
      << R"({"id":"slot_a","agent":"mavlin","title":"again","status":"bogus",)"
      << R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:07Z"}],)"
      << R"("active_task_slot":"slot_c"})";
  }
  Manager m(clock_);
  m.Register("mavlin", std::make_shared<PlainAgent>("mavlin"));
  m.SetDefault("codex");
  // Made before the store is attached, to show that loading replaces the slots in memory and does
  // not merge with them.
  auto pre = m.StartNewSession("mavlin");  // forgotten by the restore
  ASSERT_TRUE(pre);
  m.SetSessionStore(std::make_shared<SessionStore>(StorePath()));

  const auto listed = m.ListSessions();
  ASSERT_EQ(listed.size(), 2u);
  // slot_b has no times: both become the start time, which is the newest.
  EXPECT_EQ(listed[0].id, "slot_b");
  // It was stored as streaming, but no turn is running for it after a restart, so it cannot stay
  // busy.
  EXPECT_EQ(listed[0].status, TaskStatus::kCancelled);
  EXPECT_EQ(listed[0].created_at, clock_.WallNow());
  EXPECT_EQ(listed[0].updated_at, clock_.WallNow());
  EXPECT_EQ(listed[1].id, "slot_a");
  // Of the two slot_a entries the second one counts, and its unknown status "bogus" becomes
  // pending.
  EXPECT_EQ(listed[1].title, "again");
  EXPECT_EQ(listed[1].status, TaskStatus::kPending);
  // The stored active slot was archived, so the newest remaining one takes its place.
  EXPECT_EQ(m.GetActiveSessionID(), "slot_b");
  EXPECT_EQ(m.GetDefault(), "codex");  // codex is not registered: the default stays

  // Restoring also writes the cleaned state back. The space after the colon in the text searched
  // for below is not in the file written above, so a match proves a rewrite.
  const std::string file = *base::ReadFile(StorePath());
  EXPECT_EQ(file.find("slot_c"), std::string::npos);
  EXPECT_NE(file.find("\"active_task_slot\": \"slot_b\""), std::string::npos);
}

TEST_F(ManagerTest, ActivationAndNewSlotsFollowTheirRules) {
  Manager m(clock_);
  m.Register("mavlin", std::make_shared<PlainAgent>("mavlin"));
  m.Register("codex", std::make_shared<PlainAgent>("codex"));
  reports.Attach(m);
  EXPECT_THAT(reports.Take(), ElementsAre("slots - 0"));

  struct Failure {
    std::string id;
    std::string want;
  };
  // An empty id means the default agent, and none is set yet; the other id is not registered. Both
  // calls must give the same error for the same cause, and neither may report anything.
  for (const Failure& f :
       {Failure{"", "未设置默认智能体"}, Failure{"gemini", "智能体 gemini 未注册"}}) {
    auto a = m.SetDefaultAndActivateSession(f.id);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), f.want);
    auto s = m.StartNewSession(f.id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), f.want);
  }
  EXPECT_TRUE(reports.Take().empty());

  auto first = m.SetDefaultAndActivateSession("codex");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->session.title, "任务 1");
  EXPECT_EQ(m.GetDefault(), "codex");
  Tick();
  // The agent already has a slot, so it is activated again and not duplicated. The slot list is
  // still reported, which is why the same line is expected twice below.
  auto again = m.SetDefaultAndActivateSession("codex");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->session.id, first->session.id);

  // A new slot of another agent becomes active, but the default stays.
  auto other = m.StartNewSession("mavlin");
  ASSERT_TRUE(other);
  EXPECT_EQ(m.GetActiveSessionID(), other->id);
  EXPECT_EQ(m.GetDefault(), "codex");
  // Activating a slot makes its agent the default.
  EXPECT_TRUE(m.SetActiveSession(other->id));
  EXPECT_EQ(m.GetDefault(), "mavlin");
  EXPECT_FALSE(m.SetActiveSession("slot_missing"));
  // Four successful calls give four lines: two activations of codex, the new mavlin slot and its
  // activation. The attempt with an unknown id adds none.
  EXPECT_THAT(reports.Take(),
              ElementsAre("slots " + first->session.id + " 1", "slots " + first->session.id + " 1",
                          "slots " + other->id + " 2", "slots " + other->id + " 2"));
}

TEST_F(ManagerTest, CloseAllCancelsRunningTasksAndClosesEveryInstance) {
  korvalune::test::LogCapture log;
  Manager m(clock_);
  auto agent = std::make_shared<PlainAgent>("mavlin");
  // A failing close must not stop the shutdown; the error ends up in the log.
  agent->SetCloseError("busy");
  m.Register("mavlin", agent);
  m.SetDefault("mavlin");
  reports.Attach(m);
  auto task = m.SendTask(base::Context::Background(), "hi");
  ASSERT_TRUE(task);
  // Makes sure the turn has begun, so that CloseAll meets a running task and "chat:hi" is certain
  // to be in the call list.
  agent->WaitForTurns(1);

  m.CloseAll();
  // No interrupt at quit: the running turn's context ends, and the instance, which served the
  // slot as well, is closed once.
  EXPECT_THAT(agent->calls(), ElementsAre("chat:hi", "close"));
  EXPECT_TRUE(log.Contains("关闭智能体 mavlin 失败: busy"));
  reports.WaitFor("task task_1 cancelled ");
}

TEST_F(ManagerTest, WarmupRunsOnAWorkerAndLogsItsOutcome) {
  korvalune::test::LogCapture log;
  auto agent = std::make_shared<PlainAgent>("mavlin");
  {
    Manager m(clock_);
    m.Register("mavlin", agent);
    m.WarmupAgent("mavlin");
    // An unregistered agent must be tolerated: nothing is returned to check, and the single warmup
    // counted below belongs to mavlin.
    m.WarmupAgent("absent");
  }  // the manager waits for its workers
  EXPECT_EQ(agent->warmups(), 1);
  EXPECT_TRUE(log.Contains("智能体 mavlin 预热完成"));
}

TEST_F(ManagerTest, CallbacksMayCallBackIntoTheManagerFromConcurrentWorkers) {
  Manager m(clock_);
  auto agent = std::make_shared<StreamingAgent>("mavlin");
  agent->SetScript(Script().Reply("r").Updates({{"a", ""}, {"ab", ""}}));
  agent->Release();
  m.Register("mavlin", agent);
  m.SetDefault("mavlin");
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  // Each callback asks the manager for its state. This would deadlock if the manager held a lock
  // those getters need while calling out.
  m.OnTaskUpdate([&](const std::shared_ptr<Task>& t) {
    (void)m.ListSessions();
    (void)m.GetCurrentTask();
    (void)m.GetActiveSessionID();
    if (t->Snapshot().first == TaskStatus::kCompleted) {
      std::lock_guard lock(mu);
      ++ended;
      cv.notify_all();
    }
  });
  m.OnSessionsUpdate([&](const std::string& active, const std::vector<TaskSession>&) {
    if (!active.empty()) (void)m.SessionRunner(active);
    (void)m.ListSessions();
  });
  constexpr int kTasks = 6;
  std::vector<std::thread> senders;
  for (int i = 0; i < kTasks; ++i) {
    // i is captured by value because the loop changes it while the threads are running.
    senders.emplace_back([&, i] {
      auto r = m.SendTask(base::Context::Background(), base::Sprintf("task %d", i));
      EXPECT_TRUE(r) << r.error().Message();
    });
  }
  // Joining ends the sends, not the turns, which finish on the manager's workers. The wait below
  // covers those, until 6 tasks have completed.
  for (auto& t : senders) t.join();
  std::unique_lock lock(mu);
  EXPECT_TRUE(test::WaitFor(
      cv, lock, [&] { return ended == kTasks; }, "every task to end"));
}

TEST_F(ManagerTest, DestroyingTheManagerCancelsTurnsStillRunning) {
  // Agent and task live outside the block, so the task's status can be read after the manager is
  // gone.
  auto agent = std::make_shared<PlainAgent>("mavlin");
  std::shared_ptr<Task> task;
  {
    Manager m(clock_);
    m.Register("mavlin", agent);
    m.SetDefault("mavlin");
    task = *m.SendTask(base::Context::Background(), "hi");
    // The agent is never released, so the turn can end here by cancellation alone; a destructor
    // that merely waited for its worker would hang.
    agent->WaitForTurns(1);
  }
  EXPECT_EQ(task->Snapshot().first, TaskStatus::kCancelled);
}

}  // namespace
}  // namespace korvalune::agent
