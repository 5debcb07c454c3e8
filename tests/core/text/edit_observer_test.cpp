/*
 * Checks the watch kept on the user's keys after dictated text has been typed. An observation
 * starts with an id, puts an input tap on a fake desktop and ends in one recorded event: an edit
 * was seen, the ten seconds passed, the focus moved, a newer observation or a recording took over,
 * or there was no target. Time comes from a fake clock, while the tap and the events arrive in
 * their own time, so the tests wait for the tap before they press keys or move the clock.
 */
#include "core/text/edit_observer.h"

#include <gtest/gtest.h>

#include "core/trace/voice_trace.h"
#include "support/open_guard.h"
#include "support/wait.h"
#include "text_fixture.h"

namespace korvalune::test {
namespace {

using core::text::VoiceEditObserver;

class EditObserverTest : public TextChannelTest {
 protected:
  // The observer runs on the fixture's clock, which makes delays exact. Unless install is set, it
  // is started by direct calls and not through the trace's hook.
  VoiceEditObserver::Options Options(bool install = false) {
    VoiceEditObserver::Options o;
    o.clock = &clock_;
    o.install = install;
    o.emit = [this](const core::QualityEventInput& e) {
      // The lock and the notification let a test wait for an event emitted from another thread.
      base::MutexLock lock(mu_);
      events_.push_back(e);
      cv_.NotifyAll();
    };
    return o;
  }
  bool WaitForEvents(std::size_t n) {
    base::MutexLock lock(mu_);
    return WaitFor(
        cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return events_.size() >= n; },
        "the ledger events");
  }
  std::vector<core::QualityEventInput> Events() {
    base::MutexLock lock(mu_);
    return events_;
  }
  // The tap count shows when the observer is listening; a key sent earlier would go unnoticed.
  bool TapsInstalled(int n) {
    return WaitUntil([&] { return desktop_->InputTaps() == n; }, "the observer's tap");
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<core::QualityEventInput> events_ KORVALUNE_GUARDED_BY(mu_);
};

// Z counts as an edit only with Command or Control, as an undo. Plain, with Shift or with Option
// it is ordinary typing, and the window runs out.
TEST_F(EditObserverTest, EditKeysInTheSameApplication) {
  struct Case {
    std::string name;
    std::uint16_t key;
    std::uint64_t flags;
    bool edit;
  };
  const Case cases[] = {
      {"Delete", platform::kKeyCodeDelete, 0, true},
      {"Forward Delete", platform::kKeyCodeForwardDelete, 0, true},
      {"Command+Z", platform::kKeyCodeZ, platform::kFlagCommand, true},
      {"Control+Z", platform::kKeyCodeZ, platform::kFlagControl, true},
      {"Z", platform::kKeyCodeZ, 0, false},
      {"Shift+Z", platform::kKeyCodeZ, platform::kFlagShift, false},
      {"Option+Z", platform::kKeyCodeZ, platform::kFlagOption, false},
  };
  desktop_.AddApp(kEditor, "com.example.editor", "dictated text");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      base::MutexLock lock(mu_);
      // The list belongs to the fixture, so it is emptied for each row to make the first event
      // this row's own.
      events_.clear();
    }
    VoiceEditObserver observer(*desktop_, Options());
    observer.DefaultStartVoiceEditObservation(42);
    ASSERT_TRUE(TapsInstalled(1));
    env_.AdvanceClock(std::chrono::milliseconds(2500));
    desktop_->UserKeyDown(c.key, c.flags);
    // 2.5 s have passed already, and 8 more make 10.5 s.
    if (!c.edit) env_.AdvanceClock(std::chrono::seconds(8));  // past the 10 s window
    ASSERT_TRUE(WaitForEvents(1));
    const core::QualityEventInput e = Events()[0];
    EXPECT_EQ(e.event_type, "voice_edit_observation_closed");
    EXPECT_EQ(e.subject, "42");
    EXPECT_EQ(e.dimensions.at("observerStatus"), c.edit ? "observed" : "completed");
    EXPECT_EQ(e.outcome, c.edit ? "observed" : "not_observed");
    // This is the length of the window, not the time that went by: it is 10000 even when an edit
    // ended the watch after 2500 ms.
    EXPECT_EQ(std::get<std::int64_t>(e.metrics.at("observationWindowMs")), 10000);
    EXPECT_EQ(e.metrics.contains("firstEditSignalDelayMs"), c.edit);
    if (c.edit) {
      EXPECT_EQ(std::get<double>(e.metrics.at("firstEditSignalDelayMs")), 2500.0);
    }
  }
}

// The ten seconds count from the observation's start, as the first edit's delay does, however
// late its tap comes up (a busy machine).
TEST_F(EditObserverTest, TheWindowCountsFromTheStartHoweverLateTheTapComesUp) {
  desktop_.AddApp(kEditor, "com.example.editor", "dictated text");
  desktop_->SetCallObserver([this](std::string_view call) {
    // Three seconds pass while the tap is being installed. Counted from the tap, only 7.5 s would
    // have gone by at the wait below and no event would come.
    if (call == "AddInputTap") env_.AdvanceClock(std::chrono::seconds(3));
  });
  VoiceEditObserver observer(*desktop_, Options());
  observer.DefaultStartVoiceEditObservation(7);
  ASSERT_TRUE(TapsInstalled(1));
  env_.AdvanceClock(std::chrono::milliseconds(7500));  // 10.5 s since the start
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(Events()[0].dimensions.at("observerStatus"), "completed");
  // The callback refers to this fixture, so it is taken off before the fixture goes.
  desktop_->SetCallObserver(nullptr);
}

TEST_F(EditObserverTest, OwnKeysFocusChangesAndNewObservations) {
  desktop_.AddApp(kBrowser, "com.example.browser");
  desktop_.AddApp(kEditor, "com.example.editor", "dictated");
  VoiceEditObserver observer(*desktop_, Options());

  // This program's own late correction is not the user's edit; a switch away ends the watch.
  observer.DefaultStartVoiceEditObservation(1);
  ASSERT_TRUE(TapsInstalled(1));
  // Sends this program's own correction through the typing code while the tap is up. Had it been
  // taken for an edit, the first event would be "observed" and not "focus_changed".
  ASSERT_FALSE(
      typing_.ReplaceTextAtPinnedTargetGuarded("dictated", "dictator", Front(), OpenGuard()));
  desktop_->SetFrontmost(kBrowser);
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(Events()[0].dimensions.at("observerStatus"), "focus_changed");
  EXPECT_EQ(Events()[0].outcome, "unavailable");

  // A second dictation supersedes the first, which still records its event.
  desktop_->SetFrontmost(kEditor);
  // The old tap has to be gone first, or the next wait for one tap could be met by it.
  ASSERT_TRUE(TapsInstalled(0));
  observer.DefaultStartVoiceEditObservation(2);
  ASSERT_TRUE(TapsInstalled(1));
  observer.DefaultStartVoiceEditObservation(3);
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(Events()[1].subject, "2");
  EXPECT_EQ(Events()[1].dimensions.at("observerStatus"), "superseded");
  // The newer observation was not ended by the older one's cancellation.
  ASSERT_TRUE(TapsInstalled(1));
  // Shows that the third observation still listens after the second was superseded.
  desktop_->UserKeyDown(platform::kKeyCodeDelete);
  ASSERT_TRUE(WaitForEvents(3));
  EXPECT_EQ(Events()[2].subject, "3");
  EXPECT_EQ(Events()[2].dimensions.at("observerStatus"), "observed");

  // The next recording cancels a running observation.
  observer.DefaultStartVoiceEditObservation(4);
  ASSERT_TRUE(TapsInstalled(1));
  observer.CancelVoiceEditObservation();
  ASSERT_TRUE(WaitForEvents(4));
  EXPECT_EQ(Events()[3].dimensions.at("observerStatus"), "superseded");
  EXPECT_EQ(Events()[3].outcome, "unavailable");
}

TEST_F(EditObserverTest, StartsFromTheTraceAndIsUnavailableWithoutATarget) {
  // With no application in front there is nothing to watch, and the event is recorded at once: the
  // clock is not moved here.
  desktop_->SetFrontmost(0);
  {
    VoiceEditObserver observer(*desktop_, Options(/*install=*/true));
    // Starts the observation through the hook that the observer installed, not by calling the
    // observer.
    core::StartVoiceEditObservationHook()(9);
    ASSERT_TRUE(WaitForEvents(1));
  }
  EXPECT_EQ(Events()[0].subject, "9");
  EXPECT_EQ(Events()[0].dimensions.at("observerStatus"), "unavailable");
  // Once the observer is gone the trace starts nothing.
  core::StartVoiceEditObservationHook()(10);
  EXPECT_EQ(Events().size(), 1u);
}

}  // namespace
}  // namespace korvalune::test
