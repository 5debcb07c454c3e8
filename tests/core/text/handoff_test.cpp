#include "core/text/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/text/dictation_write_lease.h"
#include "log/vlog.h"
#include "support/log_capture.h"
#include "support/open_guard.h"
#include "support/wait.h"
#include "text_fixture.h"

namespace korvalune::test {
namespace {

using core::text::DictationHandoff;
using core::text::WriteGate;

// Lets debug lines through for its life.
class DebugLevel {
 public:
  DebugLevel() : saved_(log::CurrentLevel()) { log::SetLevel(log::Level::kDebug); }
  ~DebugLevel() { log::SetLevel(saved_); }
  DebugLevel(const DebugLevel&) = delete;
  DebugLevel& operator=(const DebugLevel&) = delete;

 private:
  log::Level saved_;
};

// The value of `key` in a log line ("" when the line has none).
std::string ValueOf(std::string_view line, std::string_view key) {
  const std::string at = " " + std::string(key) + "=";
  const std::size_t from = line.find(at);
  if (from == std::string_view::npos) return {};
  const std::size_t begin = from + at.size();
  return std::string(line.substr(begin, line.find_first_of(" \n", begin) - begin));
}

// How a post-release watch ended, as its end's log line tells.
struct WatchEnd {
  std::string status;    // "key", "mouse", "none" or "unavailable"
  int ignored_self = 0;  // this program's own events the watch saw and let pass
};

WatchEnd EndOf(const LogCapture& log) {
  std::vector<WatchEnd> ends;
  for (const std::string& line : log.Lines()) {
    if (line.find("语音输入松键后检测到用户输入，已交接") != std::string::npos ||
        line.find("语音输入松键后未检测到用户输入") != std::string::npos) {
      ends.push_back({ValueOf(line, "input"), std::stoi(ValueOf(line, "ignoredSelfEvents"))});
    } else if (line.find("语音输入松键后用户输入监听不可用") != std::string::npos) {
      ends.push_back({"unavailable", 0});
    }
  }
  EXPECT_EQ(ends.size(), 1u) << "one end of the watch logged:\n" << log.Text();
  return ends.empty() ? WatchEnd{"(no end logged)"} : ends.front();
}

class HandoffTest : public TextChannelTest {
 protected:
  // Runs the post-release watch of `target` (the application in front by default) while `act`
  // runs, then ends it, and tells how it ended. Only a counted input ("key", "mouse") hands
  // off, once, as the watch's tap sees it; the tap is in place as the watch starts (none when
  // it is unavailable) and gone once it ended.
  WatchEnd Watch(const std::function<void()>& act,
                 std::optional<core::text::TextTarget> target = {}) {
    if (!target) target = Front();
    const DebugLevel debug;  // a watch that saw no input ends with a debug line
    LogCapture log;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    int taps = 0;
    std::uint64_t moved = 0;
    {
      DictationHandoff handoff(lease_, *desktop_);
      handoff.StartPostReleaseWatch(7, *target, ctx, kWaitBound);
      taps = desktop_->InputTaps();
      act();
      moved = handoff.Epoch();
      cancel();
    }  // joins the watch, which logs its end
    EXPECT_EQ(desktop_->InputTaps(), 0);
    const WatchEnd end = EndOf(log);
    EXPECT_EQ(taps, end.status == "unavailable" ? 0 : 1);
    EXPECT_EQ(moved, end.status == "key" || end.status == "mouse" ? 1u : 0u);
    return end;
  }

  core::DictationWriteLease lease_;
};

TEST_F(HandoffTest, WatchCountsOnlyTheUsersInputInTheTarget) {
  desktop_.AddApp(kBrowser, "com.example.browser");
  desktop_.AddApp(kEditor, "com.example.editor");
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string status;
    int ignored_self;
  };
  const Case cases[] = {
      {"a key", [&] { desktop_->UserType("a"); }, "key", 0},
      {"Escape is not a hand-off",
       [&] {
         desktop_->UserKeyDown(platform::kKeyCodeEscape);
         desktop_->UserMouseDown(/*right=*/true);
       },
       "mouse", 0},
      {"this program's own typing",
       [&] {
         ASSERT_FALSE(typing_.InsertTextAtPinnedTargetGuarded("tail", Front(), OpenGuard()));
         ASSERT_FALSE(
             typing_.ReplaceTextAtPinnedTargetGuarded("tail", "tale", Front(), OpenGuard()));
       },
       "none", 4},  // "tail", two Backspaces, then "le"
      {"typing in another application",
       [&] {
         desktop_->SetFrontmost(kBrowser);
         desktop_->UserType("elsewhere");
         desktop_->UserMouseDown();
         desktop_->SetFrontmost(kEditor);
       },
       "none", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WatchEnd r = Watch(c.act);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.ignored_self, c.ignored_self);
  }
}

// Another window of the target's own application is another target: a click there, or keys
// typed while it is in front, are not input into the target; a click in the target window is.
TEST_F(HandoffTest, OnlyInputIntoTheTargetsOwnWindowCounts) {
  desktop_.AddApp(kEditor, "com.example.editor");
  constexpr std::uint64_t kA = 0x401, kB = 0x402;
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string status;
  };
  const Case cases[] = {
      {"a click in the application's other window", [&] { desktop_->UserMouseDown(false, kB); },
       "none"},
      {"keys while the other window is in front",
       [&] {
         desktop_->SetFrontmost(kEditor, kB);
         desktop_->UserType("b");
         desktop_->SetFrontmost(kEditor, kA);
       },
       "none"},
      {"a click in the target window", [&] { desktop_->UserMouseDown(false, kA); }, "mouse"},
      {"a click whose window is not told", [&] { desktop_->UserMouseDown(); }, "mouse"},
      {"a paste (middle click) in the application's other window",
       [&] { desktop_->UserMiddleClick("PASTE", kB); }, "none"},
      {"a paste (middle click) in the target window",
       [&] { desktop_->UserMiddleClick("PASTE", kA); }, "mouse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_->SetFrontmost(kEditor, kA);
    EXPECT_EQ(Watch(c.act).status, c.status);
  }
}

// The target is its tab too: where a field is pinned, a key while its application names another
// object focused (another tab's field) is not input into the target; where no field is known, the
// window's title tells the tabs apart, for keys and clicks. Back in the target's tab the user's
// input counts again.
TEST_F(HandoffTest, InputInAnotherTabOfTheTargetWindowDoesNotCount) {
  constexpr std::uint64_t kA = 0x401;
  struct Case {
    const char* name;
    bool field_known;
    std::function<void(bool target_tab)> show;  // shows the target's tab, or another one
  };
  const platform::TextField tab2 = [&] {
    platform::TextField f;
    f.element = static_cast<std::uint64_t>(kEditor) * 10 + 1;
    return f;
  }();
  const Case cases[] = {
      {"a field is pinned", true,
       [&](bool target_tab) {
         desktop_->AnnounceFocus(
             kEditor, target_tab ? static_cast<std::uint64_t>(kEditor) * 10 : tab2.element);
       }},
      {"the window's title is pinned", false,
       [&](bool target_tab) { desktop_->SetWindowTitle(kA, target_tab ? "doc 1" : "doc 2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.AddApp(kEditor, "com.example.editor");
    desktop_->SetFrontmost(kEditor, kA);
    desktop_->SetWindowTitle(kA, "doc 1");
    desktop_->SetFieldHidden(kEditor, !c.field_known);
    const core::text::TextTarget target = Front();
    ASSERT_EQ(target.Pinned(), c.field_known ? "field" : "window and title");
    EXPECT_EQ(Watch(
                  [&] {
                    c.show(false);
                    desktop_->UserType("x");
                    // A click is judged by its window (and the title it shows): where it lands
                    // in the window is not known when it comes.
                    if (!c.field_known) desktop_->UserMouseDown(false, kA);
                  },
                  target)
                  .status,
              "none");
    EXPECT_EQ(Watch(
                  [&] {
                    c.show(true);
                    desktop_->UserType("y");
                  },
                  target)
                  .status,
              "key");
  }
}

// The watch belongs to the target, not to the window in front when it begins: begun while the
// user is in another window (of the same application or another), it counts the user's keys and
// clicks once they are back in the target, every time they come back.
TEST_F(HandoffTest, TheWatchFollowsTheTargetWhereverTheUserWasWhenItBegan) {
  desktop_.AddApp(kBrowser, "com.example.browser");
  desktop_.AddApp(kEditor, "com.example.editor");
  constexpr std::uint64_t kA = 0x401, kB = 0x402;
  desktop_->SetFrontmost(kEditor, kA);
  const core::text::TextTarget target = Front();
  ASSERT_EQ(target.window, kA);
  struct Case {
    const char* name;
    std::function<void()> away;  // where the user is when the watch begins
    std::function<void()> act;
    std::string status;
  };
  const Case cases[] = {
      {"begun in window B, keys once back in A", [&] { desktop_->SetFrontmost(kEditor, kB); },
       [&] {
         desktop_->UserType("b");  // into B: not counted
         desktop_->SetFrontmost(kEditor, kA);
         desktop_->UserType("a");
       },
       "key"},
      {"begun in another application, a click back into A",
       [&] { desktop_->SetFrontmost(kBrowser, 0x501); },
       [&] {
         desktop_->UserType("elsewhere");
         desktop_->UserMouseDown(false, kA);
       },
       "mouse"},
      {"away and back twice, keys the second time", [] {},
       [&] {
         desktop_->SetFrontmost(kEditor, kB);
         desktop_->SetFrontmost(kEditor, kA);
         desktop_->SetFrontmost(kBrowser, 0x501);
         desktop_->UserType("x");
         desktop_->SetFrontmost(kEditor, kA);
         desktop_->UserKeyDown(platform::kKeyCodeDelete);
       },
       "key"},
      {"begun in window B, the user stays there", [&] { desktop_->SetFrontmost(kEditor, kB); },
       [&] {
         desktop_->UserType("b");
         desktop_->UserMouseDown(false, kB);
       },
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_->SetFrontmost(kEditor, kA);
    c.away();
    EXPECT_EQ(Watch(c.act, target).status, c.status);
  }
}

TEST_F(HandoffTest, WatchIsUnavailableWithoutATapOrATarget) {
  EXPECT_EQ(Watch([] {}, core::text::TextTarget{}).status, "unavailable");
  desktop_.AddApp(kEditor, "com.example.editor");
  desktop_->RefuseTaps(true);
  EXPECT_EQ(Watch([&] { desktop_->UserType("a"); }).status, "unavailable");
}

// The counter moves as the hand-off begins (a write in flight is refused at its next post);
// the hand-off returns once that write has given its lease back.
TEST_F(HandoffTest, HandOffMovesAtOnceAndWaitsForTheWriteInFlight) {
  DictationHandoff handoff(lease_, *desktop_);
  const WriteGate gate(lease_, handoff);
  base::Result<core::DictationWriteLease::Release> write = gate.Acquire();
  ASSERT_TRUE(write);
  std::future<void> user = std::async(std::launch::async, [&] { handoff.HandOffDictationInput(); });
  ASSERT_TRUE(WaitUntil([&] { return gate.HandedOff(); }, "the counter"));
  EXPECT_EQ(user.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the hand-off returned while a write still held the lease";
  (*write)();
  ASSERT_TRUE(WaitFor(user, "the hand-off"));
  EXPECT_EQ(handoff.Epoch(), 1u);
  base::Result<core::DictationWriteLease::Release> next = gate.Acquire();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().SameAs(core::text::ErrDictationInputHandedOff()));
  EXPECT_EQ(lease_.Holders(), 0);  // the refused write gave its lease back
}

// The user's key, or their paste (X11's middle click), lands between two posts of this program,
// while the post-release watch runs: its tap hands off as it sees the key or the click, so the
// next post is refused and nothing this program types or deletes lands after the user's text.
// The two posts belong to one write (a text longer than one run, a correction's Backspaces) or
// to two writes.
TEST_F(HandoffTest, TheUsersKeyBetweenTwoPostsStopsTheNextOne) {
  using core::text::DictationWriteGuard;
  struct Case {
    const char* name;
    bool terminal;      // a field Accessibility cannot read
    std::string field;  // before the writes; the caret at its end
    // Each write runs under its own lease; the user types "!" after the first post.
    std::vector<std::function<base::Error(const DictationWriteGuard&)>> writes;
    std::string want;  // the field at the end
  };
  const std::string runs(40, 'a');  // 32 code points to a run: two runs
  const Case cases[] = {
      {"one write of two runs",
       false,
       "> ",
       {[&](const DictationWriteGuard& g) {
         return typing_.InsertTextAtPinnedTargetGuarded(runs, Front(), g);
       }},
       "> " + runs.substr(0, 32) + "!"},
      {"a correction's Backspaces in a terminal",
       true,
       "> 今天天汽不错",
       {[&](const DictationWriteGuard& g) {
         return typing_.ReplaceTextAtPinnedTargetGuarded("今天天汽不错", "今天天气不错", Front(),
                                                         g);
       }},
       "> 今天天汽不!"},  // one Backspace of three went out
      {"a correction in a field that can be read",
       false,
       "> 今天天汽不错",
       {[&](const DictationWriteGuard& g) {
         return typing_.ReplaceTextAtPinnedTargetGuarded("今天天汽不错", "今天天气不错", Front(),
                                                         g);
       }},
       "> 今天天汽不!"},  // one Backspace of three went out, read back
      {"two writes",
       false,
       "> ",
       {[&](const DictationWriteGuard& g) {
          return typing_.InsertTextAtPinnedTargetGuarded("你好", Front(), g);
        },
        [&](const DictationWriteGuard& g) {
          return typing_.InsertTextAtPinnedTargetGuarded("世界", Front(), g);
        }},
       "> 你好!"},
  };
  // Each case twice: the user's key, then their paste.
  for (std::size_t i = 0; i < 2 * std::size(cases); ++i) {
    const Case& c = cases[i % std::size(cases)];
    const bool paste = i >= std::size(cases);
    SCOPED_TRACE(std::string(c.name) + (paste ? ", a paste" : ", a key"));
    desktop_.AddApp(kEditor, "com.example.editor", c.field);
    desktop_->SetFieldHidden(kEditor, c.terminal);
    const std::size_t logged = desktop_->Log().size();
    DictationHandoff handoff(lease_, *desktop_);
    const WriteGate gate(lease_, handoff);  // released
    handoff.StartPostReleaseWatch(7, Front(), base::Context::Background(), kWaitBound);
    ASSERT_TRUE(WaitUntil([&] { return desktop_->InputTaps() == 1; }, "the watch's tap"));
    // The pause after each post: the user's key comes in the first one.
    bool typed = false;
    pauses_.sleep = [&](base::Duration d) {
      env_.AdvanceClock(d);
      if (std::exchange(typed, true)) return;
      if (paste) {
        desktop_->UserMiddleClick("!");  // at the caret, after what was typed
      } else {
        desktop_->UserType("!");
      }
    };
    // What a dictation's writer checks before each post.
    const DictationWriteGuard guard = gate.Guard();
    base::Error refused;
    for (const auto& write : c.writes) {
      base::Result<core::DictationWriteLease::Release> lease = gate.Acquire();
      if (!lease) {
        refused = lease.error();
        break;
      }
      refused = write(guard);
      (*lease)();
      if (refused) break;
    }
    EXPECT_TRUE(refused.SameAs(core::text::ErrDictationInputHandedOff())) << refused.Message();
    EXPECT_EQ(Field(kEditor), c.want);
    const std::vector<platform::DesktopEvent> log = desktop_->Log();
    bool user_typed = false;
    for (std::size_t i = logged; i < log.size(); ++i) {
      const platform::DesktopEvent& e = log[i];
      user_typed |= e.kind == platform::DesktopEventKind::kUserText;
      if (user_typed && e.poster_pid == desktop_->OwnPid()) {
        ADD_FAILURE() << "posted after the user's input: "
                      << (e.kind == platform::DesktopEventKind::kKey ? "a key"
                                                                     : base::DecodeUTF16(e.units));
      }
    }
  }
}

TEST_F(HandoffTest, OnlyDictationsReleasedBeforeTheHandOffAreHandedOff) {
  DictationHandoff handoff(lease_, *desktop_);
  const WriteGate released(lease_, handoff);
  handoff.HandOffDictationInput();  // the Return/send action
  EXPECT_TRUE(released.HandedOff());
  EXPECT_FALSE(released.Superseded());
  const WriteGate later(lease_, handoff);  // released after the hand-off
  EXPECT_FALSE(later.HandedOff());
  base::Result<core::DictationWriteLease::Release> write = later.Acquire();
  ASSERT_TRUE(write);
  (*write)();
  // Shutdown's refusal comes before the hand-off test.
  ASSERT_TRUE(lease_.MarkShuttingDown());
  EXPECT_TRUE(released.Acquire().error().SameAs(core::ErrDictationTextSessionExpired()));
}

// Every counted input hands off at once, a click as a key, and is logged: a writer starts its
// watch only once its text stands in the target (or is about to be written), so a click seen
// then may have moved the caret anywhere. A watch that cannot listen warns; nothing is handed
// off.
TEST_F(HandoffTest, PostReleaseWatchHandsOffAtOnceAndLogs) {
  desktop_.AddApp(kEditor, "com.example.editor");
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* input;
  };
  const Case cases[] = {
      {"a key", [&] { desktop_->UserKeyDown(platform::kKeyCodeDelete); }, "input=key"},
      {"a click", [&] { desktop_->UserMouseDown(); }, "input=mouse"},
      {"a paste (middle click)", [&] { desktop_->UserMiddleClick("x"); }, "input=mouse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    {
      DictationHandoff handoff(lease_, *desktop_);
      const WriteGate gate(lease_, handoff);
      handoff.StartPostReleaseWatch(7, Front(), base::Context::Background(), kWaitBound);
      ASSERT_TRUE(WaitUntil([&] { return desktop_->InputTaps() == 1; }, "the watch's tap"));
      c.act();
      // Moved by the tap itself, before the watch's worker runs.
      EXPECT_TRUE(gate.HandedOff());
      EXPECT_TRUE(gate.Check().SameAs(core::text::ErrDictationInputHandedOff()));
      EXPECT_EQ(handoff.Epoch(), 1u);
    }
    EXPECT_TRUE(log.Contains("语音输入松键后检测到用户输入，已交接")) << log.Text();
    EXPECT_TRUE(log.Contains(c.input)) << log.Text();
  }

  LogCapture log;
  desktop_->RefuseTaps(true);
  {
    DictationHandoff handoff(lease_, *desktop_);
    handoff.StartPostReleaseWatch(8, Front(), base::Context::Background(), kWaitBound);
    EXPECT_EQ(handoff.Epoch(), 0u);
  }
  EXPECT_TRUE(log.Contains("语音输入松键后用户输入监听不可用，仅鼠标回车/发送可交接"))
      << log.Text();
}

// Writers' watches ending together, each by its context from another thread (twice: a second
// caller of the same cancel), while the user types into the target and the taps hand off: every
// watch ends, no tap stays behind, and each watch moves the counter at most once.
TEST_F(HandoffTest, WatchesEndingTogetherWhileTheUserTypesLeaveNothingBehind) {
  desktop_.AddApp(kEditor, "com.example.editor");
  constexpr int kWatches = 8;
  std::optional<DictationHandoff> handoff(std::in_place, lease_, *desktop_);
  std::vector<base::CancelFunc> cancels;
  for (int i = 0; i < kWatches; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    handoff->StartPostReleaseWatch(static_cast<std::uint64_t>(i), Front(), ctx, kWaitBound);
    cancels.push_back(cancel);
  }
  ASSERT_EQ(desktop_->InputTaps(), kWatches);
  std::atomic<bool> stop{false};
  std::thread user([&] {
    while (!stop.load()) desktop_->UserType("a");
  });
  std::vector<std::thread> enders;
  for (const base::CancelFunc& cancel : cancels) {
    enders.emplace_back([&cancel] {
      cancel();
      cancel();
    });
  }
  for (std::thread& t : enders) t.join();
  stop.store(true);
  user.join();
  const std::uint64_t moved = handoff->Epoch();
  handoff.reset();  // joins the watches
  EXPECT_EQ(desktop_->InputTaps(), 0);
  EXPECT_LE(moved, static_cast<std::uint64_t>(kWatches));
}

}  // namespace
}  // namespace korvalune::test
