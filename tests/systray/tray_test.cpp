/*
 * Runs the tray menu against a test host application and compares what a user would see, as a text
 * dump of the menu plus the tooltip. Most tests build a TrayState, start the tray through the
 * fixture, then push updates or inject clicks and read the result back on the main loop. Callbacks
 * and updates may run on other threads than the test's, so results are guarded by mutexes, atomics
 * or events, and checks wait for an effect instead of assuming it. A few tests call the title,
 * readiness and agent-list rules or the process-wide functions directly, without a host.
 */
#include "systray/tray.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/mutex.h"
#include "host_fixture.h"
#include "notification/cards.h"
#include "support/heap_growth.h"
#include "support/wait.h"

namespace korvalune::systray {
namespace {

// Eight placeholder rows, one for each task slot the menu has room for. The two leading spaces are
// the dump's indent for items inside a submenu.
const std::string kNoTasks8 =
    "  No tasks [disabled]\n  No tasks [disabled]\n  No tasks [disabled]\n  No tasks [disabled]\n"
    "  No tasks [disabled]\n  No tasks [disabled]\n  No tasks [disabled]\n  No tasks [disabled]\n";

// Owns the tray and the readiness store it shares with the test. Start builds the tray and
// launches the host; Click, Tooltip and the inherited Dump then work on the running menu.
class TrayFixture : public HostFixture {
 protected:
  // The tray must exist before Launch, because the launched function dereferences tray_ to set up
  // the menu.
  void Start(const TrayState& state, TrayCallbacks callbacks = {},
             TrayEnvironment env = {false, "global", "Korvalune"}) {
    tray_ = std::make_unique<Tray>(host_, pending_, env, state, std::move(callbacks));
    Launch([this] { tray_->SetUp(); });
  }
  // The base teardown goes first, so anything it still runs finds the tray alive; only then is the
  // tray destroyed.
  void TearDown() override {
    HostFixture::TearDown();
    tray_.reset();
  }
  std::string Tooltip() {
    std::string tip;
    OnMain([&] { tip = app_.status_button()->tooltip; });
    return tip;
  }
  // Finds the item by its title in the dump order and clicks it once a receiver waits.
  void Click(const std::string& title) {
    // Zero stands for "not found", here and in Find. A failed ASSERT leaves only this helper, so
    // the calling test goes on to its next line.
    int64_t tag = 0;
    OnMain([&] { tag = Find(*app_.menu(), title); });
    ASSERT_NE(tag, 0) << title;
    ASSERT_TRUE(host_.clicks().WaitForReceiver(static_cast<uint32_t>(tag), 10s)) << title;
    ASSERT_TRUE(app_.InjectMenuSelection(tag));
  }
  // Searches depth first and returns the first exact match, an item before its own submenu. The
  // title excludes what the dump adds: "Settings..." matches although the dump prints a hint in
  // brackets after it, and "Start at login" matches whether or not it is checked.
  static int64_t Find(const platform::NativeMenu& menu, const std::string& title) {
    for (const auto& item : menu.items) {
      if (!item->separator && item->title == title) return item->tag;
      if (item->submenu) {
        // A zero from one submenu lets the search go on with the next item.
        if (int64_t t = Find(*item->submenu, title)) return t;
      }
    }
    return 0;
  }

  // Declared before tray_ so that it outlives it. Tests write to it before the start and read back
  // what the tray stored.
  PendingReadiness pending_;
  std::unique_ptr<Tray> tray_;
};

// The common starting point: mavlin is online, while helper has no status entry and therefore
// shows as offline and disabled. Readiness and task slots are left unset, which gives "not
// connected" and eight placeholders.
TrayState BaseState() {
  TrayState s;
  s.default_agent = "mavlin";
  s.agents = {"mavlin", "helper"};
  s.agent_status = {{"mavlin", true}};
  s.distribution = "global";
  s.locale = "en-US";
  return s;
}

TEST_F(TrayFixture, StandaloneMenuWithoutADevice) {
  Start(BaseState());
  const std::string m = agent::DisplayName("mavlin");
  EXPECT_EQ(Dump(),
            "AI mouse: not connected\n"
            "Current agent: " +
                m +
                "  Online\n"
                "---\n"
                "Switch agent\n"
                "  ✓ " +
                m +
                "  Online\n"
                "  helper  Offline [disabled]\n"
                "---\n"
                "Tasks\n"
                "  New task\n"
                "  End current task [disabled]\n" +
                kNoTasks8 +
                "Settings... (Open Korvalune Settings)\n"
                "Start at login\n"
                "---\n"
                "Feedback... (Export support logs)\n"
                "---\n"
                "Quit (Quit Korvalune)\n");
  EXPECT_EQ(Tooltip(), "Korvalune | AI mouse: not connected | " + m);
  OnMain([&] {
    const platform::StatusButton& b = *app_.status_button();
    EXPECT_EQ(b.image_pixel_width, 1000);
    EXPECT_EQ(b.image_pixel_height, 1000);
    EXPECT_EQ(b.image, TrayIcon());
    ASSERT_EQ(app_.process().activities.size(), 2u) << "resident guard and background service";
  });
}

TEST_F(TrayFixture, CompanionEditionInChineseWithAPendingReadiness) {
  pending_.Set("recovering", "helper");  // reported before the menu existed
  TrayState s = BaseState();
  s.locale = "zh-CN";
  // The pending report wins over this value and over default_agent: the menu opens with the
  // recovering text and helper as current agent. The mark under the agent switch still stands on
  // mavlin.
  s.readiness = "ready";
  s.auto_start = true;
  s.agent_status["helper"] = true;
  // The first title has nine characters and is cut to five plus dots, so the cut counts
  // characters, not bytes. The second slot has neither agent nor title and falls back to "AI" and
  // the word for task. Two slots leave six placeholders.
  s.task_slots = {{"s1", "helper", "整理今天的会议纪要", "执行中"}, {"s2", "", "", "已取消"}};
  s.active_task_slot_id = "s1";
  TrayCallbacks cb;
  cb.on_open_mavlin = [] {};
  Start(s, cb, {true, "global", "Mavlin"});
  const std::string m = agent::DisplayName("mavlin");
  // In the active slot's row the first check mark is the menu item's state as dumped and the
  // second is part of the title itself.
  EXPECT_EQ(Dump(),
            "AI 鼠标控制通道恢复中\n"
            "打开 Mavlin (打开 Mavlin 工作台)\n"
            "当前智能体: helper  在线\n"
            "---\n"
            "切换智能体\n"
            "  ✓ " +
                m +
                "  在线\n"
                "  helper  在线\n"
                "---\n"
                "任务\n"
                "  新建任务\n"
                "  结束当前任务\n"
                "  ✓ ✓ helper · 整理今天的...\n"
                "  ○ AI · 任务 · 已取消\n"
                "  暂无任务 [disabled]\n  暂无任务 [disabled]\n  暂无任务 [disabled]\n"
                "  暂无任务 [disabled]\n  暂无任务 [disabled]\n  暂无任务 [disabled]\n"
                "设置... (打开 Mavlin 设置)\n"
                "✓ 开机自启动\n"
                "---\n"
                "反馈... (导出反馈日志用于排查)\n"
                "---\n"
                "退出 (退出 Mavlin)\n");
  EXPECT_EQ(Tooltip(), "Mavlin | AI 鼠标控制通道恢复中 | helper");
}

TEST_F(TrayFixture, MenuAgentsAndSlotLimits) {
  TrayState s = BaseState();
  // Leaves mavlin and helper, in that order: mavlin moves to the front, the second helper is
  // dropped, selvane is not offered by this distribution and secret is hidden.
  s.agents = {"helper", "mavlin", "selvane", "helper", "secret"};
  s.hidden_agents = {"secret"};
  s.default_agent = "";
  s.task_slots.clear();
  for (int i = 1; i <= 9; ++i) {
    s.task_slots.push_back({"s" + std::to_string(i), "helper", "t" + std::to_string(i), "已完成"});
  }
  s.active_task_slot_id = "s9";  // not shown: only eight slots are
  Start(s);
  const std::string dump = Dump();
  const std::string m = agent::DisplayName("mavlin");
  // With no default agent the name is empty: the three spaces are the one after the colon and the
  // two before the state.
  EXPECT_NE(dump.find("Current agent:   Offline\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Switch agent\n  " + m + "  Online\n  helper  Offline [disabled]\n---\n"),
            std::string::npos)
      << dump;
  // The newline straight after the title shows the item is enabled: a non-empty active id is
  // enough, even when its slot has no row.
  EXPECT_NE(dump.find("  End current task\n  ○ helper · t1\n"), std::string::npos) << dump;
  // The eighth slot is followed directly by Settings, so there is neither a ninth row nor a
  // placeholder.
  EXPECT_NE(dump.find("  ○ helper · t8\nSettings..."), std::string::npos) << dump;
  EXPECT_EQ(dump.find("t9"), std::string::npos);

  // An empty list brings all eight placeholders back, and the empty active id disables ending a
  // task.
  tray_->UpdateTaskSlots({}, "");
  EXPECT_NE(Dump().find("  End current task [disabled]\n" + kNoTasks8), std::string::npos);
  // A later online report does not list a hidden agent.
  tray_->UpdateAgentStatus("secret", true);
  EXPECT_EQ(Dump().find("secret"), std::string::npos);
}

TEST(TrayRulesTest, SlotTitles) {
  struct Case {
    TaskSlotState slot;
    bool active;
    std::string locale;
    std::string want;
  };
  // Five characters stay whole ("Write"), six are cut ("abcdef" becomes "abcde..."). Running,
  // streaming, waiting and finished states add no suffix; failed and cancelled do, and an unknown
  // state is appended as it came, even in English.
  const Case cases[] = {
      {{"a", "helper", "Write", ""}, true, "en", "✓ helper · Write"},
      {{"a", "", "", "执行中"}, false, "en", "○ AI · Task"},
      {{"a", "helper", "abcdef", "流式响应中"}, false, "en", "○ helper · abcde..."},
      {{"a", "helper", "t", "失败"}, false, "en", "○ helper · t · Error"},
      {{"a", "helper", "t", "已取消"}, false, "zh-CN", "○ helper · t · 已取消"},
      {{"a", "helper", "t", "待发送"}, false, "en", "○ helper · t"},
      {{"a", "helper", "t", "已完成"}, false, "en", "○ helper · t"},
      {{"a", "helper", "t", "未知"}, false, "en", "○ helper · t · 未知"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskSlotMenuTitle(c.slot, c.active, c.locale), c.want);
  }
  // Known values pass unchanged. The match is case-sensitive, so "Ready" counts as unknown and
  // becomes "disconnected".
  EXPECT_EQ(NormalizeReadiness("permission_blocked"), "permission_blocked");
  EXPECT_EQ(NormalizeReadiness("Ready"), "disconnected");
  EXPECT_EQ(TrayMenuAgents("global", {"x", "mavlin", "x", "selvane", "h"}, {"h"}),
            (std::vector<std::string>{"mavlin", "x"}));
}

TEST_F(TrayFixture, UpdatesFollowTheRuntime) {
  Start(BaseState());
  const std::string m = agent::DisplayName("mavlin");
  tray_->UpdateConnectionReadiness("ready", "helper");
  EXPECT_TRUE(Dump().starts_with("AI mouse: connected\n"));
  EXPECT_EQ(Tooltip(), "Korvalune | AI mouse: connected | helper");
  // An unknown readiness is treated as disconnected, and an empty agent drops the last part of the
  // tooltip. The shared store receives the normalized value, not the word reported.
  tray_->UpdateConnectionReadiness("unheard-of", "");
  EXPECT_TRUE(Dump().starts_with("AI mouse: not connected\n"));
  EXPECT_EQ(Tooltip(), "Korvalune | AI mouse: not connected");
  EXPECT_EQ(pending_.Get().readiness, "disconnected");

  tray_->AddAgentWithStatus("newbie", true);
  tray_->AddAgentWithStatus("helper", true);   // already listed: nothing, not even its state
  tray_->AddAgentWithStatus("selvane", true);  // not offered by the distribution
  // The separator right after newbie shows that selvane was not added, and helper is still offline
  // in spite of the second call.
  EXPECT_NE(Dump().find("  helper  Offline [disabled]\n  newbie  Online\n---"), std::string::npos)
      << Dump();
  // The last readiness report named no agent, so the current agent line is back on mavlin and
  // follows its status.
  tray_->UpdateAgentStatus("mavlin", false);
  EXPECT_NE(Dump().find("Current agent: " + m + "  Offline\n"), std::string::npos) << Dump();
  // Moves both the current agent line and the mark in the list.
  tray_->UpdateAgent("newbie");
  EXPECT_NE(Dump().find("Current agent: newbie  Online\n"), std::string::npos);
  EXPECT_NE(
      Dump().find("  " + m + "  Offline [disabled]\n  helper  Offline [disabled]\n  ✓ newbie"),
      std::string::npos)
      << Dump();
}

// Clicks the items that have callbacks and collects the calls. The locals are captured by
// reference, so they must stay alive until the main thread has been joined.
TEST_F(TrayFixture, CallbacksFromClicks) {
  base::Mutex mu;
  std::vector<std::string> calls;
  auto record = [&](std::string s) {
    base::MutexLock lock(mu);
    calls.push_back(std::move(s));
  };
  base::OneShotEvent settings_ran, feedback_ran, switched;
  std::string dump_in_switch;
  TrayCallbacks cb;
  cb.on_switch_agent = [&](const std::string& id) {
    // Written before the event is set, so the test may read the dump without a lock once its wait
    // has returned.
    OnMain([&] { dump_in_switch = platform::DumpMenu(*app_.menu()); });
    record("switch " + id);
    switched.Set();
  };
  cb.on_new_task_slot = [&] { record("new"); };
  cb.on_switch_task_slot = [&](const std::string& id) { record("slot " + id); };
  cb.on_archive_task_slot = [&](const std::string& id) { record("archive " + id); };
  cb.on_settings = [&] { settings_ran.Set(); };
  cb.on_feedback = [&] { feedback_ran.Set(); };
  cb.on_auto_start = [&](bool wanted) {
    record(wanted ? "autostart on" : "autostart off");
    return false;  // the setting could not be changed
  };
  cb.on_quit = [&] { record("quit"); };
  TrayState s = BaseState();
  // Helper must be online: its row would otherwise be disabled and carry another title than the
  // one clicked.
  s.agent_status["helper"] = true;
  s.task_slots = {{"s1", "helper", "one", ""}, {"s2", "helper", "two", ""}};
  s.active_task_slot_id = "s1";
  Start(s, cb);

  Click("helper  Online");
  ASSERT_TRUE(test::WaitFor(switched, "switched"));
  EXPECT_NE(dump_in_switch.find("Current agent: helper  Online\n"), std::string::npos)
      << "the mark moves before the callback runs";
  EXPECT_NE(dump_in_switch.find("  ✓ helper  Online\n"), std::string::npos);
  Click("○ helper · two");
  Click("New task");
  // Archives s1 although s2 was just clicked: the click only calls the callback, and the active
  // slot stays until UpdateTaskSlots reports another.
  Click("End current task");
  Click("Start at login");
  Click("Settings...");
  ASSERT_TRUE(test::WaitFor(settings_ran, "settings ran"));
  Click("Feedback...");
  ASSERT_TRUE(test::WaitFor(feedback_ran, "feedback ran"));
  EXPECT_EQ(Dump().find("✓ Start at login"), std::string::npos)
      << "the callback kept the old state";
  Click("Quit");
  // Quit ends the main thread; exits_ is read only after the join.
  main_.join();
  EXPECT_EQ(exits_, 1);
  base::MutexLock lock(mu);
  // Sorted because the order in which the callbacks recorded their calls is not part of the check.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"archive s1", "autostart on", "new", "quit", "slot s2",
                                             "switch helper"}));
}

// Start at login while the menu is open: the mark the user reads is the setting read just
// before the menu showed; the setting then changes behind the menu (the desktop's own session
// settings). The click asks for the opposite of that mark, not of the setting it now finds,
// and the mark shows what the callback reports in force.
TEST_F(TrayFixture, StartAtLoginClickAsksForTheOppositeOfTheMarkShown) {
  std::atomic<bool> outside{false};  // the setting where it is kept
  base::Mutex mu;
  std::vector<bool> asked;
  TrayCallbacks cb;
  cb.auto_start_enabled = [&] { return outside.load(); };
  cb.on_auto_start = [&](bool wanted) {
    {
      base::MutexLock lock(mu);
      asked.push_back(wanted);
    }
    outside = wanted;
    return outside.load();
  };
  Start(BaseState(), cb);
  struct Step {
    const char* what;
    bool shown;   // the setting when the menu opens
    bool behind;  // what it is once changed behind the open menu
  };
  // In the first step the mark is off and the setting is turned on behind it, so the click must
  // ask for on; negating the setting found at that moment would ask for off. The second step is
  // the mirror image.
  const Step steps[] = {
      {"unchecked, turned on behind the menu", false, true},
      {"checked, turned off behind the menu", true, false},
  };
  // The unchecked pattern starts with a newline because the bare title would also match inside the
  // checked row.
  auto mark = [&](bool on) { return on ? "✓ Start at login\n" : "\nStart at login\n"; };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.what);
    outside = step.shown;
    app_.MenuAboutToShow();
    ASSERT_TRUE(test::WaitUntil([&] { return Dump().find(mark(step.shown)) != std::string::npos; },
                                "the mark read before the menu shows"))
        << Dump();
    // The menu is not told to show again after this change, so the mark still displays the earlier
    // value when the click arrives.
    outside = step.behind;
    Click("Start at login");
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          base::MutexLock lock(mu);
          // Exactly one call per step; the wait also ensures that asked[i] exists before it is
          // read below.
          return asked.size() == i + 1;
        },
        "the callback"));
    {
      base::MutexLock lock(mu);
      EXPECT_EQ(asked[i], !step.shown) << "the click asked for the opposite of the mark shown";
    }
    EXPECT_TRUE(test::WaitUntil([&] { return Dump().find(mark(!step.shown)) != std::string::npos; },
                                "the new mark"))
        << Dump();
  }
}

// A termination request that does not come from the menu must still call on_quit, exactly once,
// before the process exits once.
TEST_F(TrayFixture, OutsideTerminationRunsOnQuitThenQuits) {
  std::atomic<int> quits{0};
  TrayCallbacks cb;
  cb.on_quit = [&] { ++quits; };
  Start(BaseState(), cb);
  app_.InjectTerminationRequest();
  main_.join();
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(exits_, 1);
}

TEST_F(TrayFixture, UpdatesWhileTheMenuIsBuiltSeeNoHalfBuiltTray) {
  TrayState s = BaseState();
  // Built by hand instead of through Start, because the updaters must run before the launch and
  // the launched function must also raise set_up_done.
  tray_ = std::make_unique<Tray>(host_, pending_, TrayEnvironment{false, "global", "Korvalune"}, s,
                                 TrayCallbacks{});
  std::atomic<bool> stop{false};
  std::atomic<bool> set_up_done{false};
  std::atomic<int> passes_after_setup{0};
  std::vector<std::thread> updaters;
  for (int t = 0; t < 3; ++t) {
    updaters.emplace_back([&, t] {
      // Every updater makes at least one whole pass after the menu is complete, however
      // late the scheduler starts it.
      bool seen_complete = false;
      for (int i = 0; !seen_complete || !stop.load(); ++i) {
        // Sampled before the updates, so a counted pass began after set-up had finished. Sampled
        // afterwards, it could count a pass that had partly run against an unfinished menu.
        const bool complete = set_up_done.load();
        tray_->UpdateConnectionReadiness(i % 2 ? "ready" : "recovering", "helper");
        // The updaters disagree on helper's status, so its final state depends on timing and is
        // not checked. Each of them sends the same slot title and an empty active id, so those
        // rows come out the same whoever is last.
        tray_->UpdateAgentStatus("helper", (i + t) % 2 == 0);
        tray_->UpdateTaskSlots({{"s" + std::to_string(i), "helper", "x", ""}}, "");
        tray_->AddAgentWithStatus("agent" + std::to_string(t), true);
        tray_->UpdateAgent("helper");
        if (complete && !seen_complete) {
          seen_complete = true;
          ++passes_after_setup;
        }
      }
    });
  }
  Launch([&] {
    tray_->SetUp();
    set_up_done = true;
  });
  ASSERT_TRUE(
      test::WaitUntil([&] { return passes_after_setup.load() == 3; }, "a pass of every updater"));
  stop = true;
  // With the updaters joined, nothing changes the menu any more while it is dumped.
  for (std::thread& u : updaters) u.join();
  const std::string dump = Dump();
  EXPECT_NE(dump.find("Tasks\n  New task\n  End current task [disabled]\n  ○ helper · x\n"),
            std::string::npos)
      << dump;
  for (int t = 0; t < 3; ++t) {
    EXPECT_NE(dump.find("  agent" + std::to_string(t) + "  Online\n"), std::string::npos) << dump;
  }
}

// The tray runs for the life of the process: the resident guard's refresh every 5 s and the
// runtime's readiness and agent reports (each device and health check) may not pile anything
// up, whether the values change or stay.
TEST_F(TrayFixture, RefreshesAndReportsLeaveTheHeapAsItWas) {
  Start(BaseState());
  const std::string m = agent::DisplayName("mavlin");
  struct Case {
    std::string what;
    std::function<void(int)> tick;
    int iterations = test::kGrowthIterations;
  };
  const Case cases[] = {
      {"the resident guard's refresh",
       [&](int) {
         // Moves the test clock by one refresh period, then lets the resulting work finish so that
         // it falls within the measured tick.
         ASSERT_TRUE(env_.FastForwardBy(5s));
         Settle();
       }},
      {"a steady readiness and agent report",
       [&](int) {
         tray_->UpdateConnectionReadiness("ready", "mavlin");
         tray_->UpdateAgentStatus("mavlin", true);
       }},
      // Every change waits for the main loop several times: fewer of them.
      {"a flapping readiness and agent report",
       [&](int i) {
         tray_->UpdateConnectionReadiness(i % 2 ? "ready" : "recovering", "mavlin");
         tray_->UpdateAgentStatus("mavlin", i % 2 == 0);
       },
       test::kGrowthIterations / 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ExpectBoundedHeapGrowth(test::MeasureHeapGrowth(c.tick, c.iterations), c.what);
    // An ASSERT that fails inside a tick leaves only that lambda, so the loop has to look for it
    // and stop.
    if (HasFatalFailure()) return;
  }
  Settle();
  // The flapping case ends on an odd pass, which reports "ready" together with an offline agent.
  EXPECT_TRUE(Dump().starts_with("AI mouse: connected\nCurrent agent: " + m + "  Offline\n"))
      << Dump();
  OnMain([&] {
    const platform::ProcessControl& pc = app_.process();
    // Counted, not listed: the launch and every refresh.
    EXPECT_EQ(pc.automatic_termination_disabled_reasons,
              (std::map<std::string, int64_t, std::less<>>{
                  {"Mavlin tray host is a background service", 1},
                  {"Mavlin tray host is resident",
                   1 + test::kGrowthWarmup + test::kGrowthIterations}}));
  });
}

// With the UI switched off, starting the tray and sending it updates must simply return. There is
// no explicit check: the test passes if the calls come back.
TEST(ProcessTrayTest, GateOffStartsNothing) {
  const bool was = notification::UIEnabled();
  notification::SetUIEnabled(false);
  StartTray(BaseState(), {});  // returns at once
  UpdateTrayConnectionReadiness("ready", "x");
  AddTrayAgentWithStatus("x", true);
  UpdateTrayTaskSlots({}, "");
  // The switch is process-wide, so the earlier value is put back for the tests that follow.
  notification::SetUIEnabled(was);
}

}  // namespace
}  // namespace korvalune::systray
