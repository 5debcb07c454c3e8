/*
 * Checks the cards that tell the user how a task is doing, from the short texts on them to the
 * order in which they appear. Most tests hand a task in a chosen state straight to the card code
 * and compare the calls recorded by a fake card service. An active slot gets a thinking card that
 * turns into a live streamed one, while finished results without a live card go through a queue
 * that opens one blocking card at a time. The test has to close such a card before the next can
 * open. Status questions are answered from the slot's state.
 */
#include "core/tasks/task_cards.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/fake_agent_ui.h"
#include "support/log_capture.h"

namespace korvalune::core {
namespace {

using agent::TaskStatus;

// The limit is 18 characters, not bytes: fifteen numerals plus the four of "完成了吗" make 19 and are
// refused, one numeral less is accepted. Text made only of blanks and punctuation is no question.
TEST(TaskStatusQueryTest, RecognisesShortStatusQuestions) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"完成了吗？", true},
      {"  Is it done? ", true},
      {"did it finish!", true},
      {"进度，怎么样。", true},
      {"帮我看看好了吗", true},                           // "好了吗" anywhere in a short text
      {"一二三四五六七八九十一二三四五完成了吗", false},  // 19 characters
      {"一二三四五六七八九十一二三四完成了吗", true},     // 18 characters
      {"帮我写一封邮件", false},
      {"", false},
      {" ？。 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsTaskStatusVoiceQuery(c.text), c.want);
  }
  // Blanks and punctuation, ASCII and full-width alike, are removed and letters lowered, so one
  // spelling of a phrase covers its variants.
  EXPECT_EQ(NormalizeTaskStatusVoiceQuery(" Is it, DONE？\t"), "isitdone");
}

TEST(TaskCardTextsTest, TitlesUseTheCompactSlotTitle) {
  const product::CopySet zh = product::Copy("zh-CN");
  const product::CopySet en = product::Copy("en-US");
  // Nine characters are cut to the first five plus "...". An empty title gives a general wording
  // instead, as the next line shows.
  EXPECT_EQ(TaskReplyTitleWithCopy(zh, "一二三四五六七八九"), "一二三四五... 回复");
  EXPECT_EQ(TaskReplyTitleWithCopy(en, ""), "Task Reply");
  EXPECT_EQ(TaskSlotDisplayNameWithCopy(zh, "codex", " 写周报 "), "Codex · 写周报");
  EXPECT_EQ(TaskFailureCard(en, "s1", "Memo").title, "Memo did not complete");
  EXPECT_EQ(TaskFailureCard(zh, "s1", "").title, "任务 没有完成");
  // A blank slot id gives no owner at all, not a bare "task:" prefix.
  EXPECT_EQ(TaskPopupOwner("  "), "");
  // Blank strings count as missing. With no progress text, a partial reply means the answer is
  // being generated; with neither, the general "正在处理" is shown.
  EXPECT_EQ(TaskProgressText(" ", "partial"), "正在生成回复");
  EXPECT_EQ(TaskProgressText("", " "), "正在处理");
  EXPECT_EQ(TaskProgressText("读文件", ""), "读文件");
}

// The host of the cards: Chinese texts, the log unredacted, a result's slot activated on the
// manager.
class FakeCardsHost final : public TaskCardsHost {
 public:
  explicit FakeCardsHost(agent::Manager& manager) : manager_(manager) {}
  std::string Locale() const override { return "zh-CN"; }
  std::string RedactForLog(std::string_view text) const override { return std::string(text); }
  // The manager's answer is passed on unchanged, so a refusal to activate a slot reaches the
  // cards.
  bool ActivateTaskSlot(const std::string& id) override { return manager_.SetActiveSession(id); }

 private:
  agent::Manager& manager_;
};

// A manager with one agent and two slots ("old" inactive, the newer one active), and the
// task cards on a recording card service.
class TaskCardsTest : public ::testing::Test {
 protected:
  TaskCardsTest() : dir_("korvalune-cards-") {
    manager_.SetSessionStore(std::make_shared<agent::SessionStore>(dir_.path() / "sessions.json"));
    manager_.Register("mavlin", std::make_shared<test::ScriptedAgent>("mavlin"));
    manager_.Register("codex", std::make_shared<test::ScriptedAgent>("codex"));
    manager_.SetDefault("mavlin");
    // Order matters: the slot started second becomes the active one, which leaves this one
    // inactive.
    old_ = manager_.StartNewSession("mavlin")->id;
    active_ = manager_.StartNewSession("mavlin")->id;
    task_cards_ = std::make_unique<TaskCards>(manager_, cards_, host_);
  }
  // Ends the cards while the manager, the card service and the host they were built with still
  // exist.
  ~TaskCardsTest() override { task_cards_.reset(); }

  // Each task made here has the same id, title and prompt, so tests that use several tell them
  // apart by slot or result text.
  std::shared_ptr<agent::Task> MakeTask(const std::string& slot, std::string agent = "mavlin") {
    return std::make_shared<agent::Task>("task_1", "写周报", std::move(agent), slot, "写周报",
                                         TaskStatus::kPending);
  }
  void Report(const std::shared_ptr<agent::Task>& t, TaskStatus status, std::string text = {}) {
    if (status == TaskStatus::kStreaming) {
      // The text is the whole reply so far, not the piece just added: "第一" is followed by "第一段".
      // The second argument, the progress text, stays empty.
      t->SetStreamUpdate(agent::ReplyText(text), "");
    } else {
      t->SetResult(status, std::move(text));
    }
    // Called directly on the test's thread, so the calls for live cards can be compared right
    // after a report.
    task_cards_->OnTaskUpdate(t);
  }

  test::TestDir dir_;
  base::OneShotEvent gate_;  // outlives the manager's task workers
  agent::Manager manager_;
  test::FakeCards cards_;
  // Holds a reference to the manager and so has to be declared after it.
  FakeCardsHost host_{manager_};
  std::string old_, active_;
  std::unique_ptr<TaskCards> task_cards_;
};

TEST_F(TaskCardsTest, ReportsOfTheActiveSlotShowThinkingThenStreamThenFinaliseInPlace) {
  auto t = MakeTask(active_);
  Report(t, TaskStatus::kRunning);
  Report(t, TaskStatus::kStreaming, "第一");
  Report(t, TaskStatus::kStreaming, "第一段");
  Report(t, TaskStatus::kCompleted, "第一段完");
  // The running report gives "async", the two streaming reports together give "stream", "status",
  // "update", "status", and completion gives "final" and then "release". No blocking result card
  // follows, because the live card already shows the final text.
  EXPECT_EQ(cards_.Ops(), (std::vector<std::string>{"async", "stream", "status", "update", "status",
                                                    "final", "release"}));
  const auto calls = cards_.Calls();
  const std::string owner = "task:" + active_;
  EXPECT_EQ(calls[0].card.title, "思考中...");
  EXPECT_EQ(calls[0].card.body, agent::DisplayName("mavlin") + " · 写周报 正在思考");
  EXPECT_EQ(calls[0].card.owner, owner);
  EXPECT_EQ(calls[0].card.duration_sec, 120);
  EXPECT_TRUE(calls[0].card.update_active_window);
  EXPECT_EQ(calls[1].card.title, "写周报 回复");
  EXPECT_EQ(calls[1].owner, owner);
  // No progress text was reported but a partial reply exists, hence this wording.
  EXPECT_EQ(calls[2].text, "正在生成回复");
  EXPECT_EQ(calls[3].text, "第一段");
  EXPECT_EQ(calls[5].text, "第一段完");
}

TEST_F(TaskCardsTest, AnInactiveSlotGetsOnlyItsResultAndFailureCards) {
  auto t = MakeTask(old_);
  Report(t, TaskStatus::kRunning);
  Report(t, TaskStatus::kStreaming, "部分");
  Report(t, TaskStatus::kCancelled);
  // Running, streaming and cancelled reports leave no trace for a slot the user is not looking at.
  EXPECT_TRUE(cards_.Calls().empty());

  Report(t, TaskStatus::kFailed, "boom");
  ASSERT_EQ(cards_.Ops(), std::vector<std::string>{"async"});
  EXPECT_EQ(cards_.Calls()[0].card.card_type, notification::kCardError);
  EXPECT_EQ(cards_.Calls()[0].card.title, "写周报 没有完成");
  // The failure card names the slot's owner as completed.
  EXPECT_EQ(cards_.Calls()[0].card.complete_owner, "task:" + old_);

  Report(t, TaskStatus::kCompleted, "全部完成");
  // The result card is opened from a queue, away from the reporting thread, so the test waits for
  // it before reading the calls.
  ASSERT_TRUE(cards_.WaitOpened(1));
  const test::CardCall result = cards_.Calls().back();
  EXPECT_EQ(result.op, "blocking");
  EXPECT_EQ(result.card.title, "写周报 回复");
  EXPECT_EQ(result.card.body, "全部完成");
  EXPECT_EQ(result.card.card_type, notification::kCardSuccess);
  ASSERT_EQ(result.card.actions.size(), 1u);
  EXPECT_EQ(result.card.actions[0].id, "copy");
  EXPECT_EQ(result.card.actions[0].label, "复制");
  // The result card made its slot the active one.
  EXPECT_EQ(manager_.GetActiveSessionID(), old_);
  // Lets the blocking call return, so the queue is not left waiting on an open card.
  cards_.Close();
}

// Two ways to have no card to finish in place: nothing was ever streamed, or the final update is
// refused by the card service. Both must end in a result card, or the answer would be lost.
TEST_F(TaskCardsTest, CompletionWithoutALiveCardShowsTheResultCard) {
  struct Case {
    std::string name;
    bool streamed;
    bool final_update_works;
  };
  for (const Case& c :
       std::vector<Case>{{"never streamed", false, true}, {"live card gone", true, false}}) {
    SCOPED_TRACE(c.name);
    cards_.SetFinalUpdateWorks(c.final_update_works);
    // The count runs on across the rows, so each row waits for one more than it started with.
    const int opened_before = cards_.Opened();
    auto t = MakeTask(active_);
    Report(t, TaskStatus::kRunning);
    if (c.streamed) Report(t, TaskStatus::kStreaming, "部分");
    Report(t, TaskStatus::kCompleted, "完");
    ASSERT_TRUE(cards_.WaitOpened(opened_before + 1));
    EXPECT_EQ(cards_.Calls().back().card.body, "完");
    cards_.Close();
  }
}

TEST_F(TaskCardsTest, CancelDismissesOnlyAStreamingCardOfTheActiveSlot) {
  auto t = MakeTask(active_);
  Report(t, TaskStatus::kRunning);
  Report(t, TaskStatus::kCancelled);
  // A thinking card that never turned into a streaming one is left alone by a cancel.
  EXPECT_EQ(cards_.Ops(), std::vector<std::string>{"async"});
  auto u = MakeTask(active_);
  Report(u, TaskStatus::kRunning);
  Report(u, TaskStatus::kStreaming, "x");
  Report(u, TaskStatus::kCancelled);
  EXPECT_EQ(cards_.Ops().back(), "dismiss");
  EXPECT_EQ(cards_.Calls().back().owner, "task:" + active_);
}

TEST_F(TaskCardsTest, PreShownThinkingCardSuppressesOnlyTheSameAgentsCard) {
  // Without an agent there is nothing to show, and false says so.
  EXPECT_FALSE(task_cards_->ShowPreTaskThinkingCardCompletingOwner("", ""));
  EXPECT_TRUE(task_cards_->ShowPreTaskThinkingCardCompletingOwner("mavlin", " rec "));
  // The owner is trimmed, so this repeats the call before it. It still reports true but adds no
  // second card, as the single "async" shows.
  EXPECT_TRUE(task_cards_->ShowPreTaskThinkingCardCompletingOwner("mavlin", "rec"));
  ASSERT_EQ(cards_.Ops(), std::vector<std::string>{"async"});
  EXPECT_EQ(cards_.Calls()[0].card.complete_owner, "rec");
  EXPECT_EQ(cards_.Calls()[0].card.body, agent::DisplayName("mavlin") + " 正在思考");

  Report(MakeTask(active_, "mavlin"), TaskStatus::kRunning);
  EXPECT_EQ(cards_.Ops().size(), 1u) << "the pre-shown card stands for the task's";

  // The running report above used up the first marker, so this shows a new card, the second. The
  // codex task then adds the third, since a marker set for "mavlin" does not stand for it.
  EXPECT_TRUE(task_cards_->ShowPreTaskThinkingCardCompletingOwner("mavlin", ""));
  Report(MakeTask(active_, "codex"), TaskStatus::kRunning);
  EXPECT_EQ(cards_.Ops().size(), 3u) << "another agent's task shows its own card";
  EXPECT_FALSE(task_cards_->ConsumePreShownThinkingCard("codex")) << "the marker was cleared";
}

TEST_F(TaskCardsTest, ResultCardsAreShownOneAfterAnother) {
  test::LogCapture logs;
  auto a = MakeTask(old_);
  auto b = MakeTask(active_);
  Report(a, TaskStatus::kCompleted, "A");
  Report(b, TaskStatus::kCompleted, "B");
  ASSERT_TRUE(cards_.WaitOpened(1));
  EXPECT_EQ(cards_.Calls().back().card.body, "A");
  // The second waits for the first to close.
  EXPECT_EQ(cards_.Opened(), 1);
  cards_.Close();
  ASSERT_TRUE(cards_.WaitOpened(2));
  EXPECT_EQ(cards_.Calls().back().card.body, "B");
  cards_.Close();

  // A result whose slot has gone is skipped.
  ASSERT_TRUE(manager_.ArchiveSession(old_));
  Report(MakeTask(old_), TaskStatus::kCompleted, "C");
  Report(MakeTask(active_), TaskStatus::kCompleted, "D");
  ASSERT_TRUE(cards_.WaitOpened(3));
  EXPECT_EQ(cards_.Calls().back().card.body, "D");
  EXPECT_TRUE(logs.Contains("跳过任务结果弹窗，任务已不存在: session=" + old_));
  cards_.Close();
}

TEST_F(TaskCardsTest, StopClosesTheOpenResultCardAndDropsTheQueue) {
  Report(MakeTask(active_), TaskStatus::kCompleted, "A");
  Report(MakeTask(active_), TaskStatus::kCompleted, "B");
  ASSERT_TRUE(cards_.WaitOpened(1));
  // Nothing in the test closes card A, so Stop has to do it itself. B was waiting behind A and is
  // dropped, which keeps the count at 1.
  task_cards_->Stop();
  // A second Stop must do no harm.
  task_cards_->Stop();
  EXPECT_EQ(cards_.Opened(), 1);
  // A report that arrives after Stop opens no card.
  Report(MakeTask(active_), TaskStatus::kCompleted, "late");
  EXPECT_EQ(cards_.Opened(), 1);
}

// Only a finished task gets the blocking result card, with the last response trimmed. A pending
// slot has nothing to tell, so no card is shown and the function returns false.
TEST(TaskStatusQueryCardTest, AnswersByTheSlotStatus) {
  struct Case {
    TaskStatus status;
    std::string op;  // "" for no card
    std::int64_t type;
    std::string title;
    std::string body;
  };
  const std::vector<Case> cases = {
      {TaskStatus::kRunning, "async", notification::kCardNeutral, "任务仍在执行",
       "Codex 正在执行“一二三四五...”，完成后会自动弹出结果。请等当前任务结束后再继续发送。"},
      {TaskStatus::kCompleted, "blocking", notification::kCardSuccess, "一二三四五... 回复",
       "最后的回复"},
      {TaskStatus::kFailed, "async", notification::kCardError, "一二三四五... 没有完成",
       "智能体没有成功完成任务。请确认智能体仍在运行后重试。"},
      {TaskStatus::kCancelled, "async", notification::kCardNeutral, "一二三四五... 已取消",
       "这个任务已取消，请新建任务后重新发送。"},
      {TaskStatus::kPending, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    test::FakeCards cards;
    agent::TaskSession slot;
    slot.id = "s1";
    slot.agent = "codex";
    slot.title = "一二三四五六七八九";
    slot.status = c.status;
    slot.last_response = " 最后的回复 ";
    std::thread closer;
    // A blocking card returns only once it is closed, and here it runs on the test's own thread. A
    // helper waits for it to open and closes it; without that the next call would hang.
    if (c.op == "blocking") closer = std::thread([&] { cards.WaitOpened(1), cards.Close(); });
    EXPECT_EQ(ShowTaskStatusVoiceQueryCard(cards, "zh-CN", slot), !c.op.empty());
    // Joined before the assertions, because an early return with a running thread object would
    // terminate the program.
    if (closer.joinable()) closer.join();
    if (c.op.empty()) {
      EXPECT_TRUE(cards.Calls().empty());
      continue;
    }
    ASSERT_EQ(cards.Ops(), std::vector<std::string>{c.op});
    const notification::CardOption card = cards.Calls()[0].card;
    EXPECT_EQ(card.card_type, c.type);
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.body, c.body);
  }
}

TEST_F(TaskCardsTest, StatusQuestionIsAnsweredOnlyForTheDefaultAgentsActiveSlot) {
  // An ordinary request is no status question and is ignored.
  task_cards_->ShowTaskStatusVoiceQueryHint("帮我写周报");
  task_cards_->ShowTaskStatusVoiceQueryHint("完成了吗");  // a pending slot: no card
  EXPECT_TRUE(cards_.Calls().empty());

  auto* agent = static_cast<test::ScriptedAgent*>(manager_.GetAgent("mavlin").get());
  // The scripted reply waits for the gate, which keeps the task running while the questions are
  // asked.
  agent->Script("done", {}, {}, &gate_);
  ASSERT_TRUE(manager_.SendTask(base::Context::Background(), "写周报"));
  // Drops earlier calls, so that only the answer to the question is compared.
  cards_.Clear();
  task_cards_->ShowTaskStatusVoiceQueryHint("完成了吗？");
  ASSERT_EQ(cards_.Ops(), std::vector<std::string>{"async"});
  EXPECT_EQ(cards_.Calls()[0].card.title, "任务仍在执行");

  // The slot stays active and its task keeps running; only the default agent changes.
  manager_.SetDefault("codex");
  cards_.Clear();
  task_cards_->ShowTaskStatusVoiceQueryHint("完成了吗？");
  EXPECT_TRUE(cards_.Calls().empty()) << "the active slot is not the default agent's";
  // Lets the scripted agent finish, so the task does not stay blocked while the fixture is torn
  // down.
  gate_.Set();
}

}  // namespace
}  // namespace korvalune::core
