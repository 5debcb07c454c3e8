/*
 * Drives the agent runtime through its health checks, discovery passes, user switches and spoken
 * tasks, and checks what reaches the manager, the cards, the tray and the configuration. Most
 * tests register agents, build the runtime, set the bridge's health status and codex_running_, and
 * then call one step directly with a HealthState they own. The two loop tests run the same steps
 * from timers on a fake clock. The fixture itself serves as the runtime's settings and bridge
 * probe, so it has to outlive the runtime, and state shared with the loops is atomic or guarded by
 * cfg_mu_.
 */
#include "core/tasks/agent_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "agent/bridge.h"
#include "agent/codex_agent.h"
#include "agent/http_agent.h"
#include "core/fake_agent_ui.h"
#include "core/tasks/codex_task.h"
#include "support/fake_bridge.h"
#include "support/fake_clock.h"
#include "support/heap_growth.h"
#include "support/log_capture.h"
#include "support/task_environment.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The runtime over a real manager and session store, a companion agent on a fake bridge, a
// Codex agent whose desktop application the test switches on and off, and a scripted agent
// "zed"; the menu order is mavlin, codex, zed. The fixture is the runtime's configuration (saves
// recorded as "<default>[ user]") and asks the fake bridge for the companion's health.
class AgentRuntimeTest : public ::testing::Test, public AgentSettings, public CompanionBridgeProbe {
 protected:
  AgentRuntimeTest()
      : dir_("korvalune-agentrt-"),
        env_(agent::BridgeEnvHook.Replace([this](std::string_view name) {
          if (name == "MAVLIN_BRIDGE_ADDR") return std::optional(bridge_.Base());
          if (name == "MAVLIN_BRIDGE_TOKEN") return std::optional(bridge_.Token());
          return std::optional<std::string>();
        })),
        manager_(clock_) {
    store_ = std::make_shared<agent::SessionStore>(dir_.path() / "sessions.json");
    manager_.SetSessionStore(store_);
    cfg_ = config::DefaultConfigFor("global");
  }
  ~AgentRuntimeTest() override {
    // The runtime goes before the fakes it points to. Opening the gate afterwards lets a zed turn
    // that is still blocked end, so the manager's workers can finish when manager_ is destroyed.
    runtime_.reset();
    gate_.Set();
  }

  // Kept out of the constructor so that a test can register agents and choose a default first. A
  // second call replaces the runtime, while the manager, store and records carry over.
  void Build() {
    AgentRuntime::Deps d;
    d.clock = &clock_;
    d.manager = &manager_;
    d.store = store_;
    d.cards = &cards_;
    d.tray = &tray_;
    d.codex_desktop_running = [this] { return codex_running_.load(); };
    // Makes "selvane" the one unsupported name, which the discovery tests use to show that an
    // unsupported agent is skipped.
    d.seams.supported = [](std::string_view, std::string_view id) { return id != "selvane"; };
    d.seams.menu_order = [](std::string_view) { return Strings{"mavlin", "codex", "zed"}; };
    d.seams.discover = [this] {
      // Counted before the lock is taken, so a test waiting on the counter learns that a pass has
      // begun, not that its agents are registered.
      discovered_calls_.fetch_add(1);
      std::lock_guard lock(cfg_mu_);
      return discovered_;
    };
    // Ignores the discovered endpoint and path and builds the fixture's own agent by name, so
    // "/bin/zed" in a test is never run.
    d.seams.create = [this](const AgentInfo& info,
                            const std::string&) -> std::shared_ptr<agent::Agent> {
      return Make(info.name);
    };
    d.seams.should_ensure_companion = [](const config::Config&) { return false; };
    // The fixture is passed twice, once as the settings and once as the bridge probe.
    runtime_ = std::make_unique<AgentRuntime>(std::move(d), *this, *this);
  }

  config::Config Current() const override {
    std::lock_guard lock(cfg_mu_);
    return cfg_;
  }
  // fn runs with cfg_mu_ held, and the mutex is not recursive: a callback that calls Current, Cfg
  // or Update would deadlock.
  void Update(const std::function<void(config::Config&)>& fn) override {
    std::lock_guard lock(cfg_mu_);
    fn(cfg_);
  }
  // Records the attempt before returning save_error_, so a save that fails also appears in saved_.
  base::Error Save(const config::Config& c) override {
    saved_.push_back(c.default_agent + (c.default_agent_user_selected ? " user" : ""));
    return save_error_;
  }
  std::string RedactForLog(std::string_view text) const override { return std::string(text); }
  bool Reachable(std::string_view endpoint) const override {
    // Read once, so a change made by another thread between the two tests below cannot mix two
    // answers.
    const int answer = bridge_answer_.load();
    if (answer >= 0) return answer == 1;
    return agent::MavlinEndpointReachable(endpoint);
  }

  std::shared_ptr<agent::Agent> Make(const std::string& name) {
    if (name == "mavlin") {
      return agent::NewMavlinKorvaluneAgent(bridge_.ChatEndpoint(), bridge_.Token(), "");
    }
    if (name == "codex") {
      return std::make_shared<agent::CodexAgent>("/bin/false", Strings{});
    }
    if (name == "zed") {
      auto zed = std::make_shared<test::ScriptedAgent>("zed");
      // Each turn waits for gate_ before it replies "zed done", which lets a test hold a task in
      // the running state for as long as it needs.
      zed->Script("zed done", {}, {}, &gate_);
      return zed;
    }
    // An unknown name gives null rather than an agent, so Register is only meant for the three
    // names above.
    return nullptr;
  }
  void Register(std::initializer_list<std::string> names) {
    for (const std::string& n : names) manager_.Register(n, Make(n));
  }
  void SetUserDefault(const std::string& name) {
    std::lock_guard lock(cfg_mu_);
    cfg_.default_agent = name;
    // An empty name clears the user's choice as well, so the two fields cannot disagree.
    cfg_.default_agent_user_selected = !name.empty();
  }
  config::Config Cfg() {
    std::lock_guard lock(cfg_mu_);
    return cfg_;
  }
  // The cards shown without waiting, as "title|body|type|seconds".
  Strings AsyncCards() const {
    Strings out;
    for (const test::CardCall& c : cards_.Calls()) {
      // Cards that are waited for are left out, so a reply or thinking card does not disturb the
      // comparisons.
      if (c.op != "async") continue;
      out.push_back(c.card.title + "|" + c.card.body + "|" + std::to_string(c.card.card_type) + "|" +
                    std::to_string(c.card.duration_sec));
    }
    return out;
  }
  // Brings the companion's recorded state online as the default.
  void CompanionOnlineAsDefault(AgentRuntime::HealthState& state) {
    // One successful check is what sets recorded["mavlin"], and later failures are counted only
    // from that state. The records are cleared at the end so that a test sees just what follows. A
    // failed ASSERT leaves this helper, not the calling test.
    manager_.SetDefault("mavlin");
    bridge_.SetHealthStatus(200);
    runtime_->HealthTick(state);
    ASSERT_TRUE(state.recorded["mavlin"]);
    cards_.Clear();
    tray_.Clear();
  }

  test::TestDir dir_;
  test::FakeBridge bridge_;
  base::Hook<std::optional<std::string>(std::string_view)>::Override env_;
  std::atomic<bool> codex_running_{true};
  // -1: the companion's health is asked of the fake bridge; 0 or 1: answered so at once (for
  // runs of many checks).
  std::atomic<int> bridge_answer_{-1};
  base::OneShotEvent gate_;  // releases zed's turns; outlives the manager's workers
  test::TaskEnvironment tasks_;
  // Refers into tasks_, which therefore has to be declared first; manager_ takes this clock in its
  // constructor.
  test::FakeClock& clock_ = tasks_.Clock();
  std::shared_ptr<agent::SessionStore> store_;
  agent::Manager manager_;
  test::FakeCards cards_;
  test::FakeTray tray_;
  mutable std::mutex cfg_mu_;
  config::Config cfg_;
  std::vector<AgentInfo> discovered_;
  std::atomic<int> discovered_calls_{0};
  Strings saved_;
  base::Error save_error_;
  // Declared last, so it would be destroyed first even without the explicit reset in the
  // destructor.
  std::unique_ptr<AgentRuntime> runtime_;
};

TEST_F(AgentRuntimeTest, CompanionThatStopsAnsweringIsLeftAfterTheThirdFailedCheck) {
  Register({"mavlin", "codex"});
  Build();
  AgentRuntime::HealthState state;
  CompanionOnlineAsDefault(state);
  test::LogCapture logs;
  // The limit is three in a row: the count goes 0, 1, 2 with the default unchanged, and the third
  // failure switches and sets it back to 0.
  bridge_.SetHealthStatus(503);
  runtime_->HealthTick(state);
  runtime_->HealthTick(state);
  EXPECT_TRUE(logs.Contains("Mavlin bridge 暂时无响应，等待重试: consecutive_failures=1/3"));
  EXPECT_TRUE(logs.Contains("Mavlin bridge 暂时无响应，等待重试: consecutive_failures=2/3"));
  EXPECT_EQ(manager_.GetDefault(), "mavlin");
  // A counted failure ends the tick: the Codex step waits for the next one.
  EXPECT_EQ(tray_.Lines(), (Strings{"status mavlin on", "status mavlin on"}));
  EXPECT_TRUE(cards_.Calls().empty());

  runtime_->HealthTick(state);
  EXPECT_TRUE(logs.Contains("Mavlin bridge 连续 3 次不可达，自动切换"));
  EXPECT_TRUE(logs.Contains("已切换到 codex"));
  EXPECT_EQ(manager_.GetDefault(), "codex");
  // Recorded as offline, so the next good answer counts as a return and can bring the companion
  // back.
  EXPECT_FALSE(state.recorded["mavlin"]);
  EXPECT_EQ(state.failures, 0);
  const product::CopySet copy = product::Copy(Cfg().ui.locale);
  EXPECT_EQ(AsyncCards(),
            Strings{copy.agent_switched_title + "|" +
                    copy.FallbackAgentBody(agent::DisplayName("mavlin"), "Codex") + "|0|3"});
  // The first two lines came from the two counted failures. The third check goes on to the Codex
  // step, which is why "status codex on" appears only here.
  const Strings tray = tray_.Lines();
  EXPECT_EQ(Strings(tray.begin() + 2, tray.end()),
            (Strings{"status mavlin off", "agent codex", "status codex on"}));
  EXPECT_TRUE(saved_.empty()) << "a fallback does not change the configuration";
}

TEST_F(AgentRuntimeTest, ARunningTaskPausesTheCountAndARecoveryResetsIt) {
  Register({"mavlin", "codex", "zed"});
  Build();
  AgentRuntime::HealthState state;
  CompanionOnlineAsDefault(state);
  test::LogCapture logs;
  bridge_.SetHealthStatus(503);
  runtime_->HealthTick(state);  // 1/3

  // A task runs (in zed's slot, the active one): checks are not counted.
  manager_.SetDefault("zed");
  auto task = manager_.SendTask(base::Context::Background(), "long job");
  ASSERT_TRUE(task);
  manager_.SetDefault("mavlin");
  runtime_->HealthTick(state);
  runtime_->HealthTick(state);
  EXPECT_TRUE(logs.Contains("Mavlin bridge 暂时无响应，但有任务执行中，跳过切换"));
  // Two more failed checks leave the count at 1: a running task neither raises nor clears it.
  // Otherwise these would have been failures two and three, and the default would have changed.
  EXPECT_EQ(state.failures, 1);
  gate_.Set();
  ASSERT_TRUE(
      test::WaitUntil([&] { return (*task)->Snapshot().first == agent::TaskStatus::kCompleted; },
                      "the task to end"));

  runtime_->HealthTick(state);  // counting resumes: 2/3
  EXPECT_TRUE(logs.Contains("consecutive_failures=2/3"));
  bridge_.SetHealthStatus(200);
  runtime_->HealthTick(state);
  // The message reports the failures being dropped, one from before the task and one after it, so
  // the total is 2.
  EXPECT_TRUE(logs.Contains("Mavlin bridge 已恢复，忽略短暂不可达: transient_failures=2"));
  EXPECT_EQ(state.failures, 0);
  EXPECT_EQ(manager_.GetDefault(), "mavlin");
  // A switch would have shown an async card, so their absence confirms that none happened along
  // the way.
  for (const test::CardCall& c : cards_.Calls()) EXPECT_NE(c.op, "async") << c.card.title;
}

TEST_F(AgentRuntimeTest, ABridgeThatNeverAnsweredIsNeverCounted) {
  Register({"mavlin", "codex"});
  manager_.SetDefault("mavlin");
  Build();
  bridge_.SetHealthStatus(503);
  AgentRuntime::HealthState state;
  // Five checks pass the limit of three, so a count wrongly started from the first failure would
  // have caused a switch to Codex.
  for (int i = 0; i < 5; ++i) runtime_->HealthTick(state);
  EXPECT_EQ(state.failures, 0);
  EXPECT_EQ(manager_.GetDefault(), "mavlin");
  EXPECT_EQ(tray_.Lines().front(), "status mavlin off");
}

TEST_F(AgentRuntimeTest, WithoutAFallbackTheNoAgentCardIsShownOnce) {
  Register({"mavlin"});
  Build();
  AgentRuntime::HealthState state;
  CompanionOnlineAsDefault(state);
  test::LogCapture logs;
  // Each round brings the companion back and then fails it three times, so the runtime looks for a
  // fallback twice. The single card expected below shows that recovery alone does not permit a
  // second one.
  for (int round = 0; round < 2; ++round) {
    bridge_.SetHealthStatus(200);
    runtime_->HealthTick(state);
    bridge_.SetHealthStatus(503);
    for (int i = 0; i < 3; ++i) runtime_->HealthTick(state);
  }
  EXPECT_TRUE(logs.Contains("无可用智能体可切换"));
  const product::CopySet copy = product::Copy(Cfg().ui.locale);
  EXPECT_EQ(AsyncCards(), Strings{copy.no_agent_title + "|" + copy.no_agent_body + "|4|5"});
  EXPECT_EQ(manager_.GetDefault(), "mavlin");

  // A later successful switch lets the card come again.
  Register({"zed"});
  // Zed is now usable, so this switch succeeds and lifts the block on the card. The next call then
  // finds nothing, since the bridge still answers 503 and codex is not registered, and the card
  // appears again.
  EXPECT_TRUE(runtime_->SwitchToFallbackAgent("mavlin"));
  manager_.SetDefault("zed");
  cards_.Clear();
  EXPECT_FALSE(runtime_->SwitchToFallbackAgent("zed"));
  EXPECT_EQ(AsyncCards(), Strings{copy.no_agent_title + "|" + copy.no_agent_body + "|4|5"});
}

TEST_F(AgentRuntimeTest, AReturningCompanionIsSwitchedToByTheUsersChoiceOrTheMenuOrder) {
  struct Case {
    std::string name;
    std::string user_default;  // "" for no choice
    bool codex_running;
    bool switches;
  };
  const std::vector<Case> cases = {
      {"user chose codex, codex runs", "codex", true, false},
      {"user chose codex, codex gone", "codex", false, true},
      {"no choice, codex later in the menu", "", true, true},
      {"user chose mavlin", "mavlin", true, true},
  };
  // The manager is shared by all cases, so each iteration registers the agents again and resets
  // the default, the user's choice and the cards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Register({"mavlin", "codex"});
    Build();
    SetUserDefault(c.user_default);
    codex_running_ = c.codex_running;
    manager_.SetDefault("codex");
    cards_.Clear();
    bridge_.SetHealthStatus(200);
    AgentRuntime::HealthState state;
    // Codex is recorded in its present state, so its presence is no change in this check. The
    // companion is left unrecorded, which makes its answer the one event under test.
    state.recorded["codex"] = c.codex_running;
    runtime_->HealthTick(state);
    EXPECT_EQ(manager_.GetDefault(), c.switches ? "mavlin" : "codex");
    const product::CopySet copy = product::Copy(Cfg().ui.locale);
    if (c.switches) {
      EXPECT_EQ(
          AsyncCards(),
          Strings{copy.agent_switched_title + "|" + agent::DisplayName("mavlin") +
                  (copy.IsEnglish() ? " is online. Switched automatically." : " 已上线，自动切换") +
                  "|3|3"});
      // Without a user choice the live configuration follows (unsaved).
      EXPECT_EQ(Cfg().default_agent, c.user_default.empty() ? "mavlin" : c.user_default);
    } else {
      EXPECT_TRUE(AsyncCards().empty());
    }
    EXPECT_TRUE(saved_.empty());
    runtime_.reset();
  }
}

TEST_F(AgentRuntimeTest, CodexDesktopPresenceMovesTheDefaultAwayAndBack) {
  Register({"mavlin", "codex"});
  Build();
  SetUserDefault("codex");
  manager_.SetDefault("codex");
  bridge_.SetHealthStatus(200);
  AgentRuntime::HealthState state;
  // Recorded as online beforehand, so the companion's good answer is not a return and cannot cause
  // the switch; only the Codex change can.
  state.recorded["mavlin"] = true;
  test::LogCapture logs;

  codex_running_ = false;
  runtime_->HealthTick(state);
  EXPECT_TRUE(logs.Contains("Codex 桌面端未运行"));
  EXPECT_EQ(manager_.GetDefault(), "mavlin");

  // Mavlin comes earlier in the menu, so the move back shows that the user's choice outranks the
  // menu order.
  codex_running_ = true;
  runtime_->HealthTick(state);
  EXPECT_TRUE(logs.Contains("Codex 桌面端已打开"));
  EXPECT_EQ(manager_.GetDefault(), "codex") << "the user's choice comes back";
  EXPECT_EQ(tray_.Lines().back(), "agent codex");

  // Codex gone with nothing else usable: it stays and waits.
  bridge_.SetHealthStatus(503);
  // Both are out now and zed is not registered, so no candidate is left. The default stays on
  // codex rather than becoming empty.
  codex_running_ = false;
  runtime_->HealthTick(state);
  EXPECT_TRUE(logs.Contains("Codex 桌面端未运行，暂无其他可用智能体，等其他智能体上线"));
  EXPECT_EQ(manager_.GetDefault(), "codex");
}

TEST_F(AgentRuntimeTest, FallbackTakesTheFirstUsableOtherAgentOfTheMenu) {
  struct Case {
    std::string name;
    Strings registered;
    bool bridge_up;
    bool codex_running;
    std::string unavailable;
    // An empty string means that no fallback was found.
    std::string want;
  };
  // The candidates are tried in the order mavlin, codex, zed, leaving out the unavailable one. In
  // the second case mavlin is that one and codex is not running, so the search reaches zed, which
  // needs neither the bridge nor the desktop application.
  const std::vector<Case> cases = {
      {"companion down, codex runs", {"mavlin", "codex", "zed"}, false, true, "mavlin", "codex"},
      {"companion down, codex gone", {"mavlin", "codex", "zed"}, false, false, "mavlin", "zed"},
      {"codex gone, companion up", {"mavlin", "codex"}, true, false, "codex", "mavlin"},
      {"codex gone, companion down", {"mavlin", "codex"}, false, false, "codex", ""},
      {"not registered is not usable", {"mavlin"}, true, true, "mavlin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager for each case keeps one case's registrations out of the next, which the last two
    // rows depend on. It is declared before the runtime that points to it, so it is destroyed
    // after it.
    agent::Manager manager(clock_);
    for (const std::string& n : c.registered) manager.Register(n, Make(n));
    AgentRuntime::Deps d;
    d.manager = &manager;
    d.cards = &cards_;
    d.tray = &tray_;
    d.codex_desktop_running = [this] { return codex_running_.load(); };
    d.seams.menu_order = [](std::string_view) { return Strings{"mavlin", "codex", "zed"}; };
    AgentRuntime runtime(std::move(d), *this, *this);
    bridge_.SetHealthStatus(c.bridge_up ? 200 : 503);
    codex_running_ = c.codex_running;
    EXPECT_EQ(runtime.FallbackAgentFor(c.unavailable), c.want);
  }
}

TEST_F(AgentRuntimeTest, DiscoveredAgentsAreRegisteredOnceAndMayBecomeTheDefault) {
  Build();
  test::LogCapture logs;
  // The result lists the names newly registered by this pass: selvane is refused as unsupported,
  // and the repeated scan further down returns nothing because zed is already known.
  EXPECT_EQ(runtime_->ScanAndRegisterDiscoveredAgents(
                {{"zed", "cli", "/bin/zed", "", ""}, {"selvane", "cli", "", "", ""}}),
            Strings{"zed"});
  EXPECT_EQ(manager_.GetDefault(), "zed") << "no default before: taken without a card";
  EXPECT_TRUE(AsyncCards().empty());
  EXPECT_TRUE(logs.Contains("动态发现并注册智能体: zed"));
  EXPECT_EQ(runtime_->ScanAndRegisterDiscoveredAgents({{"zed", "cli", "/bin/zed", "", ""}}),
            Strings{});

  // The companion comes before zed in the menu: switched to, with the online card.
  EXPECT_EQ(runtime_->ScanAndRegisterDiscoveredAgents(
                {{"mavlin", "http", bridge_.ChatEndpoint(), bridge_.Token(), ""}}),
            Strings{"mavlin"});
  EXPECT_EQ(manager_.GetDefault(), "mavlin");
  EXPECT_EQ(AsyncCards().size(), 1u);
  // The tray hears of the new agent first and then of the new default, so the menu already has the
  // entry when it is selected.
  EXPECT_EQ(tray_.Lines(), (Strings{"add zed on", "agent zed", "add mavlin on", "agent mavlin"}));
  // A slot created later gets an instance from the registered factory.
  ASSERT_TRUE(manager_.StartNewSession("zed"));
}

// The loops check every few seconds for as long as the process runs: a health check and a
// discovery pass may not pile anything up, whether the agents stay as they are or come and go
// (each change switches the default, with its card, tray report and saved choice; the fakes'
// records of those are dropped as they come).
TEST_F(AgentRuntimeTest, LoopBodiesLeaveTheHeapAsItWas) {
  Register({"mavlin", "codex", "zed"});
  Build();
  // Keeps the log lines of the many iterations from being output or collected during the
  // measurement.
  test::DiscardLog quiet;
  discovered_ = {{"mavlin", "http", bridge_.ChatEndpoint(), bridge_.Token(), ""},
                 {"codex", "cli", "/bin/false", "", ""},
                 {"zed", "cli", "/bin/zed", "", ""},
                 {"selvane", "cli", "", "", ""}};
  // Shared by all the cases, so each starts from the state the one before it left, as a
  // long-running loop would.
  AgentRuntime::HealthState state;
  int switches = 0;  // of the default agent
  // Called inside every measured iteration; otherwise the fakes' own lists would grow and be taken
  // for growth in the runtime.
  auto forget = [&] {
    cards_.Clear();
    tray_.Clear();
    std::lock_guard lock(cfg_mu_);
    saved_.clear();
  };
  struct Case {
    std::string name;
    std::function<void(int)> tick;
  };
  const std::vector<Case> cases = {
      {"a health check, the companion online and Codex running",
       [&](int) {
         bridge_answer_ = 1;
         codex_running_ = true;
         runtime_->HealthTick(state);
       }},
      {"a health check, the companion silent and Codex gone",
       [&](int) {
         bridge_answer_ = 0;
         codex_running_ = false;
         runtime_->HealthTick(state);
       }},
      {"a health check, the companion and Codex coming and going",
       [&](int i) {
         // The companion changes every 4 checks and Codex every 6, so the pattern repeats after 24
         // and covers all four combinations. A silent stretch of 4 is long enough to reach the
         // limit of three failures.
         bridge_answer_ = (i / 4) % 2 == 0 ? 1 : 0;
         codex_running_ = (i / 6) % 2 == 0;
         const std::string before = manager_.GetDefault();
         runtime_->HealthTick(state);
         if (manager_.GetDefault() != before) ++switches;
       }},
      {"a discovery pass over known and unsupported agents",
       [&](int) { EXPECT_TRUE(runtime_->ScanAndRegisterDiscoveredAgents(discovered_).empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ExpectBoundedHeapGrowth(test::MeasureHeapGrowth([&](int i) {
                                    c.tick(i);
                                    forget();
                                  }),
                                  c.name);
  }
  // Guards against a vacuous result: if the default hardly ever moved, the bounded heap would say
  // nothing about the switching path.
  EXPECT_GT(switches, test::kGrowthIterations / 100) << "the default follows the agents";
  EXPECT_EQ(manager_.GetRegisteredNames().size(), 3u);
}

TEST_F(AgentRuntimeTest, LoopsFollowTheirCadenceOnTheClockAndStopPromptly) {
  Build();
  runtime_->StartAgentDiscoveryLoop();
  // Discovery: a pass at once, then every 3 s for the first minute, then every 30 s.
  std::vector<int> seconds;
  int elapsed = 0;
  int seen = 0;
  // Records the fake time of each new pass. It waits for the counter because the loop runs on
  // another thread and may lag behind the clock.
  auto wait_pass = [&] {
    ASSERT_TRUE(test::WaitUntil([&] { return discovered_calls_.load() > seen; }, "a pass"));
    seen = discovered_calls_.load();
    seconds.push_back(elapsed);
  };
  wait_pass();
  while (elapsed < 120) {
    // Advancing before both timers are armed would let a loop set its timer from the later time
    // and shift every following pass.
    ASSERT_TRUE(clock_.WaitForTimers(2));  // both loops wait for their next run
    ASSERT_TRUE(tasks_.FastForwardBy(3s));
    elapsed += 3;
    // From 63 to 117 seconds a pass is awaited only at 90. An unexpected pass in between would not
    // fail here at once, but it would spoil the recorded times or the total checked at the end.
    if (elapsed <= 60 || elapsed % 30 == 0) {
      wait_pass();
    }
  }
  std::vector<int> want;
  // Gives 0, 3, up to 60, which is 21 passes; with 90 and 120 the total is 23.
  for (int s = 0; s <= 60; s += 3) want.push_back(s);
  want.push_back(90);
  want.push_back(120);
  EXPECT_EQ(seconds, want);
  EXPECT_EQ(discovered_calls_.load(), static_cast<int>(want.size()));
  runtime_->StopLoops();  // stops both timers; returns without advancing the clock
  // A second stop must be harmless, since the runtime may already be stopped when it is asked
  // again.
  runtime_->StopLoops();
}

TEST_F(AgentRuntimeTest, TheHealthLoopLeavesAndRetakesTheCompanionOnTheClock) {
  Register({"mavlin", "codex"});
  manager_.SetDefault("mavlin");
  Build();
  runtime_->StartAgentDiscoveryLoop();
  // One call is one health check. The second wait keeps a check that is still running from being
  // judged too early.
  auto tick = [&] {
    ASSERT_TRUE(clock_.WaitForTimers(2));
    ASSERT_TRUE(tasks_.FastForwardBy(3s));
    ASSERT_TRUE(clock_.WaitForTimers(2));  // both loops done and armed again
  };
  tick();  // the first check finds the companion online
  bridge_.SetHealthStatus(503);
  // Three failed checks, 9 seconds of fake time, bring the default to codex.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(manager_.GetDefault(), "codex");
  EXPECT_EQ(Cfg().default_agent, "") << "a fallback leaves the configuration alone";

  bridge_.SetHealthStatus(200);
  // Leaving takes three failures, but coming back takes a single good answer.
  tick();
  EXPECT_EQ(manager_.GetDefault(), "mavlin") << "first in the menu, and no user choice";
  EXPECT_EQ(Cfg().default_agent, "mavlin");
  EXPECT_EQ(AsyncCards().size(), 2u);  // the fallback card, then the online card
  runtime_->StopLoops();
}

TEST_F(AgentRuntimeTest, UserChoicesFromTheTraySaveTheDefaultAndLogASaveFailure) {
  Register({"mavlin", "zed"});
  manager_.SetDefault("mavlin");
  Build();
  test::LogCapture logs;

  runtime_->SwitchAgent("zed");
  EXPECT_EQ(manager_.GetDefault(), "zed");
  // The " user" suffix shows that a choice from the tray is stored as the user's own, unlike the
  // slot activation further down.
  EXPECT_EQ(saved_, Strings{"zed user"});
  EXPECT_TRUE(logs.Contains("默认智能体已切换为 zed，并新建任务槽: "));
  const std::string zed_slot = manager_.GetActiveSessionID();

  // The save error comes after the manager has switched, so the failure is logged and neither
  // rolls the switch back nor makes the call return false.
  save_error_ = base::Error("disk full");
  EXPECT_TRUE(runtime_->TrySwitchAgent("mavlin"));
  EXPECT_EQ(manager_.GetDefault(), "mavlin") << "the switch stays in effect";
  EXPECT_TRUE(logs.Contains("保存默认智能体失败: disk full"));
  EXPECT_TRUE(logs.Contains("默认智能体已切换为: mavlin"));
  save_error_ = base::Error();

  // Activating zed's slot makes zed the default and saves it (not as the user's choice).
  saved_.clear();
  {
    // The tray choices above set this flag. Clearing it shows that activating a slot does not set
    // it again, so the save reads "zed" and not "zed user".
    std::lock_guard lock(cfg_mu_);
    cfg_.default_agent_user_selected = false;
  }
  EXPECT_TRUE(runtime_->SwitchTaskSlot(zed_slot));
  EXPECT_EQ(manager_.GetDefault(), "zed");
  EXPECT_EQ(saved_, Strings{"zed"});
  EXPECT_EQ(tray_.Lines().back(), "agent zed");
  // The slot is already active and zed is already the default, so the call succeeds without
  // another save.
  EXPECT_TRUE(runtime_->ActivateTaskSlot(zed_slot));
  EXPECT_EQ(saved_.size(), 1u) << "an unchanged default is not saved again";
  EXPECT_FALSE(runtime_->ActivateTaskSlot("slot_gone"));

  const auto slots = runtime_->GetTaskSlots();
  ASSERT_EQ(slots.size(), 2u);
  auto zed_row = std::find_if(slots.begin(), slots.end(),
                              [&](const systray::TaskSlotState& s) { return s.id == zed_slot; });
  ASSERT_NE(zed_row, slots.end());
  EXPECT_EQ(zed_row->agent, "zed");
  EXPECT_EQ(zed_row->status, "待发送");
  EXPECT_TRUE(runtime_->ArchiveTaskSlot(zed_slot));
  EXPECT_TRUE(logs.Contains("结束任务: session=" + zed_slot));
  ASSERT_FALSE(runtime_->NewTaskSlot());
  EXPECT_TRUE(logs.Contains("新建任务: session="));
}

TEST_F(AgentRuntimeTest, SwitchesToMissingOrStoppedAgentsAreRefusedWithACard) {
  Register({"mavlin"});
  manager_.SetDefault("mavlin");
  Build();
  // Mavlin stays registered but does not answer, so it counts as installed but not running, while
  // codex was never registered and counts as not installed.
  bridge_.SetHealthStatus(503);
  const std::string slot = manager_.StartNewSession("mavlin")->id;
  Register({"zed"});
  manager_.SetDefault("zed");
  // Gives zed the active slot, so the later check that the active slot is not mavlin's can detect
  // a wrong switch.
  ASSERT_TRUE(manager_.StartNewSession("zed"));

  EXPECT_FALSE(runtime_->TrySwitchAgent("codex"));
  EXPECT_FALSE(runtime_->TrySwitchAgent("mavlin"));
  // Opening a slot is refused when its agent is not running, with the same card as choosing that
  // agent directly.
  EXPECT_FALSE(runtime_->SwitchTaskSlot(slot));
  EXPECT_EQ(manager_.GetDefault(), "zed");
  EXPECT_NE(manager_.GetActiveSessionID(), slot);
  const product::CopySet copy = product::Copy(Cfg().ui.locale);
  const std::string shown = agent::DisplayName("mavlin");
  EXPECT_EQ(AsyncCards(),
            (Strings{copy.switch_failed_title + "|" + copy.AgentNotInstalledBody("Codex") + "|4|3",
                     copy.switch_failed_title + "|" + copy.AgentNotRunningBody(shown) + "|4|3",
                     copy.switch_failed_title + "|" + copy.AgentNotRunningBody(shown) + "|4|3"}));
  // Lists registered agents only, so codex is absent rather than false.
  EXPECT_EQ(runtime_->GetAgentStatus(),
            (std::map<std::string, bool>{{"mavlin", false}, {"zed", true}}));
  EXPECT_TRUE(saved_.empty());
}

TEST_F(AgentRuntimeTest, SpokenTaskFallsBackWhenTheCompanionDoesNotAnswer) {
  Register({"mavlin", "zed"});
  manager_.SetDefault("mavlin");
  Build();
  bridge_.SetHealthStatus(503);
  test::LogCapture logs;
  // Sending checks the bridge itself and falls back on the first failure, without waiting for
  // three health checks.
  runtime_->SendToAgent("帮我整理会议纪要");
  // The cast holds because Make builds zed as a ScriptedAgent.
  auto* zed = static_cast<test::ScriptedAgent*>(manager_.GetAgent("zed").get());
  // Waits for the turn to start, not to end: the gate is still closed, and the fixture's
  // destructor opens it.
  ASSERT_TRUE(
      test::WaitFor(std::async(std::launch::async, [&] { zed->started.Wait(); }), "zed's turn"));
  EXPECT_EQ(manager_.GetDefault(), "zed");
  EXPECT_TRUE(logs.Contains("默认智能体的 bridge 不可达，尝试切换"));
  EXPECT_TRUE(logs.Contains("任务已提交"));
  const auto slots = manager_.ListSessions();
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots[0].agent, "zed");
}

TEST_F(AgentRuntimeTest, SpokenTaskWithoutAnyUsableAgentIsNotSent) {
  Register({"mavlin"});
  manager_.SetDefault("mavlin");
  Build();
  bridge_.SetHealthStatus(503);
  runtime_->SendToAgent("帮我整理会议纪要");
  EXPECT_TRUE(manager_.ListSessions().empty());
  // The bridge may have recorded health requests, so the test rules out the chat target rather
  // than expecting an empty list.
  for (const auto& r : bridge_.Requests()) EXPECT_NE(r.target, "/v1/chat/completions");
  // A marker left behind would let a later task take a thinking card that belongs to this unsent
  // one.
  EXPECT_FALSE(runtime_->Cards().ConsumePreShownThinkingCard("mavlin"))
      << "the pre-shown marker is cleared";
}

// Registers a scripted agent under the name codex in place of the one from Make, so the text it
// receives can be read back.
TEST_F(AgentRuntimeTest, NewTaskPrefixOpensAFreshCodexSlot) {
  auto codex = std::make_shared<test::ScriptedAgent>("codex");
  manager_.Register("codex", codex);
  manager_.SetDefault("codex");
  Build();
  const std::string first = manager_.StartNewSession("codex")->id;
  // Only the prefix: a new slot, a card and nothing sent.
  runtime_->SendToAgent("，新任务。");
  EXPECT_NE(manager_.GetActiveSessionID(), first);
  const product::CopySet copy = product::Copy(Cfg().ui.locale);
  EXPECT_EQ(AsyncCards(),
            Strings{copy.new_task_created_title + "|" + copy.new_task_created_body + "|3|2"});
  EXPECT_EQ(manager_.ListSessions().size(), 2u);
  for (const auto& s : manager_.ListSessions()) EXPECT_EQ(s.turns, 0) << s.id;

  // With a request after the prefix, only the request goes, in another fresh slot.
  runtime_->SendToAgent("新建任务：写单元测试");
  ASSERT_TRUE(test::WaitUntil([&] { return codex->started.IsSet(); }, "the Codex turn"));
  EXPECT_EQ(codex->Texts(), Strings{"写单元测试"});
  EXPECT_EQ(manager_.ListSessions().size(), 3u);
  for (const auto& slot : manager_.ListSessions()) {
    EXPECT_EQ(slot.turns, slot.id == manager_.GetActiveSessionID() ? 1 : 0) << slot.id;
  }

  // Without the prefix the text goes to the active slot as it is.
  EXPECT_FALSE(CodexNewTaskText("帮我看看").requested);
}

TEST_F(AgentRuntimeTest, ASwitchWhileATaskRunsLeavesTheTaskToFinishInItsSlot) {
  Register({"zed", "mavlin"});
  manager_.SetDefault("zed");
  Build();
  // Installed before the task is sent, because the reply card checked at the end depends on the
  // runtime hearing that the task finished.
  runtime_->InstallHandlers(nullptr, nullptr);
  auto task = manager_.SendTask(base::Context::Background(), "长任务");
  ASSERT_TRUE(task);
  // Taken before the switch, which makes another slot the active one.
  const std::string zed_slot = (*task)->session_id;
  runtime_->SwitchAgent("mavlin");
  EXPECT_NE(manager_.GetActiveSessionID(), zed_slot);
  // The running zed slot is kept next to the new mavlin slot instead of being replaced by it.
  EXPECT_EQ(tray_.Slots().size(), 2u);

  // Zed's turn is held until here, so the switch is certain to have happened while the task was
  // running.
  gate_.Set();
  // The finished task's reply card brings its slot and agent back.
  ASSERT_TRUE(cards_.WaitOpened(1));
  EXPECT_EQ(cards_.Calls().back().card.body, "zed done");
  EXPECT_EQ(manager_.GetActiveSessionID(), zed_slot);
  EXPECT_EQ(manager_.GetDefault(), "zed");
  cards_.Close();
}

}  // namespace
}  // namespace korvalune::core
