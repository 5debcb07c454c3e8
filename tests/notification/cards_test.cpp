/*
 * Drives the public card calls against a CardHost whose loop runs on its own thread, while the
 * test plays the user by pressing buttons or dismissing cards. ShowCardWithActions blocks until
 * its card is done and returns the pressed action's id, or an empty string, so tests that show a
 * card run it on another thread and poll the current scene. The installed host and the UI switch
 * are shared beyond one test, so the fixture sets them before each test and resets them
 * afterwards.
 */
#include "notification/cards.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "notification/card_host.h"
#include "platform/system_pasteboard.h"
#include "support/fake_text_metrics.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace korvalune::notification {
namespace {

using namespace std::chrono_literals;

// A card host on a running loop, installed for the test.
class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CardHostOptions o;
    o.metrics = &metrics_;
    host_ = std::make_unique<CardHost>(loop_, o);
    // The thread uses loop_ through this, so TearDown has to join it before the members are
    // destroyed.
    thread_ = std::thread([this] { loop_.Run(); });
    InstallCardHost(host_.get());
    SetUIEnabled(true);
  }
  // The order matters. Cards are dismissed and waited for while the loop still runs; then the host
  // is uninstalled, so that no new call reaches it, and only then is the loop stopped and joined.
  // A std::thread destroyed while still joinable would end the process.
  void TearDown() override {
    DismissActiveCard();
    WaitForAsyncCards();
    InstallCardHost(nullptr);
    loop_.Stop();
    thread_.join();
    // A test may have closed the gate, so it is opened again here.
    SetUIEnabled(true);
  }

  // The shown card's scene once one with this title is up.
  CardScene WaitShown(std::string_view title) {
    CardScene shown;
    test::WaitUntil(
        [&] {
          // t points into this optional, so it is held in a local while the title is compared. The
          // title is the displayed one, which for status cards differs from the option's.
          auto scene = host_->CurrentScene();
          const Node* t = scene ? scene->content.Find("title") : nullptr;
          if (!t || t->text != title) return false;
          shown = *scene;
          return true;
        },
        "card " + std::string(title));
    return shown;
  }

  // Keep the returned future: one from std::async waits in its destructor, so dropping it would
  // block until the card is gone. opt is captured by value because the other thread may outlive
  // the argument.
  std::future<std::string> ShowAsync(CardOption opt) {
    return std::async(std::launch::async, [opt] { return ShowCardWithActions(opt); });
  }

  // metrics_ and loop_ come before host_, which refers to both; members are destroyed in reverse
  // order, so the host goes first.
  test::FakeTextMetrics metrics_;
  platform::MainLoop loop_;
  std::unique_ptr<CardHost> host_;
  std::thread thread_;
};

TEST_F(CardsTest, ClosedGateShowsNothingAndRefusesUpdates) {
  test::LogCapture log;
  SetUIEnabled(false);
  EXPECT_EQ(ShowCardWithActions({.title = "hidden"}), "");
  EXPECT_TRUE(log.Contains("通知卡片跳过: UI 已关闭 title=\"hidden\""));
  ShowCardAsync({.title = "async"});
  EXPECT_FALSE(ShowStreamingCardReplacingActive("t", "codex", "x", "o"));
  EXPECT_FALSE(UpdateActiveCardForOwner("", "x"));
  EXPECT_FALSE(UpdateActiveCardFinalForOwner("", "x"));
  EXPECT_FALSE(UpdateActiveCardLevel("", 0.5));
  EXPECT_FALSE(SupportsLiveCardUpdates());
  // Without this wait the check below could pass merely because the asynchronous card had not had
  // its turn yet.
  WaitForAsyncCards();
  EXPECT_FALSE(host_->CurrentScene());
}

TEST_F(CardsTest, RejectedAndFailedShowingsLogAndReturnEmpty) {
  test::LogCapture log;
  EXPECT_EQ(ShowCardWithActions({.title = "t", .layout = "Reply"}), "");
  EXPECT_TRUE(log.Contains("通知卡片拒绝渲染: 未知显式布局 \"Reply\" title=\"t\""));

  InstallCardHost(nullptr);
  EXPECT_EQ(ShowCardWithActions({.title = "nohost"}), "");
  EXPECT_TRUE(log.Contains("macOS 产品卡片创建失败: title=\"nohost\" reason=nil_result"));

  platform::MainLoop idle;  // never runs
  CardHostOptions o;
  o.metrics = &metrics_;
  // The idle loop never takes the work over, so the showing can end only by this timeout; a short
  // one keeps the test quick.
  o.handoff_timeout = 20ms;
  CardHost stalled(idle, o);
  InstallCardHost(&stalled);
  EXPECT_EQ(ShowCardWithActions({.title = "busy"}), "");
  EXPECT_TRUE(
      log.Contains("macOS 产品卡片创建失败: title=\"busy\" reason=__korvalune_unavailable__"));
  // Done before stalled leaves scope, so the installed pointer never refers to a destroyed host.
  InstallCardHost(host_.get());
}

// A card with nothing to show is not shown: blank texts, no shown button, not a status card.
TEST_F(CardsTest, BlankCardsAreNotShown) {
  struct Case {
    const char* name;
    CardOption opt;
    bool shown;
  } cases[] = {
      {"blank panel", {.title = " ", .body = "\n", .actions = {{"x", "hidden", true}}}, false},
      {"blank toast", {.body = "  ", .duration_sec = 3, .layout = "toast"}, false},
      {"blank expanded-style panel", {.layout = "panel_auto"}, false},
      {"a button alone", {.actions = {{"好", "ok"}}}, true},
      {"a status card", {.layout = "status_fixed"}, true},
      {"a reply names its agent", {.agent_name = "codex"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    auto result = ShowAsync(c.opt);
    if (c.shown) {
      // The card must be up before it is dismissed, since the showing runs on another thread.
      ASSERT_TRUE(test::WaitUntil([&] { return host_->CurrentScene().has_value(); }));
      DismissActiveCard();
      EXPECT_EQ(result.get(), "");
      // A dismissed card and one that was never shown both return "", so the log line is what
      // tells them apart.
      EXPECT_FALSE(log.Contains("空卡片未显示"));
      // Waits for the card to vanish, or the next row could mistake this scene for its own.
      ASSERT_TRUE(test::WaitUntil([&] { return !host_->CurrentScene(); }));
    } else {
      EXPECT_EQ(result.get(), "");
      EXPECT_TRUE(log.Contains("空卡片未显示"));
      EXPECT_FALSE(host_->CurrentScene());
    }
  }
}

TEST_F(CardsTest, ExpandShowsTheWholeTextExpanded) {
  auto result = ShowAsync({.title = "answer",
                           .body = "short",
                           .full_body = "the **whole** answer",
                           .actions = {{"展开", "expand"}},
                           .agent_name = "codex"});
  WaitShown("answer");
  host_->PressButton("expand");
  CardScene expanded;
  // The compact and the expanded card have the same title, so waiting for the title alone could
  // return the old scene; the flag decides.
  test::WaitUntil([&] { return (expanded = WaitShown("answer")).expanded; }, "the card to expand");
  ASSERT_TRUE(expanded.expanded);
  EXPECT_EQ(expanded.content.Find("body")->text, "the **whole** answer");
  EXPECT_EQ(host_->CurrentCopyText(), "the **whole** answer");
  std::vector<std::string> ids;
  for (const Node& n : expanded.content.Find("body_box")->children) {
    if (n.kind == NodeKind::kButton) ids.push_back(n.action_id);
  }
  // The expanded card brings its own two buttons in place of the option's "expand".
  EXPECT_EQ(ids, (std::vector<std::string>{"copy", "continue"}));
  host_->PressButton("continue");
  EXPECT_EQ(result.get(), "continue");

  // Without a full text "expand" is the result.
  auto plain = ShowAsync({.title = "plain", .actions = {{"展开", "expand"}}});
  WaitShown("plain");
  host_->PressButton("expand");
  EXPECT_EQ(plain.get(), "expand");
}

TEST_F(CardsTest, ResultCardCopiesTheWholeTextWheneverItIsCut) {
  struct Case {
    std::size_t bytes;
    bool expand;
  };
  // 120 bytes are shown whole. 180 are cut to 150 and dots, but the card still offers only
  // copying. 300 are cut and can be expanded.
  for (Case c : {Case{120, false}, Case{180, false}, Case{300, true}}) {
    SCOPED_TRACE(c.bytes);
    const std::string text(c.bytes, 'a');
    // Capturing text by reference works because text is declared before result and so outlives the
    // thread.
    auto result = std::async(std::launch::async, [&] { return ShowResult(text, "codex"); });
    CardScene scene = WaitShown("AI 回复");
    EXPECT_EQ(host_->CurrentCopyText(), text);
    const std::string shown = scene.content.Find("body")->text;
    EXPECT_EQ(shown, c.bytes > 150 ? std::string(150, 'a') + "..." : text);
    EXPECT_EQ(scene.content.Find("button")->action_id, c.expand ? "expand" : "copy");
    DismissActiveCard();
    EXPECT_EQ(result.get(), "");
  }
}

TEST_F(CardsTest, StreamingUpdatesReachOnlyTheirOwnCard) {
  platform::Pasteboard board;
  // Copies made by the card land in this local board, where the test can read them. board is
  // declared first so that it outlives the replacement.
  auto scoped =
      platform::GeneralPasteboard.Replace([&]() -> platform::Pasteboard& { return board; });
  ASSERT_TRUE(ShowStreamingCardReplacingActive("streaming", "codex", "", "task:1"));
  // Sent before the card is built: kept and applied once it is.
  EXPECT_TRUE(UpdateActiveCardForOwner(" task:1 ", "  hello \t\n"));
  EXPECT_FALSE(UpdateActiveCardFinalForOwner("task:2", "not mine"));
  CardScene scene;
  test::WaitUntil(
      [&] {
        scene = WaitShown("streaming");
        const Node* body = scene.content.Find("body");
        // Trailing white space is dropped and the leading spaces stay, followed by the cursor mark
        // of a running stream.
        return body && body->text == "  hello ▍";
      },
      "the streamed text");
  EXPECT_EQ(scene.content.Find("body")->text, "  hello ▍");
  // A blank update from the right owner still counts as accepted.
  EXPECT_TRUE(UpdateActiveCardForOwner("task:1", "   "));
  EXPECT_TRUE(UpdateActiveCardFinalForOwner("task:1", "hello world"));
  host_->PressButton("copy");
  // The copied text is the final one, without the cursor mark.
  test::WaitUntil([&] { return board.GetString() == "hello world"; }, "the copied text");
  EXPECT_EQ(board.GetString(), "hello world");

  // Another owner's card replaces it: the stream's final text is refused, not lost.
  auto other = ShowAsync({.title = "question", .actions = {{"OK", "ok"}}, .owner = "task:2"});
  WaitShown("question");
  EXPECT_FALSE(UpdateActiveCardFinalForOwner("task:1", "final answer"));
  EXPECT_EQ(host_->CurrentCopyText(), "");
  host_->PressButton("ok");
  EXPECT_EQ(other.get(), "ok");
}

TEST_F(CardsTest, LevelMeterFollowsTheNewestCard) {
  ShowCardAsync(
      {.title = "录音中", .card_type = kCardListening, .owner = " rec ", .level_meter = true});
  WaitShown("正在录音中...");
  EXPECT_TRUE(UpdateActiveCardLevel("rec", 1.7));
  // Values outside 0 to 1, even NaN, are accepted; the result tells whether the card took the
  // update, not whether the level was in range.
  EXPECT_TRUE(UpdateActiveCardLevel("rec", std::nan("")));
  EXPECT_FALSE(UpdateActiveCardLevel("other", 0.5));
  std::optional<CardScene> scene = host_->CurrentScene();
  ASSERT_TRUE(scene);
  EXPECT_NE(scene->content.Find("level_wave"), nullptr);

  // A newer card without a meter switches it off.
  ShowCardAsync({.title = "next", .owner = "rec"});
  WaitShown("next");
  // The owner still matches, so the refusal comes from the missing meter.
  EXPECT_FALSE(UpdateActiveCardLevel("rec", 0.5));
}

TEST(CardGateTest, TestExecutablesNeedAVariable) {
  // The name must end in ".test", in upper or lower case and with or without ".exe"; "test" at the
  // start does not count.
  EXPECT_TRUE(IsTestExecutableName("korvalune.test"));
  EXPECT_TRUE(IsTestExecutableName("Cards.TEST.exe"));
  EXPECT_FALSE(IsTestExecutableName("korvalune"));
  EXPECT_FALSE(IsTestExecutableName("test_notification"));
  // Arguments are the switch and whether this is a test executable. Outside one, the switch alone
  // decides.
  EXPECT_TRUE(GateReads(true, false));
  EXPECT_FALSE(GateReads(false, false));
  ::unsetenv("KORVALUNE_ALLOW_TEST_UI");
  ::setenv("KORVALUNE_POPUP_SMOKE", "true", 1);
  // The variable has to be exactly "1"; "true" is not enough. The other variable is unset first,
  // so that a value from the surroundings cannot open the gate.
  EXPECT_FALSE(GateReads(true, true));
  ::setenv("KORVALUNE_POPUP_SMOKE", "1", 1);
  EXPECT_TRUE(GateReads(true, true));
  // The variable only lifts the ban for test executables; it does not open a gate that is switched
  // off.
  EXPECT_FALSE(GateReads(false, true));
  ::unsetenv("KORVALUNE_POPUP_SMOKE");
}

}  // namespace
}  // namespace korvalune::notification
