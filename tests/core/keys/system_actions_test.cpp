// Mouse actions and the system actions behind them, against recorded key events, cards and a
// recording opener program.
#include "core/keys/system_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/action_fakes.h"
#include "core/keys/mouse_actions.h"
#include "platform/system_desktop.h"
#include "product/identity.h"
#include "support/log_capture.h"
#include "support/scoped_desktop.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using test::KeyEvent;

// The two constants are separate bits, so holding both modifiers gives kCtrl | kCmd = 0x140000.
// The flags expected with an event are the modifiers held once that event has taken effect.
constexpr std::uint64_t kCtrl = 0x40000, kCmd = 0x100000;
// The order here matters to the tests: Control goes down first and Command second, and the
// releases are expected the other way round.
constexpr std::uint16_t kLockModifiers[] = {kKeyControl, kKeyCommand};

// Six events are expected for one key with two modifiers. The flags grow from kCtrl to both bits,
// stay at both while Q goes down and up, then shrink to kCtrl and to 0. A modifier's own release
// carries the flags without that modifier.
TEST(KeyComboTest, LockScreenPressesModifiersInOrderAndReleasesThemInReverse) {
  test::FakeSystemServices keys;
  // A base::Error converts to true when it holds a failure, so ASSERT_FALSE means that the
  // combination was posted.
  ASSERT_FALSE(PostKeyCombo(keys, kKeyQ, kLockModifiers));
  EXPECT_EQ(keys.Events(), (std::vector<KeyEvent>{{kKeyControl, true, kCtrl},
                                                  {kKeyCommand, true, kCtrl | kCmd},
                                                  {kKeyQ, true, kCtrl | kCmd},
                                                  {kKeyQ, false, kCtrl | kCmd},
                                                  {kKeyCommand, false, kCtrl},
                                                  {kKeyControl, false, 0}}));
}

// A poster that refuses one event and no other: every modifier pressed is released again.
TEST(KeyComboTest, ReleasesAfterAFailedKeyEventLeaveNoFlags) {
  // The combination makes six posts, numbered 0 to 5: Control down, Command down, Q down, Q up,
  // Command up, Control up. Each round refuses one of them.
  for (int refuse = 0; refuse < 6; ++refuse) {
    SCOPED_TRACE(refuse);
    std::vector<KeyEvent> events;
    int n = 0;
    test::FakeSystemServices system;
    system.post_key = [&](std::uint16_t code, bool down, std::uint64_t flags) {
      // The counter advances for refused posts too, so it keeps step with the six positions. A
      // refused event is not stored, which leaves in the list what the system actually accepted.
      if (n++ == refuse) return false;
      events.push_back({code, down, flags});
      return true;
    };
    // One refused post out of six is enough for the call to report failure, even if the releases
    // after it succeed.
    EXPECT_FALSE(PostKeyComboEvents(system, kKeyQ, kLockModifiers));
    std::map<std::uint16_t, bool> down;
    // The last accepted event for a key decides its state. A key with no accepted event reads as
    // up, because the map creates a missing entry as false. With refuse at 1, Command has no
    // accepted press, and Control must have been released.
    for (const KeyEvent& e : events) down[e.code] = e.down;
    // Only a refused release itself can leave its key down (events 3, 4 and 5).
    EXPECT_EQ(down[kKeyCommand], refuse == 4);
    // Post 5 is Control's release. When post 3 or 4 is refused Control must still come up, so a
    // failed release may not stop the releases that follow it.
    EXPECT_EQ(down[kKeyControl], refuse == 5);
    EXPECT_EQ(down[kKeyQ], refuse == 3);
  }
}

// With no poster replaced, key combinations and the Dock go to the simulated desktop.
TEST(KeyComboTest, DefaultPosterReachesTheDesktopsInputStream) {
  using platform::DesktopEventKind;
  test::ScopedDesktop desktop;
  // This is the one application added to the desktop, and the key events logged below are expected
  // to carry its pid.
  const std::int32_t pid = desktop.AddApp(4242, "com.example.editor", "draft");
  std::vector<std::pair<std::uint16_t, std::uint64_t>> tapped;
  // The tap stores key code and flags without a direction, so a key-up reaching it would show as
  // an extra entry in the list.
  ASSERT_TRUE(desktop->AddInputTap(
      [&](const platform::InputEvent& e) { tapped.emplace_back(e.key_code, e.flags); }));

  ASSERT_FALSE(PostKeyCombo(DefaultSystemServices(), kKeyQ, kLockModifiers));
  std::vector<KeyEvent> posted;
  // The desktop's log can hold other kinds of event as well, so the loop picks out the system key
  // events before the order is compared.
  for (const platform::DesktopEvent& e : desktop->Log()) {
    if (e.kind != DesktopEventKind::kSystemKeyDown && e.kind != DesktopEventKind::kSystemKeyUp) {
      continue;
    }
    EXPECT_EQ(e.pid, pid);
    // The event names both sides: pid is the application that receives the key and poster_pid is
    // this process, which sent it.
    EXPECT_EQ(e.poster_pid, desktop->OwnPid());
    posted.push_back({e.key_code, e.kind == DesktopEventKind::kSystemKeyDown, e.flags});
  }
  EXPECT_EQ(posted, (std::vector<KeyEvent>{{kKeyControl, true, kCtrl},
                                           {kKeyCommand, true, kCtrl | kCmd},
                                           {kKeyQ, true, kCtrl | kCmd},
                                           {kKeyQ, false, kCtrl | kCmd},
                                           {kKeyCommand, false, kCtrl},
                                           {kKeyControl, false, 0}}));
  // Listen-only taps see the key-downs only.
  EXPECT_EQ(tapped, (std::vector<std::pair<std::uint16_t, std::uint64_t>>{
                        {kKeyControl, kCtrl}, {kKeyCommand, kCtrl | kCmd}, {kKeyQ, kCtrl | kCmd}}));
  // The typed text is untouched: the keys only reach the stream.
  EXPECT_EQ(desktop->FieldText(pid), "draft");

  // The Dock answers, so showing the desktop posts no fallback key.
  const std::size_t before = desktop->Log().size();
  ASSERT_FALSE(ShowDesktop(DefaultSystemServices()));
  const std::vector<platform::DesktopEvent> log = desktop->Log();
  // Exactly one new entry leaves no room for a key-down or key-up beside the show-desktop request.
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back().kind, DesktopEventKind::kShowDesktop);

  // A desktop that rejects posts: the combination fails and nothing reaches the stream.
  desktop->RejectPosts(true);
  // Return without modifiers would be two posts, down and up. The log length checked below still
  // equals before + 1, the entry left by ShowDesktop.
  base::Error err = PostKeyCombo(DefaultSystemServices(), kKeyReturn, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "macOS 发送键盘事件失败");
  EXPECT_EQ(desktop->Log().size(), before + 1);
}

TEST(KeyComboTest, WithoutAccessibilityTrustNothingIsPosted) {
  test::FakeSystemServices keys(-1, /*trusted=*/false);
  // The desktop's answer on trust is false here, so the call must fail with the message that sends
  // the user to the accessibility settings, before its first post.
  base::Error err = PostKeyCombo(keys, kKeyReturn, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许 " +
                               product::AppName() + " 控制电脑，才能执行当前鼠标动作");
  EXPECT_TRUE(keys.Events().empty());
}

// The desktop's show-desktop request, else the combined error: no key stands in for it (F11
// toggles full screen in the focused application).
TEST(ShowDesktopTest, TheDesktopsRequestOrTheCombinedErrorAndNoKey) {
  // The field supported says whether the show-desktop request exists at all, and status is the
  // number it returns when it does.
  struct Case {
    bool supported;
    int status;
    bool want_error;
  };
  // A nonzero status such as 7 is logged but is not an error. Failure is reserved for the third
  // case, where there is no request to make and the status is not used.
  const Case cases[] = {{true, 0, false}, {true, 7, false}, {false, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.supported << c.status);
    test::LogCapture logs;
    test::FakeSystemServices keys;
    // An empty optional stands for a missing request, which differs from a request that ran and
    // returned a status.
    keys.show_desktop = [&]() -> std::optional<int> {
      if (!c.supported) return std::nullopt;
      return c.status;
    };
    base::Error err = ShowDesktop(keys);
    EXPECT_EQ(static_cast<bool>(err), c.want_error);
    EXPECT_TRUE(keys.Events().empty());
    EXPECT_EQ(logs.Contains("返回状态: 7"), c.status == 7);
    if (c.want_error) {
      EXPECT_EQ(err.Message(),
                "macOS 回到桌面失败：Dock 通知不可用（未找到 macOS Dock 回到桌面接口），"
                "键盘事件也失败（F11 在此桌面切换全屏，未发送）");
    }
  }
}

// Without a display the default request reports that the desktop cannot show itself.
TEST(ShowDesktopTest, NoDesktopNoShowDesktop) {
  platform::UnavailableDesktop none;
  // The lambda hands out a reference to none, so none is declared first and is destroyed after the
  // handle kept here.
  auto desktop = platform::DesktopHook.Replace([&]() -> platform::Desktop& { return none; });
  base::Error err = ShowDesktop(DefaultSystemServices());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("未找到 macOS Dock 回到桌面接口"), std::string::npos);
}

// An error made of spaces and a tab counts as blank and adds nothing to the card. Any other text
// follows the base body after an empty line.
TEST(MavlinOpenFailureCardTest, BodyCarriesTheErrorUnlessItIsBlank) {
  const std::string base_body =
      "没有成功打开 Mavlin。请从托盘重新打开，或完全退出后再启动 Mavlin。";
  test::FakeCards cards;
  ShowMavlinOpenFailureCard(cards, base::Error("  \t"));
  ShowMavlinOpenFailureCard(cards, base::Error("bridge down "));
  auto shown = cards.Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].body, base_body);
  // The trailing space survives: the text is tested for blankness but is put on the card
  // untrimmed.
  EXPECT_EQ(shown[1].body, base_body + "\n\n错误：bridge down ");
  EXPECT_EQ(shown[1].title, "Mavlin 打开失败");
  EXPECT_EQ(shown[1].card_type, notification::kCardError);
  EXPECT_EQ(shown[1].duration_sec, 4);
}

// One object plays all four targets of MouseActions and counts the calls it gets. The counters are
// atomic because the translations arrive on a worker thread while the test reads them from its
// own.
struct ActionProbe final : DictationInputActions,
                           ActionFailureGuide,
                           TranslationTriggers,
                           CodexTaskOpener {
  std::atomic<int> handoffs{0}, confirms{0}, guides{0}, codex{0}, translations{0};
  bool pending = false;
  std::atomic<std::thread::id> translation_thread{};

  // The same object fills all four places, so the tests declare the probe before the MouseActions
  // that uses it and thus destroy it afterwards.
  MouseActionTargets Targets() { return {*this, *this, *this, *this}; }

  void HandOffDictationInput() override { ++handoffs; }
  bool ConfirmPendingTranscript() override {
    // The hand-off always comes first.
    EXPECT_EQ(handoffs.load(), confirms.load() + 1);
    // Counting after the check makes the rule hold per call: the first confirmation needs one
    // hand-off, the second needs two.
    ++confirms;
    // True tells the caller that a transcript was waiting and has been confirmed, in which case
    // enter_send types no Return.
    return pending;
  }
  void ShowAccessibilityGuideForError(const base::Error&) override { ++guides; }
  void OpenLatestCodexTask() override { ++codex; }
  void TranslateSelectedText() override { Translated(); }
  void TranslateScreenshot() override { Translated(); }
  void Translated() {
    // The thread id is stored before the counter goes up, so a reader that sees the new count also
    // sees the id that belongs to it.
    translation_thread = std::this_thread::get_id();
    ++translations;
  }
};

// Each action name is run once and must leave its own log line and effects. Names are matched
// exactly, so "Lock_Screen" is unsupported although "lock_screen" works, and the two recording
// actions are just logged here.
TEST(MouseActionsTest, DispatchTable) {
  struct Case {
    std::string action;
    std::string log;
    // These are expected counts. The 2 keys of enter_send are Return going down and up, and
    // lock_screen has 0 because it goes through its own service call rather than the key poster.
    int keys, cards, guides, codex, translations, mavlin;
  };
  const std::vector<Case> cases = {
      {"", "[鼠标按键1] 单击 → 无功能", 0, 0, 0, 0, 0, 0},
      {"disabled", "[鼠标按键1] 单击 → 无功能", 0, 0, 0, 0, 0, 0},
      {"enter_send", "[鼠标按键1] 单击 → 回车/发送", 2, 0, 0, 0, 0, 0},
      {"lock_screen", "[鼠标按键1] 单击 → 一键锁屏", 0, 0, 0, 0, 0, 0},
      {"show_desktop", "[鼠标按键1] 单击 → 回到桌面", 0, 0, 0, 0, 0, 0},
      {"open_mavlin", "[鼠标按键1] 单击 → 打开 Mavlin", 0, 1, 0, 0, 0, 1},
      {"open_codex_task", "[鼠标按键1] 单击 → 打开最近的 Codex 任务", 0, 0, 0, 1, 0, 0},
      {"screenshot_translate", "[鼠标按键1] 单击 → 截图翻译", 0, 0, 0, 0, 1, 0},
      {"selected_text_translate", "[鼠标按键1] 单击 → 划词翻译", 0, 0, 0, 0, 1, 0},
      {"voice_input_toggle", "[鼠标按键1] 单击 → 录音动作未在当前手势触发: voice_input_toggle", 0,
       0, 0, 0, 0, 0},
      {"ai_assistant", "[鼠标按键1] 单击 → 录音动作未在当前手势触发: ai_assistant", 0, 0, 0, 0, 0,
       0},
      {"Lock_Screen", "[鼠标按键1] 单击 → 未支持动作: Lock_Screen", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    test::LogCapture logs;
    test::FakeSystemServices keys;
    test::FakeCards cards;
    int mavlin = 0, desktop = 0;
    // Opening fails on purpose, which is why open_mavlin expects one card. A success would not
    // exercise the failure card.
    keys.open_workspace = [&] {
      ++mavlin;
      return base::Error("no bridge");
    };
    keys.show_desktop = [&]() -> std::optional<int> {
      ++desktop;
      return 0;
    };
    int locks = 0;
    keys.lock_screen = [&] {
      ++locks;
      return base::Error();
    };
    ActionProbe probe;
    {
      // The inner scope ends the MouseActions before the checks, so a translation still running on
      // its worker is finished when the counters are read.
      MouseActions actions(probe.Targets(), keys, cards);
      actions.Execute(c.action, "鼠标按键1", "单击");
    }  // joins the translation workers
    EXPECT_EQ(locks, c.action == "lock_screen" ? 1 : 0);
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    EXPECT_EQ(keys.Events().size(), static_cast<size_t>(c.keys));
    EXPECT_EQ(cards.Shown().size(), static_cast<size_t>(c.cards));
    EXPECT_EQ(probe.codex.load(), c.codex);
    EXPECT_EQ(probe.translations.load(), c.translations);
    EXPECT_EQ(mavlin, c.mavlin);
    EXPECT_EQ(desktop, c.action == "show_desktop" ? 1 : 0);
    if (c.translations) {
      // Translating must not run on the thread that called Execute, which would otherwise be held
      // up until the translation ended.
      EXPECT_NE(probe.translation_thread.load(), std::this_thread::get_id());
    }
  }
}

// The hand-off and the confirmation are tried in both rounds. What differs is the fallback: Return
// is typed when no transcript was pending.
TEST(MouseActionsTest, EnterSendConfirmsAPendingTranscriptInsteadOfTypingReturn) {
  for (bool pending : {true, false}) {
    SCOPED_TRACE(pending);
    test::FakeSystemServices keys;
    test::FakeCards cards;
    ActionProbe probe;
    probe.pending = pending;
    MouseActions actions(probe.Targets(), keys, cards);
    actions.Execute("enter_send", "k", "单击");
    EXPECT_EQ(probe.handoffs.load(), 1);
    EXPECT_EQ(probe.confirms.load(), 1);
    EXPECT_EQ(keys.Events().size(), pending ? 0u : 2u);
    if (!pending) {
      EXPECT_EQ(keys.Events()[0], (KeyEvent{kKeyReturn, true, 0}));
    }
  }
}

// Whatever the cause, a failed system action must leave one card, one call to the guide and a log
// line made of the action's label and the error text.
TEST(MouseActionsTest, SystemActionFailuresShowTheCardAndTheGuide) {
  struct Case {
    const char* action;
    const char* log;
  };
  const Case cases[] = {
      {"lock_screen", "一键锁屏失败: no locker"},
      {"enter_send", "回车/发送失败: macOS 需要在"},
      {"show_desktop", "回到桌面失败: macOS 回到桌面失败：Dock 通知不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    test::LogCapture logs;
    // Missing trust is what makes enter_send fail. The other two actions fail through the stubs
    // set below.
    test::FakeSystemServices keys(-1, /*trusted=*/false);
    test::FakeCards cards;
    keys.show_desktop = [] { return std::optional<int>(); };
    keys.lock_screen = [] { return base::Error("no locker"); };
    ActionProbe probe;
    MouseActions actions(probe.Targets(), keys, cards);
    actions.Execute(c.action, "k", "长按");
    EXPECT_TRUE(keys.Events().empty());
    ASSERT_EQ(cards.Shown().size(), 1u);
    EXPECT_EQ(cards.Shown()[0].title, "鼠标动作未完成");
    EXPECT_EQ(cards.Shown()[0].duration_sec, 5);
    EXPECT_EQ(probe.guides.load(), 1);
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
  }
}

TEST(OpenExternalTargetTest, PassesOneArgumentDoesNotWaitAndReapsTheChild) {
  test::FakeOpener opener(/*hold=*/true);
  // Children left over from elsewhere in the test process may already be zombies, so the count is
  // taken as a baseline instead of expecting zero.
  const int zombies_before = test::ZombieChildren();
  // The space and the semicolon would split this text if a shell read it. The x is its last
  // character and occurs nowhere earlier, so finding it in the log means the argument was written
  // to its end.
  ASSERT_FALSE(OpenExternalTarget("/tmp/a b; rm -rf x"));
  // The opener is still running (held) when the call has returned.
  ASSERT_TRUE(test::WaitUntil([&] { return opener.Log().find('x') != std::string::npos; },
                              "the opener to start"));
  // The log holds the number of arguments and then the argument itself, so "1" shows that the text
  // arrived in one piece.
  EXPECT_EQ(opener.Log(), "1\n/tmp/a b; rm -rf x\n");
  opener.Release();
  ASSERT_TRUE(
      test::WaitUntil([&] { return opener.Log().ends_with("end\n"); }, "the opener to end"));
  EXPECT_TRUE(test::WaitUntil([&] { return test::ZombieChildren() <= zombies_before; },
                              "the ended opener to be reaped"));
}

TEST(OpenExternalTargetTest, AMissingOpenerIsAnError) {
  // With this PATH the opener program cannot be found, so the start itself fails and the call can
  // report it at once.
  test::ScopedEnv path("PATH", "/nonexistent");
  base::Error err = OpenExternalTarget("/tmp");
  ASSERT_TRUE(err);
  // The prefix is fixed, while the rest depends on the system's own error text and is left open.
  EXPECT_TRUE(err.Message().starts_with("打开目标失败: ")) << err.Message();
}

}  // namespace
}  // namespace korvalune::core
