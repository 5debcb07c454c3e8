#include "core/text/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/write_lease.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "text_fixture.h"

namespace korvalune::test {
namespace {

using core::text::DictationHandoff;
using core::text::DictationUserInputWatchResult;
using core::text::HandoffGate;

class HandoffTest : public TextChannelTest {
 protected:
  // Runs the platform watch on a worker; `act` runs once its tap is in place. The watch is
  // cancelled after `act` unless it already ended.
  DictationUserInputWatchResult Watch(const std::function<void()>& act) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::future<DictationUserInputWatchResult> watch = std::async(std::launch::async, [ctx] {
      return core::text::WatchPlatformDictationUserInput(ctx, kWaitBound);
    });
    EXPECT_TRUE(WaitUntil([&] { return desktop_->InputTaps() == 1; }, "the watch's tap"));
    act();
    cancel();
    EXPECT_TRUE(WaitFor(watch, "the watch"));
    DictationUserInputWatchResult r = watch.get();
    EXPECT_EQ(desktop_->InputTaps(), 0);  // the tap is gone with the watch
    return r;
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
         ASSERT_FALSE(core::text::InsertTextAtCursor("tail"));
         ASSERT_FALSE(core::text::ReplaceTextAtCursorGuarded("tail", "tale", {}));
       },
       "none", 4},  // "tail", two Backspaces, "le"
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
    const DictationUserInputWatchResult r = Watch(c.act);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.ignored_self, c.ignored_self);
  }
}

TEST_F(HandoffTest, WatchIsUnavailableWithoutATapOrAFrontmostApplication) {
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(core::text::WatchPlatformDictationUserInput(bg, kWaitBound).status, "unavailable");
  desktop_.AddApp(kEditor, "com.example.editor");
  desktop_->RefuseTaps(true);
  EXPECT_EQ(core::text::WatchPlatformDictationUserInput(bg, kWaitBound).status, "unavailable");
}

TEST_F(HandoffTest, HandOffWaitsForTheWriteInFlight) {
  DictationHandoff handoff(lease_);
  HandoffGate gate(handoff);
  gate.NoteHandoffBaseline();
  base::Result<core::DictationWriteLease::Release> write = gate.AcquireWrite();
  ASSERT_TRUE(write);
  std::thread user([&] { handoff.HandOffDictationInput(); });
  // The hand-off is waiting: the counter cannot move while the write holds its lease.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(handoff.Epoch(), 0u);
  EXPECT_FALSE(gate.HandedOff());
  (*write)();
  user.join();
  EXPECT_EQ(handoff.Epoch(), 1u);
  EXPECT_TRUE(gate.HandedOff());
  base::Result<core::DictationWriteLease::Release> next = gate.AcquireWrite();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().SameAs(core::text::ErrDictationInputHandedOff()));
  EXPECT_EQ(lease_.Holders(), 0);  // the refused write gave its lease back
}

TEST_F(HandoffTest, OnlyDictationsReleasedBeforeTheHandOffAreHandedOff) {
  DictationHandoff handoff(lease_);
  HandoffGate released(handoff), held(handoff);
  released.NoteHandoffBaseline();
  handoff.HandOffDictationInput();  // the Return/send action
  EXPECT_TRUE(released.HandedOff());
  EXPECT_FALSE(held.HandedOff());  // still held: no baseline
  held.NoteHandoffBaseline();
  EXPECT_FALSE(held.HandedOff());
  base::Result<core::DictationWriteLease::Release> write = held.AcquireWrite();
  ASSERT_TRUE(write);
  (*write)();
  // Shutdown's refusal comes before the hand-off test.
  ASSERT_TRUE(lease_.MarkShuttingDown());
  EXPECT_TRUE(released.AcquireWrite().error().SameAs(core::ErrDictationTextSessionExpired()));
}

TEST_F(HandoffTest, PostReleaseWatchHandsOffAndLogs) {
  desktop_.AddApp(kEditor, "com.example.editor");
  LogCapture log;
  {
    DictationHandoff handoff(lease_);
    HandoffGate gate(handoff);
    gate.NoteHandoffBaseline();
    handoff.StartPostReleaseWatch(7, base::Context::Background(), nullptr, kWaitBound);
    ASSERT_TRUE(WaitUntil([&] { return desktop_->InputTaps() == 1; }, "the watch's tap"));
    desktop_->UserKeyDown(platform::kKeyCodeDelete);
    ASSERT_TRUE(WaitUntil([&] { return gate.HandedOff(); }, "the hand-off"));
  }
  EXPECT_TRUE(log.Contains("语音输入松键后检测到用户输入，已交接")) << log.Text();
  EXPECT_TRUE(log.Contains("input=key")) << log.Text();

  // A watch that cannot listen warns; nothing is handed off.
  DictationHandoff handoff(lease_);
  handoff.WatchUserInputAfterRelease(
      8, base::Context::Background(),
      [](const base::Context&, base::Duration) {
        return DictationUserInputWatchResult{"unavailable", 0};
      },
      kWaitBound);
  EXPECT_TRUE(log.Contains("语音输入松键后用户输入监听不可用，仅鼠标回车/发送可交接"))
      << log.Text();
  EXPECT_EQ(handoff.Epoch(), 0u);
}

// While the key is held only the user's keys count: a click places the pointer and the watch
// goes on; once the key is up a click hands off as well.
TEST_F(HandoffTest, AClickWhileTheKeyIsHeldIsNoHandOff) {
  struct Case {
    const char* name;
    bool released;
    std::vector<std::string> seen;  // what the platform watch reports, one call after another
    std::uint64_t epoch;
    int calls;
  };
  const Case cases[] = {
      {"a click while held", false, {"mouse", "none"}, 0, 2},
      {"a click, then a key while held", false, {"mouse", "key"}, 1, 2},
      {"a click after release", true, {"mouse"}, 1, 1},
      {"Escape or nothing", false, {"none"}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHandoff handoff(lease_);
    int calls = 0;
    handoff.WatchUserInputAfterRelease(
        9, base::Context::Background(),
        [&](const base::Context&, base::Duration) {
          const std::string status = calls < static_cast<int>(c.seen.size())
                                         ? c.seen[static_cast<std::size_t>(calls)]
                                         : "none";
          ++calls;
          return DictationUserInputWatchResult{status, 0};
        },
        kWaitBound, [&] { return c.released; });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(handoff.Epoch(), c.epoch);
  }
}

TEST(HandoffReason, GiveUpNoteJoinsAnExistingReason) {
  EXPECT_EQ(core::text::HandedOffCalibrationReason(" "), "松键后用户已发送，放弃收尾改写");
  EXPECT_EQ(core::text::HandedOffCalibrationReason("校准超时"),
            "校准超时；松键后用户已发送，放弃收尾改写");
}

}  // namespace
}  // namespace korvalune::test
