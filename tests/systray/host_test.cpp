/*
 * Exercises the tray host by building menus, injecting clicks and termination requests, quitting
 * and advancing the clock, then checks the menu dump, counters, event order and log text that
 * result. In the fixture tests the loop runs on its own thread while the test's thread calls the
 * host, so loop state is read from a task posted with OnMain, or after joining the loop's thread
 * once the host has quit. The plain tests build a loop that never runs and call the host or the
 * delegate directly.
 */
#include "systray/host.h"

#include <gtest/gtest.h>

#include <thread>

#include "host_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "systray/app_delegate.h"

namespace korvalune::systray {
namespace {

using test::LogCapture;

TEST_F(HostFixture, IdsMenusIconAndTooltip) {
  Launch();
  MenuItem* first = host_.AddMenuItem("First", "tip");
  host_.AddSeparator();
  MenuItem* parent = host_.AddMenuItemCheckbox("Parent", "", true);
  MenuItem* child = parent->AddSubMenuItem("Child", "");
  child->Disable();
  first->SetTitle("First renamed");
  EXPECT_EQ(first->id(), 1u);
  EXPECT_EQ(parent->id(), 3u) << "a separator takes an id";
  EXPECT_EQ(child->id(), 4u);
  EXPECT_EQ(Dump(), "First renamed (tip)\n---\n✓ Parent\n  Child [disabled]\n");
  // A check box stays one while unchecked (the desktop draws it as a box); a plain item is none.
  parent->Uncheck();
  // Ids 3 and 1 are Parent and First. The lookup runs on the loop because the menu belongs to that
  // thread while the loop is running.
  OnMain([&] {
    EXPECT_TRUE(platform::FindMenuItem(*app_.menu(), 3)->checkable);
    EXPECT_FALSE(platform::FindMenuItem(*app_.menu(), 1)->checkable);
  });

  host_.SetIcon("");  // ignored
  OnMain([&] { EXPECT_TRUE(app_.status_button()->image.empty()); });
  // The length is given because the literal holds NUL bytes, at which a string built from the
  // pointer alone would end. These 24 bytes stop after the PNG header's width and height, so the
  // size has to come from the header without any pixel data: 0x03e8 is the 1000 expected below.
  host_.SetIcon(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x03\xe8\0\0\x03\xe8", 24));
  host_.SetTooltip("Korvalune | ready");
  OnMain([&] {
    const platform::StatusButton& b = *app_.status_button();
    EXPECT_EQ(b.image_points, 16);
    EXPECT_EQ(b.image_pixel_width, 1000);
    EXPECT_FALSE(b.template_image);
    EXPECT_EQ(b.image_position, platform::ImagePosition::kImageOnly);
    EXPECT_EQ(b.tooltip, "Korvalune | ready");
    EXPECT_EQ(b.send_action_mask, 10);
  });
}

TEST_F(HostFixture, ClicksReachOnlyAWaitingReceiver) {
  Launch();
  MenuItem* item = host_.AddMenuItem("Item", "");
  ASSERT_TRUE(app_.InjectMenuSelection(item->id()));  // nobody waits: lost

  std::atomic<int> clicks{0};
  std::thread receiver([&] {
    if (item->WaitClick()) ++clicks;
  });
  // Starting the thread does not mean it has reached WaitClick yet. A selection injected before
  // that would be lost like the first one, and the join below would never return.
  ASSERT_TRUE(host_.clicks().WaitForReceiver(item->id(), 10s));
  ASSERT_TRUE(app_.InjectMenuSelection(item->id()));
  receiver.join();
  EXPECT_EQ(clicks.load(), 1);

  OnMain([&] { host_.NativeMenuItemSelected(99); });
  EXPECT_TRUE(log_.Contains("systray error: no menu item with ID 99\n"));
}

TEST_F(HostFixture, StatusItemClickRouting) {
  struct Case {
    const char* name;
    std::optional<platform::AppEvent> event;
    bool handler;
    bool routed;
  };
  // A click is routed to the handler only when one is set and the event is a left down or up
  // without the control modifier. Every other row, including the one with no event at all, must
  // open the menu instead.
  const Case cases[] = {
      {"left down with handler", platform::AppEvent{1, 0}, true, true},
      {"left up with handler", platform::AppEvent{2, 0}, true, true},
      {"left down without handler", platform::AppEvent{1, 0}, false, false},
      {"right down", platform::AppEvent{3, 0}, true, false},
      {"right up", platform::AppEvent{4, 0}, true, false},
      {"control-left", platform::AppEvent{1, 0x40000}, true, false},
      {"no current event", std::nullopt, true, false},
  };
  Launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the handler because the host keeps that handler until the next SetOnClick, which
    // is after this pass's local pointer has gone. A new event for each case also keeps an earlier
    // run from counting.
    auto ran = std::make_shared<base::OneShotEvent>();
    host_.SetOnClick(c.handler ? std::function<void()>([ran] { ran->Set(); }) : nullptr);
    // The pop-up count runs on across the cases, so each case compares it with its own starting
    // value.
    int before = 0;
    OnMain([&] {
      before = app_.menu_pop_ups();
      EXPECT_EQ(app_.status_item_opens_menu(), !c.handler);  // what the desktop's item says
    });
    LogCapture log;
    app_.InjectStatusItemMouseDown(c.event);
    Settle();
    int after = 0;
    OnMain([&] { after = app_.menu_pop_ups(); });
    if (c.routed) {
      // Settle only shows that the loop has got past the click; the handler's own run is waited
      // for through its event.
      EXPECT_TRUE(ran->WaitFor(10s));
      EXPECT_EQ(after, before);
      EXPECT_TRUE(log.Contains("Mavlin tray lifecycle: left click opened Mavlin"));
    } else {
      EXPECT_EQ(after, before + 1);
      EXPECT_TRUE(log.Contains("Mavlin tray lifecycle: manual tray menu requested"));
    }
  }
}

TEST_F(HostFixture, TerminationRequestsFromOutsideAreCancelled) {
  Launch();
  {
    LogCapture log;
    app_.InjectTerminationRequest();
    Settle();
    EXPECT_TRUE(log.Contains("Mavlin tray lifecycle: cancelled non-user termination"));
  }
  {
    // A handler that crashes on its worker: logged, the process keeps running.
    LogCapture log;
    auto ran = std::make_shared<base::OneShotEvent>();
    host_.SetOnExternalQuit([ran] {
      // Set before the throw, since nothing after the throw runs and the test would otherwise wait
      // in vain.
      ran->Set();
      throw std::runtime_error("handler broke");
    });
    app_.InjectTerminationRequest();
    ASSERT_TRUE(ran->WaitFor(10s));
    Settle();
    EXPECT_TRUE(log.Contains("Mavlin tray lifecycle: external terminate routed to graceful quit"));
  }
  // The loop is still running here, so the Settle above is what puts this read after the work of
  // both requests.
  EXPECT_EQ(exits_, 0);
  // The handler that quits: the process ends through the program's own quit.
  host_.SetOnExternalQuit([this] { host_.Quit(); });
  LogCapture log;
  app_.InjectTerminationRequest();
  // Returns only when Run has ended, which makes the plain int exits_ readable from this thread.
  // TearDown then finds the thread no longer joinable and skips its own join.
  main_.join();
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(log.Contains("Mavlin tray lifecycle: explicit user quit requested"));
  EXPECT_TRUE(log.Contains("Mavlin tray lifecycle: allowing explicit user quit"));
}

TEST_F(HostFixture, QuitRunsOnceThenTheExitActionTheEndingAndTheProcessExit) {
  Launch(nullptr, [this] { events_.push_back("exit action"); });
  host_.SetEnding([this] {
    // The ending may wait for work that needs the main loop, and see more requests to end.
    std::thread other([this] { host_.SetTooltip("ending"); });
    other.join();
    app_.InjectTerminationRequest();
    events_.push_back("ending");
    host_.RunEnding();  // re-entry returns at once
  });
  // Two callers race to quit. Both must return, and the exit action, the ending and the process
  // exit must still happen once each, in that order.
  std::thread a([&] { host_.Quit(); });
  std::thread b([&] { host_.Quit(); });
  a.join();
  b.join();
  main_.join();
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(events_, (std::vector<std::string>{"exit action", "ending", "process exit"}));
  host_.RunEnding();  // after the loop: already done
  EXPECT_EQ(events_.size(), 3u);
}

TEST(HostTest, QuitWithoutARunningLoopReturns) {
  platform::MainLoop loop;
  platform::Application app(loop);
  Host host(app);
  host.Quit();  // a loop that never ran (or returned): nothing to terminate, no wait
}

TEST(HostTest, EndingRunsOnceAndASecondCallerWaitsForIt) {
  platform::MainLoop loop;
  platform::Application app(loop);
  Host host(app);
  std::atomic<int> runs{0};
  std::atomic<bool> second_done{false};
  base::OneShotEvent entered, release;
  host.SetEnding([&] {
    ++runs;
    entered.Set();
    ASSERT_TRUE(test::WaitFor(release, "release"));
  });
  std::thread first([&] { host.RunEnding(); });
  // The ending sets this from inside itself, so the second caller starts while the first is held
  // there.
  ASSERT_TRUE(test::WaitFor(entered, "entered"));
  std::thread second([&] {
    host.RunEnding();
    second_done = true;
  });
  EXPECT_FALSE(second_done.load()) << "the second caller returned before the ending finished";
  // Has to come before the joins: the first thread is blocked in the ending until then, and the
  // second waits for the first.
  release.Set();
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(second_done.load());
}

TEST_F(HostFixture, ResidentGuard) {
  // Created before Launch so that the messages logged while starting are counted too.
  LogCapture log;
  Launch();
  for (int i = 0; i < 3; ++i) {  // the 5 s refresh
    // Time moves only by these calls. Settling after each step lets that refresh run before the
    // clock moves on, giving three separate refreshes.
    ASSERT_TRUE(env_.FastForwardBy(5s));
    Settle();
  }
  app_.InjectMenuOpened();
  app_.InjectMenuClosed();
  app_.InjectDockReopen();
  Settle();
  host_.DisableAutoTermination();
  host_.DisableAutoTermination();
  OnMain([&] {
    const platform::ProcessControl& pc = app_.process();
    // Repeated calls raise the counters below but start no further activity: one for each reason,
    // however often it is renewed.
    ASSERT_EQ(pc.activities.size(), 2u);
    EXPECT_EQ(pc.activities[0].reason, "Mavlin tray host is resident");
    EXPECT_EQ(pc.activities[0].options, 0xC000u);
    EXPECT_EQ(pc.activities[1].reason, "Mavlin tray host is a background service");
    // Launch, three refreshes, menu open and close, reopen, and the tray's own call twice.
    EXPECT_EQ(pc.automatic_termination_support_disabled, 9);
    EXPECT_EQ(pc.sudden_termination_disabled, 9);
    // The nine calls split by reason: launch, three refreshes, menu open, menu close and reopen
    // make 7 for the resident one, and the two direct calls make 2 for the other.
    EXPECT_EQ(pc.automatic_termination_disabled_reasons,
              (std::map<std::string, int64_t, std::less<>>{
                  {"Mavlin tray host is a background service", 2},
                  {"Mavlin tray host is resident", 7}}));
  });
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.Text().find(needle); at != std::string::npos;
         at = log.Text().find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  // Logged once although the resident guard was renewed seven times, so the periodic refreshes do
  // not fill the log.
  EXPECT_EQ(count("resident automatic termination guard refreshed"), 1u);
  EXPECT_EQ(count("resident activity started"), 1u);
  EXPECT_EQ(count("native tray menu opened"), 1u);
  EXPECT_EQ(count("native tray menu closed; resident guard refreshed"), 1u);
  EXPECT_EQ(count("dock reopen without handler; keeping default behavior"), 1u);
}

TEST_F(HostFixture, CrashesInCallbacksAreLoggedAndTheLoopGoesOn) {
  Launch(nullptr, [] { throw std::runtime_error("exit broke"); });
  host_.SetEnding([] {});
  host_.Quit();
  // The join returning shows that the exception from the exit action did not keep the loop from
  // stopping.
  main_.join();
  EXPECT_TRUE(log_.Contains("Mavlin tray lifecycle: recovered panic in on_exit: exit broke\n"));
  EXPECT_EQ(exits_, 1) << "the process still ends";
}

TEST(AppDelegateTest, AddOrUpdateFindsItemsDepthFirst) {
  platform::MainLoop loop;
  platform::Application app(loop);
  Host host(app);
  AppDelegate d(host, app);
  d.AddOrUpdateMenuItem({1, 0, "Top", "", 0, 0});
  d.AddOrUpdateMenuItem({2, 1, "Sub", "", 0, 0});
  d.AddOrUpdateMenuItem({3, 2, "Deep", "", 0, 1});
  d.AddOrUpdateMenuItem({4, 99, "Orphan", "", 0, 0});  // never shown
  d.AddSeparator(5, 99);                               // unknown parent: top level
  d.AddSeparator(6, 1);
  // Id 3 already sits two levels down, so the search has to go through Top and Sub to find it. The
  // entry is changed in place, with a new title, tooltip and disabled state, and no second line
  // appears in the dump.
  d.AddOrUpdateMenuItem({3, 2, "Deep renamed", "tip", 1, 0});
  // Separator 6 is the indented one, after Sub inside Top; separator 5 stands at the top level,
  // after Top.
  EXPECT_EQ(platform::DumpMenu(d.menu()),
            "Top\n  Sub\n    Deep renamed [disabled] (tip)\n  ---\n---\n");
}

}  // namespace
}  // namespace korvalune::systray
