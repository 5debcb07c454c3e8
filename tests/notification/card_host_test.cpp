#include "notification/card_host.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/system_pasteboard.h"
#include "support/fake_text_metrics.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::notification {
namespace {

using namespace std::chrono_literals;

// A loop running on its own thread, as the main thread would run it.
class LoopThread {
 public:
  explicit LoopThread(platform::MainLoop& loop) : loop_(loop), thread_([this] { loop_.Run(); }) {}
  ~LoopThread() {
    loop_.Stop();
    thread_.join();
  }

 private:
  platform::MainLoop& loop_;
  std::thread thread_;
};

class CardHostTest : public ::testing::Test {
 protected:
  CardHostOptions Options() {
    CardHostOptions o;
    o.metrics = &metrics_;
    return o;
  }

  static NativeCard Panel(std::string title, std::string actions, std::string owner = "") {
    NativeCard c;
    c.kind = 2;
    c.visual = "default";
    c.title = std::move(title);
    c.body = "body of " + c.title;
    c.accent = "#7D94F8";
    c.actions = std::move(actions);
    c.owner = std::move(owner);
    return c;
  }

  std::future<std::string> ShowAsync(CardHost& host, NativeCard card) {
    return std::async(std::launch::async, [&host, card] { return host.ShowCard(card); });
  }

  // Waits until the shown card has this title.
  static void WaitShown(CardHost& host, std::string_view title) {
    test::WaitUntil(
        [&] {
          auto scene = host.CurrentScene();
          const Node* t = scene ? scene->content.Find("title") : nullptr;
          return t && t->text == title;
        },
        "card " + std::string(title));
  }

  static std::string ButtonText(CardHost& host, std::string_view id) {
    std::optional<CardScene> scene = host.CurrentScene();
    if (!scene) return "<no card>";
    std::function<const Node*(const Node&)> find = [&](const Node& n) -> const Node* {
      if (n.kind == NodeKind::kButton && n.action_id == id) return &n;
      for (const Node& k : n.children) {
        if (const Node* f = find(k)) return f;
      }
      return nullptr;
    };
    const Node* b = find(scene->content);
    return b ? b->text : "<no button>";
  }

  test::TaskEnvironment env_;
  test::FakeTextMetrics metrics_;
  platform::MainLoop loop_{env_.Clock()};
};

TEST_F(CardHostTest, KindOutOfRangeIsRefusedWithoutTheLoop) {
  CardHost host(loop_, Options());  // the loop is not running
  for (int kind : {0, 5}) {
    NativeCard c = Panel("x", "");
    c.kind = kind;
    EXPECT_EQ(host.ShowCard(c), kResultInvalidLayout);
  }
}

TEST_F(CardHostTest, ButtonCloseAndReplacement) {
  CardHost host(loop_, Options());
  LoopThread running(loop_);

  auto first = ShowAsync(host, Panel("first", "ok\tOK\n"));
  WaitShown(host, "first");
  auto second = ShowAsync(host, Panel("second", "ok\tOK\n"));
  EXPECT_EQ(first.get(), "") << "a replaced card returns the empty result";
  WaitShown(host, "second");
  host.PressButton("not-on-this-card");
  host.PressButton("ok");
  EXPECT_EQ(second.get(), "ok");
  EXPECT_FALSE(host.CurrentScene());

  auto third = ShowAsync(host, Panel("third", "expand\tMore\n"));
  WaitShown(host, "third");
  host.PressButton("__close");
  EXPECT_EQ(third.get(), "");

  auto fourth = ShowAsync(host, Panel("fourth", ""));
  WaitShown(host, "fourth");
  host.DismissCard();
  EXPECT_EQ(fourth.get(), "");

  // The window closed by the system; a title that is not UTF-8 shows as empty.
  NativeCard bad = Panel("fifth", "");
  bad.body = "bad \xff";
  auto fifth = ShowAsync(host, bad);
  WaitShown(host, "fifth");
  EXPECT_EQ(host.CurrentScene()->content.Find("body")->text, "");
  host.CloseWindow();
  EXPECT_EQ(fifth.get(), "");
}

TEST_F(CardHostTest, TimeOutOnTheLoopClock) {
  CardHost host(loop_, Options());
  LoopThread running(loop_);
  NativeCard c = Panel("timed", "");
  c.duration_sec = 3;
  auto result = ShowAsync(host, c);
  WaitShown(host, "timed");
  ASSERT_TRUE(env_.FastForwardBy(2999ms));
  EXPECT_TRUE(host.CurrentScene()) << "still shown before its time";
  ASSERT_TRUE(env_.FastForwardBy(1ms));
  EXPECT_EQ(result.get(), "");
}

TEST_F(CardHostTest, CopyStaysOpenAndCopiesTheNewestText) {
  CardHost host(loop_, Options());
  LoopThread running(loop_);
  platform::Pasteboard board;
  auto scoped =
      platform::GeneralPasteboard.Replace([&]() -> platform::Pasteboard& { return board; });

  NativeCard c = Panel("copy", "copy\t复制\ndone\tDone\n", "task:1");
  c.full_body = "the whole text";
  auto result = ShowAsync(host, c);
  WaitShown(host, "copy");
  host.PressButton("copy");
  host.PressButton("copy");
  EXPECT_EQ(ButtonText(host, "copy"), "✓ 已复制");
  EXPECT_EQ(board.GetString(), "the whole text");
  EXPECT_EQ(board.ChangeCount(), 4);

  EXPECT_TRUE(host.UpdateCard("task:1", "streamed"));
  EXPECT_FALSE(host.UpdateCard("task:2", "someone else's"));
  host.PressButton("copy");
  EXPECT_EQ(ButtonText(host, "copy"), "✓ 已复制");
  EXPECT_EQ(board.GetString(), "streamed");
  std::optional<CardScene> scene = host.CurrentScene();
  EXPECT_EQ(scene->content.Find("body")->text, "streamed");

  host.PressButton("done");
  EXPECT_EQ(result.get(), "done");
  EXPECT_FALSE(host.UpdateCard("task:1", "after the card closed"));
}

TEST_F(CardHostTest, CopyThatCannotBeVerifiedSaysSo) {
  // A pasteboard that keeps its old text: the read-back differs.
  struct StuckBoard : platform::Pasteboard {
    bool SetString(std::string_view) override { return true; }
  } board;
  auto scoped =
      platform::GeneralPasteboard.Replace([&]() -> platform::Pasteboard& { return board; });
  CardHost host(loop_, Options());
  LoopThread running(loop_);
  auto result = ShowAsync(host, Panel("stuck", "copy\t复制\n"));
  WaitShown(host, "stuck");
  host.PressButton("copy");
  std::optional<CardScene> scene = host.CurrentScene();
  const Node* b = scene->content.Find("body_box")->children.back().action_id == "copy"
                      ? &scene->content.Find("body_box")->children.back()
                      : nullptr;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->text, "复制失败");
  EXPECT_NEAR(b->text_color.r, 0.941, 1e-9);
  EXPECT_EQ(b->font.size, 11);
  host.DismissCard();
  EXPECT_EQ(result.get(), "");
}

TEST_F(CardHostTest, UpdatesForAnAnnouncedCardWaitForIt) {
  CardHost host(loop_, Options());
  LoopThread running(loop_);
  const std::uint64_t ticket = host.ExpectCard("task:7");
  EXPECT_TRUE(host.UpdateCard("task:7", "one"));
  EXPECT_TRUE(host.UpdateCard("task:7", "one two"));
  EXPECT_FALSE(host.UpdateCard("task:8", "x"));
  NativeCard c = Panel("stream", "copy\t复制\n", "task:7");
  c.kind = 3;
  c.stream_ticket = ticket;
  auto result = ShowAsync(host, c);
  WaitShown(host, "stream");
  EXPECT_EQ(host.CurrentCopyText(), "one two");
  std::optional<CardScene> scene = host.CurrentScene();
  const Node* body = scene->content.Find("body");
  EXPECT_EQ(body->text, "one two");
  EXPECT_EQ(body->scroll_y, body->content_height - body->frame.h);
  host.DismissCard();
  EXPECT_EQ(result.get(), "");
}

TEST_F(CardHostTest, StatusCardUpdateChangesOnlyTheCopyTextAndLevelReplacesTheBadge) {
  CardHost host(loop_, Options());
  LoopThread running(loop_);
  NativeCard c;
  c.kind = 1;
  c.visual = "listening";
  c.title = "rec";
  c.level_meter = true;
  auto result = ShowAsync(host, c);
  WaitShown(host, "rec");
  const std::optional<CardScene> before = host.CurrentScene();
  EXPECT_TRUE(host.UpdateCard("", "new words"));
  EXPECT_EQ(host.CurrentCopyText(), "new words");
  host.UpdateCardLevel(0.6);
  std::optional<CardScene> after = host.CurrentScene();
  EXPECT_TRUE(after->content.Find("level_badge")->hidden);
  const Node* wave = after->content.Find("level_wave");
  ASSERT_NE(wave, nullptr);
  EXPECT_EQ(wave->children.size(), 5u);
  EXPECT_EQ(wave->frame.x, before->content.Find("level_badge")->frame.x);
  host.DismissCard();
  EXPECT_EQ(result.get(), "");

  // Without a badge a level does nothing.
  auto panel = ShowAsync(host, Panel("plain", ""));
  WaitShown(host, "plain");
  host.UpdateCardLevel(0.6);
  EXPECT_EQ(host.CurrentScene()->content.Find("level_wave"), nullptr);
  host.DismissCard();
  EXPECT_EQ(panel.get(), "");
}

TEST_F(CardHostTest, ToastClosesOnAClick) {
  CardHost host(loop_, Options());
  LoopThread running(loop_);
  NativeCard c;
  c.kind = 4;
  c.visual = "default";
  c.body = "toast";
  c.duration_sec = 3;
  auto result = ShowAsync(host, c);
  test::WaitUntil([&] { return host.CurrentScene().has_value(); }, "a card");
  host.ClickBackground();
  EXPECT_EQ(result.get(), "");
}

TEST_F(CardHostTest, CardRequestedOnTheLoopThreadPumpsTheLoop) {
  CardHost host(loop_, Options());
  LoopThread running(loop_);
  std::promise<std::string> result;
  std::atomic<bool> other_work_ran{false};
  loop_.Post([&] { result.set_value(host.ShowCard(Panel("nested", "yes\tYes\n"))); });
  WaitShown(host, "nested");  // CurrentScene itself runs on the loop: the loop is pumping
  loop_.Post([&] { other_work_ran = true; });
  host.PressButton("yes");
  EXPECT_EQ(result.get_future().get(), "yes");
  EXPECT_TRUE(other_work_ran);
}

TEST_F(CardHostTest, LoopNotRunningGivesUnavailableAndNoLateCard) {
  CardHostOptions o = Options();
  o.handoff_timeout = 50ms;
  CardHost host(loop_, o);
  EXPECT_EQ(host.ShowCard(Panel("late", "")), kResultUnavailable);
  LoopThread running(loop_);  // the queued build now runs and must show nothing
  EXPECT_FALSE(host.CurrentScene());
}

TEST_F(CardHostTest, CardBuiltAfterTheCallerGaveUpIsClosedAtOnce) {
  // The build is held after the panel exists but before the caller learns of it, until the
  // caller has given up waiting.
  std::promise<void> gave_up;
  std::shared_future<void> gave_up_f = gave_up.get_future().share();
  std::vector<std::string> events;
  CardHostOptions o = Options();
  o.handoff_timeout = 50ms;
  o.build_timeout = 50ms;
  o.on_scene = [&](const CardScene&, std::string_view event) {
    events.emplace_back(event);
    if (event == "build") test::WaitFor(gave_up_f, "the caller to give up");
  };
  CardHost host(loop_, o);
  LoopThread running(loop_);
  EXPECT_EQ(host.ShowCard(Panel("orphan", "")), kResultUnavailable);
  gave_up.set_value();
  EXPECT_FALSE(host.CurrentScene()) << "no card may stay up without a caller";
  EXPECT_EQ(events, (std::vector<std::string>{"build", "close"}));
}

// A build that takes longer than the handoff (a slow first render) is not a loop that does not
// answer: the caller waits for it and gets its card.
TEST_F(CardHostTest, ABuildUnderWayIsWaitedForBeyondTheHandoffLimit) {
  CardHostOptions o = Options();
  o.handoff_timeout = 20ms;
  o.on_scene = [&](const CardScene&, std::string_view event) {
    if (event == "build") std::this_thread::sleep_for(200ms);
  };
  CardHost host(loop_, o);
  LoopThread running(loop_);
  std::future<std::string> answer =
      std::async(std::launch::async, [&] { return host.ShowCard(Panel("slow", "")); });
  ASSERT_TRUE(test::WaitUntil([&] { return host.CurrentScene().has_value(); }, "the card shown"));
  host.DismissCard();
  ASSERT_TRUE(test::WaitFor(answer, "the card's answer"));
  EXPECT_EQ(answer.get(), "");
}

}  // namespace
}  // namespace korvalune::notification
