/*
 * Tests the App from construction through device, text and speech work to shutdown, with fakes in
 * place of the mouse, the agents, the desktop and the network. The fixture supplies options bound
 * to a temporary home and a fake clock and wraps the construction steps so that they leave entries
 * in a journal; a test changes those options, builds the App from them and then drives it through
 * its own methods or a scripted mouse. Where a call is meant to block, it runs on a second thread
 * while the test holds a lease or gate, or moves the fake clock past a limit. Two tests use the
 * health function and the write lease directly, without an App.
 */
#include "core/app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/bridge.h"
#include "base/sync.h"
#include "config/paths.h"
#include "core/action_fakes.h"
#include "core/link/device_health.h"
#include "core/testing/hermetic_app.h"
#include "core/text/owned_range.h"
#include "core/text/typing.h"
#include "device/native_button_isolation.h"
#include "device/testing/fake_mouse.h"
#include "notification/cards.h"
#include "platform/privacy.h"
#include "product/identity.h"
#include "stt/batch_clients.h"
#include "stt/builder.h"
#include "stt/realtime_dictation.h"
#include "support/fake_bridge.h"
#include "support/fake_clock.h"
#include "support/fake_recognizer.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/scoped_desktop.h"
#include "support/scoped_env.h"
#include "support/sleep_hook_clock.h"
#include "support/task_environment.h"
#include "support/wait.h"
#include "support/word_coded_speech.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;

using test::Journal;

// An agent that answers nothing and whose Close can be held at a gate. The gate lets a test keep
// the clean-up stuck for as long as it needs; without one, Close returns at once.
class FakeAgent final : public agent::Agent {
 public:
  explicit FakeAgent(std::string name, base::OneShotEvent* close_gate = nullptr)
      : name_(std::move(name)), close_gate_(close_gate) {}
  base::Error Cancel() override { return {}; }
  agent::ChatResult Chat(const base::Context&, std::string_view) override { return {}; }
  base::Error Close() override {
    // Counted before the event is set, so a test that has seen close_entered can already read
    // closed as 1, even while Close is still held at the gate.
    closed.fetch_add(1);
    close_entered.Set();
    if (close_gate_) test::WaitFor(*close_gate_, "the agent's close to be let through");
    return {};
  }
  std::string Name() const override { return name_; }
  base::Error Warmup() override { return {}; }
  std::atomic<int> closed{0};
  base::OneShotEvent close_entered;

 private:
  std::string name_;
  // Not owned, and null when Close should not wait. The event has to outlive every Close call that
  // may be waiting on it.
  base::OneShotEvent* close_gate_;
};

// A Bluetooth mouse whose reconnection can be turned off, noting its calls as `name`.
std::shared_ptr<device::MouseDevice> Mouse(bool connected, Journal* journal = nullptr,
                                           std::string name = "mouse") {
  return std::make_shared<test::WithAutoReconnect<test::FakeMouse>>(
      test::FakeMouse::Options{.kind = device::ConnectionKind::kBLE,
                               .name = std::move(name),
                               .journal = journal,
                               .connected = connected});
}

// A Bluetooth mouse with a readiness record, connected as the record's transport says.
std::shared_ptr<device::MouseDevice> HealthMouse(device::DeviceHealth health) {
  return std::make_shared<test::WithHealth<test::WithAutoReconnect<test::FakeMouse>>>(
      test::FakeMouse::Options{.kind = device::ConnectionKind::kBLE, .health = std::move(health)});
}

// A speech client that recognises nothing and sets an event when warmed. The event belongs to the
// test and must live longer than the client.
class WarmSTT final : public stt::STT, public stt::Warmable {
 public:
  explicit WarmSTT(base::OneShotEvent* warmed) : warmed_(warmed) {}
  base::Result<std::string> Transcribe(const base::Context&, std::string_view) override {
    return std::string();
  }
  void Warmup() override { warmed_->Set(); }

 private:
  base::OneShotEvent* warmed_;
};

// The fixture's members are built in the order they are declared: dir_ reads home_ and clock_
// refers into tasks_, so neither may move above its source. The options capture the fixture for
// its journal and clock, so an App made from them must end before the fixture does, as a local of
// the test body does.
class AppTest : public ::testing::Test {
 protected:
  // Options that touch nothing outside the test's home and record each construction step.
  AppOptions Options(config::Config cfg = config::DefaultConfigFor("global")) {
    AppOptions o = test::HermeticAppOptions(home_, std::move(cfg));
    o.clock = &clock_;
    // The wrappers take over the functions the hermetic options came with. A test that assigns one
    // of these options afterwards replaces the wrapper too, and that step then leaves no journal
    // entry.
    o.load_config = Journaled("load", std::move(o.load_config));
    o.open_sessions = Journaled("sessions", std::move(o.open_sessions));
    o.build_stt = Journaled("stt", std::move(o.build_stt));
    o.agents.discover = Journaled("discover", std::move(o.agents.discover));
    // Replaced outright and not wrapped: the call is only noted, so a test can count how often
    // shutdown asks for the removal.
    o.remove_pid_file = [this] { journal_.Add("pid-removed"); };
    return o;
  }
  // f, noting `event` in the journal before each call.
  template <class R, class... A>
  std::function<R(A...)> Journaled(std::string event, std::function<R(A...)> f) {
    // The event is noted before f runs, so the journal shows the order in which steps begin, and a
    // step that fails is still listed. The wrapper is never empty, even around an empty f, and
    // calling it would then throw.
    return [this, event = std::move(event), f = std::move(f)](A... a) {
      journal_.Add(event);
      return f(std::forward<A>(a)...);
    };
  }

  test::HermeticHome home_{"korvalune-app"};
  const std::filesystem::path dir_ = home_.Path();
  test::TaskEnvironment tasks_;
  test::FakeClock& clock_ = tasks_.Clock();
  Journal journal_;
};

// Pins the order of the construction steps: configuration, sessions and speech client come first,
// then the hook, and after it the companion, agent discovery and task slots.
TEST_F(AppTest, ConstructionRunsTheConfigurationHookAfterTheSpeechClientAndBeforeTheCompanion) {
  AppOptions o = Options();
  std::shared_ptr<stt::STT> seen_in_hook;
  bool manager_ready_in_hook = false;
  o.configure = [&](App& app) {
    journal_.Add("configure");
    // The control API answers from here on: the App's getters must work already.
    seen_in_hook = app.STT();
    // Both are empty because discovery has not run yet. The point is that the getters can be
    // called at this stage and give an empty answer.
    manager_ready_in_hook = app.GetRegisteredAgents().empty() && app.GetDefaultAgent().empty();
    EXPECT_EQ(app.GetConfig().distribution, "global");
  };
  o.agents.should_ensure_companion = [](const config::Config&) { return true; };
  o.agents.ensure_companion = [this](const config::Config&) { journal_.Add("companion"); };
  o.on_task_slots = [this](const std::string&, const std::vector<agent::TaskSession>&) {
    journal_.Add("slots");
  };

  auto app = App::NewAppWithOptions(std::move(o));
  EXPECT_TRUE(manager_ready_in_hook);
  // The whole list is compared, so a step that is missing, repeated or out of place fails the
  // test, not only a misplaced hook.
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"load", "sessions", "stt", "configure",
                                                         "companion", "discover", "slots"}));
  // The keys have their first generation as soon as construction returns, without a call to
  // Start().
  EXPECT_EQ(app->Keys().Generation(), 1u);
}

// The check function says yes here, so only the embedded flag can be what keeps the companion from
// being started.
TEST_F(AppTest, EmbeddedConstructionNeverStartsTheCompanion) {
  AppOptions o = Options();
  o.embedded = true;
  o.agents.should_ensure_companion = [](const config::Config&) { return true; };
  o.agents.ensure_companion = [this](const config::Config&) { journal_.Add("companion"); };
  auto app = App::NewAppWithOptions(std::move(o));
  for (const auto& e : journal_.Events()) EXPECT_NE(e, "companion");
}

// Discovery finds the same single agent in each case; what varies is the configured list and
// whether the agent can be created. An empty list lets the discovered agent in, while a list
// naming only codex leaves mavlin out and logs codex as skipped.
TEST_F(AppTest, RegistersSupportedDiscoveredAgentsAndPicksTheDefault) {
  struct Case {
    std::string name;
    std::vector<std::string> associated;
    bool agent_can_talk = true;
    std::vector<std::string> registered;
    std::string default_agent;
    std::string log;
  };
  const std::vector<Case> cases = {
      {.name = "empty list registers the discovered",
       .associated = {},
       .agent_can_talk = true,
       .registered = {"mavlin"},
       .default_agent = "mavlin",
       .log = "注册智能体: mavlin (type=http)"},
      {.name = "associated but not discovered",
       .associated = {"codex"},
       .agent_can_talk = true,
       .registered = {},
       .default_agent = "",
       .log = "跳过注册当前发行版不支持的智能体: codex"},
      {.name = "agent that cannot talk",
       .associated = {"mavlin"},
       .agent_can_talk = false,
       .registered = {},
       .default_agent = "",
       .log = "跳过注册智能体: mavlin（当前环境不可通信）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a message logged by an earlier case cannot satisfy this one.
    test::LogCapture logs;
    config::Config cfg = config::DefaultConfigFor("global");
    cfg.agents.associated = c.associated;
    AppOptions o = Options(cfg);
    o.agents.discover = [] {
      return std::vector<AgentInfo>{{"mavlin", "http", "", "http://x", "k"}};
    };
    o.agents.create = [&](const AgentInfo& info,
                          const std::string&) -> std::shared_ptr<agent::Agent> {
      // A null agent is how the factory reports that it cannot be reached. The App must then skip
      // it, log the reason and leave the default empty.
      if (!c.agent_can_talk) return nullptr;
      return std::make_shared<FakeAgent>(info.name);
    };
    auto app = App::NewAppWithOptions(std::move(o));
    EXPECT_EQ(app->GetRegisteredAgents(), c.registered);
    EXPECT_EQ(app->GetDefaultAgent(), c.default_agent);
    // The discovery line is expected in all three cases, since it reports what was found and not
    // what was registered.
    EXPECT_TRUE(logs.Contains("发现 1 个智能体: [mavlin]"));
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
  }
}

TEST_F(AppTest, StartWarmsTheSpeechClientAndRunsTheMonitorUntilShutdown) {
  base::OneShotEvent warmed;
  AppOptions o = Options();
  o.build_stt = [&](const config::STTConfig&, stt::DeviceIDResolver) {
    return std::make_shared<WarmSTT>(&warmed);
  };
  std::atomic<int> ticks{0};
  // Both device probes answer no, so the monitor has nothing to adopt and goes on running until
  // shutdown.
  o.devices.has_dongle_24g = [&] {
    ticks.fetch_add(1);
    return false;
  };
  o.devices.has_command_ble = [](const base::Context&) { return false; };
  auto app = App::NewAppWithOptions(std::move(o));
  app->Start();
  EXPECT_TRUE(warmed.WaitFor(10s));
  EXPECT_TRUE(app->Devices().MonitorRunning());
  // The monitor runs on its own, so the test first waits until a timer is pending on the fake
  // clock. Time moved before that would not count towards a timer set later.
  clock_.WaitForTimers(1);
  ASSERT_TRUE(tasks_.FastForwardBy(250ms));
  app->Shutdown();
  // Shutdown has to have ended the monitor by the time it returns; the test does not wait any
  // further for it.
  EXPECT_FALSE(app->Devices().MonitorRunning());
}

// Four threads call Shutdown together. The clean-up must run a single time, yet no caller may
// return before it is done.
TEST_F(AppTest, ShutdownRunsTheCleanUpOnceForConcurrentCallers) {
  test::LogCapture logs;
  auto mouse = Mouse(true, &journal_, "mouse");
  auto standby = Mouse(false, &journal_, "standby");
  auto app = App::NewAppWithOptions(Options());
  app->Devices().SetCurrent(mouse);
  app->Devices().SetStandbyBLE(standby);

  // Every caller returns only once the clean-up has run, whoever ran it.
  std::atomic<int> returned_early = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      app->Shutdown();
      // The completion message marks the end of the clean-up, so a caller that returns and does
      // not find it came back too soon. The count is checked on the main thread after the joins.
      if (!logs.Contains("退出完成")) returned_early.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(returned_early.load(), 0) << "a caller returned before the shutdown had finished";

  int removed = 0;
  // Each comparison adds 0 or 1, so removed ends as the number of pid file removals. Four callers
  // must still give 1.
  for (const auto& e : journal_.Events()) removed += e == "pid-removed";
  EXPECT_EQ(removed, 1);
  auto events = journal_.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "mouse.disconnect"), events.end());
  // The standby device is retired: reconnection off before the disconnect.
  auto off = std::find(events.begin(), events.end(), "standby.no-reconnect");
  auto gone = std::find(events.begin(), events.end(), "standby.disconnect");
  ASSERT_NE(off, events.end());
  EXPECT_LT(off, gone);
  EXPECT_TRUE(logs.Contains("正在退出..."));
  EXPECT_TRUE(logs.Contains("退出完成"));
  // The clean-up has a time limit on the fake clock, which this test never moves, so the timeout
  // message must not appear.
  EXPECT_FALSE(logs.Contains("清理超时"));
}

// With neither a current nor a standby mouse there is nothing to disconnect, and the clean-up must
// still reach its last message.
TEST_F(AppTest, ShutdownWithoutDeviceStillCompletes) {
  test::LogCapture logs;
  auto app = App::NewAppWithOptions(Options());
  app->Shutdown();
  EXPECT_TRUE(logs.Contains("退出完成"));
}

// Calls Shutdown directly while a recording is running, so Shutdown itself has to do what an
// earlier BeginShutdown would have done: cancel the capture and release the voice key.
TEST_F(AppTest, ShutdownWithoutBeginShutdownCancelsTheRecordingAndTurnsIsolationOff) {
  std::vector<std::pair<device::Button, bool>> isolation;
  // The hook writes into the vector above it and is declared before the App, so both are still
  // there for isolation calls made while the App is being destroyed.
  auto hook = device::SetNativeButtonIsolationHook.Replace(
      [&](device::Button b, bool on) { isolation.emplace_back(b, on); });
  test::Journal devices;
  auto rx =
      std::make_shared<test::ScriptedMouse>(device::ConnectionKind::kDongle24G, "rx", &devices);
  AppOptions o = Options();
  o.devices.has_dongle_24g = [] { return true; };
  o.devices.new_dongle_24g = [rx]() -> std::shared_ptr<device::MouseDevice> { return rx; };
  o.devices.has_command_ble = [](const base::Context&) { return false; };
  auto app = App::NewAppWithOptions(std::move(o));
  // The two probes and the factory lead adoption to rx: a receiver is reported, the factory hands
  // out the scripted mouse, and the Bluetooth probe finds nothing.
  ASSERT_TRUE(app->Devices().TryAdoptAvailableDevice("test"));
  ASSERT_TRUE(app->Recording().StartVoiceRecordingWithTiming(VoiceRecordingMode::kAgent, {}));
  isolation.clear();  // the key binding at construction set the voice key's isolation
  app->Shutdown();
  // The journal tells a cancelled capture from a stopped one. A recording cut off by shutdown is
  // cancelled, where a normal key release stops the capture and goes on to recognition.
  EXPECT_TRUE(devices.Has("rx.cancel-capture"));
  EXPECT_FALSE(app->Recording().Recording());
  // The vector was emptied after the recording began, so this one entry comes from the shutdown:
  // isolation switched off for the voice key, with no repeat.
  ASSERT_EQ(isolation.size(), 1u);
  EXPECT_EQ(isolation[0], std::make_pair(device::Button::kVoice, false));
}

// Shutdown runs on another thread because it blocks until the lease taken here is given back.
// Meanwhile a new writer must get an error at once and not wait.
TEST_F(AppTest, ALeaseHeldAtShutdownIsDrainedAndLaterWritersAreRefused) {
  auto app = App::NewAppWithOptions(Options());
  auto lease = app->AcquireDictationWrite();
  ASSERT_TRUE(lease.has_value());

  auto shutdown = std::async(std::launch::async, [&] { app->Shutdown(); });
  // BeginShutdown has run once the check refuses; the drain still waits for the held lease.
  while (!app->CheckDictationWriteAllowed()) std::this_thread::yield();
  // The fake clock stands still, so the drain cannot reach its own limit. A shutdown that returned
  // within these 50ms would have ignored the held lease.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  auto late = app->AcquireDictationWrite();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), ErrDictationTextSessionExpired()));
  EXPECT_TRUE(base::Is(app->CheckDictationWriteAllowed(), ErrDictationTextSessionExpired()));

  (*lease)();
  (*lease)();  // a second release gives nothing back twice
  ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  // The refusal is permanent: the drain being over does not open the App to writers again.
  EXPECT_EQ(app->AcquireDictationWrite().has_value(), false);
}

// The lease is held throughout, so only the drain's time limit can let shutdown go on. Moving the
// fake clock by 10s reaches that limit without a real wait.
TEST_F(AppTest, AWriterStuckPastTheDrainLimitDoesNotHoldShutdown) {
  test::LogCapture logs;
  auto app = App::NewAppWithOptions(Options());
  auto lease = app->AcquireDictationWrite();
  ASSERT_TRUE(lease.has_value());
  auto shutdown = std::async(std::launch::async, [&] { app->Shutdown(); });
  // A pending timer shows that the drain has begun to wait. Moving the clock before then would
  // leave the limit a full 10s away.
  clock_.WaitForTimers(1);
  ASSERT_TRUE(tasks_.FastForwardBy(10s));
  ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  // The count in the message is the number of leases still out, here the one taken above. It is
  // given back only after shutdown has returned, which must do no harm.
  EXPECT_TRUE(logs.Contains("等待听写写入结束超时，继续退出: writers=1"));
  (*lease)();
}

// The agent's Close blocks at the gate, so the clean-up cannot finish and Shutdown has to give up
// after its limit of 3s on the fake clock.
TEST_F(AppTest, AnAgentWhoseCloseHangsTimesTheCleanUpOut) {
  test::LogCapture logs;
  // Declared before the agent and the App so that it is destroyed after them, since a Close in
  // progress still waits on it.
  base::OneShotEvent release_close;
  auto agent = std::make_shared<FakeAgent>("mavlin", &release_close);
  auto app = App::NewAppWithOptions(Options());
  app->AgentManager().Register("mavlin", agent);

  auto shutdown = std::async(std::launch::async, [&] { app->Shutdown(); });
  // Seeing Close entered proves that the clean-up has reached the agent and is stuck there, and
  // not merely slow to start. Only then is the clock moved past the limit.
  ASSERT_TRUE(agent->close_entered.WaitFor(30s));
  clock_.WaitForTimers(1);
  ASSERT_TRUE(tasks_.FastForwardBy(3s));
  ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(logs.Contains("清理超时，强制退出"));
  // The two endings exclude each other: a shutdown that timed out must not also report that it
  // completed.
  EXPECT_FALSE(logs.Contains("退出完成"));
  EXPECT_EQ(agent->closed.load(), 1);
  release_close.Set();  // the clean-up worker ends; the App joins it when dropped
}

// The count is in characters and not bytes: the two characters of the first case take six bytes in
// UTF-8, and the text must say 2. With redaction off, the text comes back unchanged.
TEST_F(AppTest, RedactTextCountsCharacters) {
  struct Case {
    bool redact;
    std::string in, out;
  };
  for (const Case& c :
       std::vector<Case>{{true, "你好", "[redacted 2 chars]"}, {false, "abc", "abc"}}) {
    config::Config cfg = config::DefaultConfigFor("global");
    cfg.diagnostics.redact_text = c.redact;
    auto app = App::NewAppWithOptions(Options(cfg));
    EXPECT_EQ(app->RedactText(c.in), c.out);
  }
}

// The two answers read different parts of the health record. IsConnected needs the transport and
// the buttons ready, while IsPhysicalMouseConnected needs the link word to be online. So a mouse
// with its link up but its buttons not ready gives false and true, and one with an unfamiliar link
// word gives true and false.
TEST_F(AppTest, ConnectionTestsFollowTheDeviceHealth) {
  struct Case {
    std::string name;
    std::shared_ptr<device::MouseDevice> mouse;
    bool connected, physical;
  };
  auto health = [](bool transport, bool button, std::string link) {
    device::DeviceHealth h;
    h.transport_ready = transport;
    h.button_ready = button;
    h.physical_link = std::move(link);
    return h;
  };
  const std::vector<Case> cases = {
      {"no device", nullptr, false, false},
      {"ready and online", HealthMouse(health(true, true, "online")), true, true},
      {"buttons not ready", HealthMouse(health(true, false, "online")), false, true},
      {"odd link word", HealthMouse(health(true, true, "sideways")), true, false},
      {"no health, connected", Mouse(true), true, false},
      {"no health, disconnected", Mouse(false), false, false},
  };
  auto app = App::NewAppWithOptions(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One App serves all the cases, so each answer must come from the mouse set here and not from
    // one remembered from the case before.
    app->Devices().SetCurrent(c.mouse);
    EXPECT_EQ(app->IsConnected(), c.connected);
    EXPECT_EQ(app->IsPhysicalMouseConnected(), c.physical);
  }
  app->Devices().SetCurrent(nullptr);
}

// A mouse without a health record gets one worked out from whether it is connected. Connected
// gives ready flags but an unknown link, because the connection alone does not prove the physical
// state; disconnected gives offline.
TEST(RuntimeDeviceHealthTest, ADeviceWithoutHealthRecordGetsOneFromItsConnection) {
  test::FakeMouse on(test::FakeMouse::Options{.connected = true});
  test::FakeMouse off(test::FakeMouse::Options{.connected = false});
  auto h = RuntimeDeviceHealth(on);
  EXPECT_EQ(h.physical_link, "unknown");
  EXPECT_EQ(h.recovery_state, "unknown");
  EXPECT_TRUE(h.transport_ready && h.button_ready && h.receiver_ready);
  // Audio is the one readiness that is not inferred from a live connection.
  EXPECT_FALSE(h.audio_ready);
  auto o = RuntimeDeviceHealth(off);
  EXPECT_EQ(o.physical_link, "offline");
  EXPECT_EQ(o.recovery_state, "disconnected");
  // A link word outside the known ones is not passed on. With false as the second argument it
  // becomes offline.
  EXPECT_EQ(NormalizePhysicalLink("weird", false), "offline");
}

// Checks the lease on its own clock. Once a drain is waiting, a new writer queues behind it, so a
// steady flow of writers cannot keep the drain from its turn. Here the late writer waits and gets
// in afterwards, whereas the App turns it away during shutdown.
TEST(DictationWriteLeaseTest, AWaitingDrainLetsNoNewWriterIn) {
  test::FakeClock clock;
  DictationWriteLease lease;
  auto first = lease.Acquire();
  ASSERT_TRUE(first.has_value());
  auto drain = std::async(std::launch::async, [&] { return lease.LockExclusive(clock, 10s); });
  // The drain's time limit is now pending on the clock, which means it found the lease held and is
  // waiting. The second writer must start after this point for the order to be certain.
  clock.WaitForTimers(1);
  // A reader arriving while the drain waits queues behind it.
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    auto l = lease.Acquire();
    ASSERT_TRUE(l.has_value());
    second_in = true;
    (*l)();
  });
  // The first lease is still out and the clock does not move, so the drain can neither succeed nor
  // time out yet.
  EXPECT_EQ(drain.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(second_in);
  (*first)();
  // True means that the drain got the lease exclusively, not that its 10s ran out.
  EXPECT_TRUE(drain.get());
  // The first lease is back, but the drain now holds the lock, so the second writer stays outside
  // until UnlockExclusive.
  EXPECT_FALSE(second_in);
  lease.UnlockExclusive();
  second.join();
  EXPECT_TRUE(second_in);
}

// A connected Bluetooth mouse with a profile and a cloud device id.
std::shared_ptr<device::MouseDevice> ProfiledMouse(std::string profile, std::string cloud) {
  return std::make_shared<test::WithProfile<test::WithCloudID<test::FakeMouse>>>(
      test::FakeMouse::Options{
          .connected = true, .profile = std::move(profile), .cloud_id = std::move(cloud)});
}

// The id is trimmed and filled up with zeros on the left to 32 characters: six digits get 26 zeros
// and four get 28. A missing mouse, a missing or unfamiliar profile and an empty id all give an
// empty string, so an absent id never turns into 32 zeros.
TEST_F(AppTest, RuntimeCloudDeviceIDIsNormalizedOnlyForTheKnownProfiles) {
  struct Case {
    std::shared_ptr<device::MouseDevice> mouse;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, ""},
      {std::make_shared<test::FakeMouse>(test::FakeMouse::Options{.connected = true}), ""},
      {ProfiledMouse(std::string(device::kProfileCommandBLE0601), " a1b2c3 "),
       std::string(26, '0') + "a1b2c3"},
      {ProfiledMouse(std::string(device::kProfileDongle24G), "00ff"),
       std::string(28, '0') + "00ff"},
      {ProfiledMouse("some_other_profile", "a1b2c3"), ""},
      {ProfiledMouse(std::string(device::kProfileCommandBLE0601), ""), ""},
  };
  auto app = App::NewAppWithOptions(Options());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    static_cast<void>(app->Devices().SetCurrent(cases[i].mouse));
    EXPECT_EQ(app->RuntimeCloudDeviceID(), cases[i].want) << "case " << i;
  }
  static_cast<void>(app->Devices().SetCurrent(nullptr));
}

// Builds one snapshot from four sources, namely the current mouse, the configuration, the agents
// and the recorded permission issues, and then a second one after a permission check is installed.
TEST_F(AppTest, RuntimeStatusReadsTheDeviceConfigurationAgentsAndPermissionIssues) {
  config::Config cfg = config::DefaultConfigFor("global");
  cfg.ui.locale = "en";
  // The process is not trusted for Accessibility: without installed checks the runtime asks
  // the system, so the issue stays.
  platform::PrivacyStates untrusted;
  untrusted.accessibility = false;
  // The hook hands out a reference to this local object, so it is declared before the hook and the
  // App and outlives both.
  platform::Privacy privacy(untrusted);
  auto keep = platform::PrivacyHook.Replace([&]() -> platform::Privacy& { return privacy; });
  auto app = App::NewAppWithOptions(Options(cfg));
  device::DeviceHealth health;
  health.connection_type = device::ConnectionKind::kDongle24G;
  health.transport_ready = true;
  health.receiver_ready = true;
  health.physical_link = "online";
  health.recovery_state = "recovering";
  static_cast<void>(app->Devices().SetCurrent(
      std::make_shared<test::WithHealth<test::WithVoiceCapture<test::FakeMouse>>>(
          test::FakeMouse::Options{.health = health, .voice = true})));
  app->Permissions().Record("accessibility", "user_action", "Privacy_Accessibility", false);

  RuntimeStatus s = app->GetRuntimeStatus("1.2.3");
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.connected);
  // The link is online and the transport is ready, but the recovery state still decides the
  // readiness word.
  EXPECT_EQ(s.readiness, "recovering");
  EXPECT_EQ(s.connection_type, "24g");
  EXPECT_TRUE(s.supports_voice);
  EXPECT_EQ(s.details["locale"], "en");
  EXPECT_EQ(s.details["distribution"], "global");
  // No agent is registered, and the key is still present with an empty array, so a reader need not
  // handle it as missing.
  EXPECT_EQ(s.details["registeredAgents"], base::Json::array());
  ASSERT_TRUE(s.details.contains("permissionIssues"));
  EXPECT_EQ(s.details["permissionIssues"][0]["kind"], "accessibility");
  // States are listed only for permissions that have an installed check, and none is installed
  // yet.
  EXPECT_FALSE(s.details.contains("permissionStates"));

  // Once a check reports Accessibility granted, the next snapshot drops the issue.
  RuntimePermissionPreflights checks;
  checks.Accessibility = [] { return true; };
  app->Permissions().SetPreflights(checks);
  // The status is a copy made at the time of the call, so it has to be fetched again to see the
  // effect of the new check.
  s = app->GetRuntimeStatus("1.2.3");
  EXPECT_FALSE(s.details.contains("permissionIssues"));
  // The granted answer is now listed as a state, while the recorded issue has gone without anyone
  // clearing it by hand.
  EXPECT_EQ(s.details["permissionStates"]["accessibility"]["granted"], true);
  static_cast<void>(app->Devices().SetCurrent(nullptr));
}

}  // namespace
// Covers three links between the App and the text layer: the target status shown in the snapshot,
// the hand-off waiting for writers, and deliveries refused once shutdown has begun.
TEST_F(AppTest, TheTextChannelSharesTheWriteLeaseAndServesTheTargetStatus) {
  auto app = App::NewAppWithOptions(Options());
  // Noted through a free function, with no App passed in. The status call has to fetch it from the
  // text layer.
  text::NoteDictationTargetStatus("element", "focused_element", "passed");
  RuntimeStatus s = app->GetRuntimeStatus("1.2.3");
  ASSERT_TRUE(s.details.contains("voiceTarget"));
  EXPECT_EQ(s.details["voiceTarget"]["validation"], "passed");
  EXPECT_EQ(s.details["voiceTarget"]["protectionLevel"], "element");

  // The hand-off waits on the App's own write lease.
  const std::uint64_t handed_off = app->Handoff().Epoch();
  auto write = app->AcquireDictationWrite();
  ASSERT_TRUE(write.has_value());
  // Run on a second thread because it must block while the write lease is held; on this thread the
  // lease could never be released.
  auto handoff = std::async(std::launch::async, [&] { app->HandOffDictationInput(); });
  EXPECT_EQ(handoff.wait_for(50ms), std::future_status::timeout);
  (*write)();
  ASSERT_EQ(handoff.wait_for(30s), std::future_status::ready);
  // The epoch was read before the hand-off, so a rise of exactly one shows that it took place
  // once.
  EXPECT_EQ(app->Handoff().Epoch(), handed_off + 1);

  // A translation arriving after shutdown began is refused with the lease's error.
  const text::VoiceTranslationDeliveryContext ctx =
      app->TranslationDelivery().BeginVoiceTranslationDelivery();
  // The delivery was begun before this call, so its context is still the latest one and the
  // refusal can only come from the closed lease.
  app->BeginShutdown();
  EXPECT_TRUE(base::Is(app->TranslationDelivery().InsertVoiceTranslationForDelivery(ctx, "x"),
                       ErrDictationTextSessionExpired()));
  app->Shutdown();
}

}  // namespace korvalune::core

namespace korvalune::core {
namespace {

// Recognises nothing and has no warm-up, which is enough where a test needs a speech client to
// exist but never sends it audio.
class SilentSTT final : public stt::STT {
 public:
  base::Result<std::string> Transcribe(const base::Context&, std::string_view) override {
    return std::string();
  }
};

// The cloud recogniser and a receiver that has not read the mouse's id yet: the voice start is
// refused with the receiver's card and the status lists the device issue of that start.
TEST_F(AppTest, AVoiceStartWithoutTheMouseIDIsRefusedAndTheStatusListsTheIssue) {
  config::Config cfg = config::DefaultConfigFor("global");
  cfg.stt.provider = "lumenvale-cloud";
  AppOptions o = Options(cfg);
  o.build_stt = [](const config::STTConfig&, stt::DeviceIDResolver) {
    return std::make_shared<SilentSTT>();
  };
  auto app = App::NewAppWithOptions(std::move(o));
  // Cards show nothing here, as in an embedded start.
  const bool ui = notification::UIEnabled();
  // The switch is shared by the whole process, so its old value is kept above and put back at the
  // end of the test.
  notification::SetUIEnabled(false);
  test::Journal devices;
  auto rx =
      std::make_shared<test::ScriptedMouse>(device::ConnectionKind::kDongle24G, "rx", &devices);
  // The receiver counts as ready, which leaves the missing id as the only reason for the refusal.
  rx->SetReady(true);
  static_cast<void>(app->Devices().SetCurrent(rx));

  EXPECT_FALSE(app->EnsureCloudSTTDeviceIDReady("voice_agent", VoiceRecordingMode::kAgent));
  RuntimeStatus s = app->GetRuntimeStatus("1.2.3");
  ASSERT_TRUE(s.details.contains("deviceIssues"));
  EXPECT_EQ(s.details["deviceIssues"][0]["kind"], "cloudDeviceIdMissing");
  // The source is the name passed to the readiness check, so the status can tell which kind of
  // start was refused.
  EXPECT_EQ(s.details["deviceIssues"][0]["source"], "voice_agent");
  EXPECT_EQ(app->RuntimeCloudDeviceID(), "");

  // Once the receiver has read the id, the speech client's resolver gets it and the issue goes.
  rx->SetCloudID("0A1BFF");
  // The same call that recorded the issue also clears it when it succeeds; the next snapshot no
  // longer has the key at all.
  EXPECT_TRUE(app->EnsureCloudSTTDeviceIDReady("voice_agent", VoiceRecordingMode::kAgent));
  s = app->GetRuntimeStatus("1.2.3");
  EXPECT_FALSE(s.details.contains("deviceIssues"));
  // The letters keep their case, and 26 zeros fill the six digits up to 32.
  EXPECT_EQ(app->RuntimeCloudDeviceID(), std::string(26, '0') + "0A1BFF");
  static_cast<void>(app->Devices().SetCurrent(nullptr));
  notification::SetUIEnabled(ui);
}

// The keys are bound at construction: a click of the receiver's M key goes from the device
// through the key machines to the action dispatch, which posts Return into the desktop; the
// AI key's click opens the companion.
TEST_F(AppTest, AKeyGestureOnTheMouseReachesTheActionDispatch) {
  test::ScopedDesktop desktop;
  const std::int32_t pid = desktop.AddApp(5151, "com.example.chat", "hello");
  std::atomic<int> opened{0};
  // Made with kDesktopKeys, so key events are not kept by the fake but go on to the default
  // services and end in the simulated desktop's log. Only the opening of the companion is
  // replaced, by a counter.
  test::FakeSystemServices system(test::FakeSystemServices::kDesktopKeys);
  system.open_workspace = [&]() -> base::Error {
    opened.fetch_add(1);
    return {};
  };
  test::Journal devices;
  auto rx =
      std::make_shared<test::ScriptedMouse>(device::ConnectionKind::kDongle24G, "rx", &devices);
  AppOptions o = Options();
  // The App is given a pointer, so the services are declared before it and outlive it.
  o.system = &system;
  o.devices.has_dongle_24g = [] { return true; };
  o.devices.new_dongle_24g = [rx]() -> std::shared_ptr<device::MouseDevice> { return rx; };
  o.devices.has_command_ble = [](const base::Context&) { return false; };
  auto app = App::NewAppWithOptions(std::move(o));
  ASSERT_TRUE(app->Devices().TryAdoptAvailableDevice("test"));
  ASSERT_EQ(app->Devices().Current(), rx);

  // Only key-down events for the application in front are counted, so one posted Return, which is
  // a press and a release, counts as 1.
  auto returns = [&] {
    int n = 0;
    for (const platform::DesktopEvent& e : desktop->Log()) {
      if (e.kind == platform::DesktopEventKind::kSystemKeyDown && e.pid == pid &&
          e.key_code == kKeyReturn) {
        ++n;
      }
    }
    return n;
  };
  rx->Key(device::Button::kM, device::Action::kPress);
  rx->Key(device::Button::kM, device::Action::kRelease);
  // The test waits for the posted event because the gesture may still be on its way to the
  // dispatch when Key() returns.
  EXPECT_TRUE(test::WaitUntil([&] { return returns() == 1; }, "Return posted by the M key"));
  EXPECT_EQ(opened.load(), 0);

  rx->Key(device::Button::kAI, device::Action::kPress);
  rx->Key(device::Button::kAI, device::Action::kRelease);
  EXPECT_TRUE(test::WaitUntil([&] { return opened.load() == 1; }, "the companion opened"));
  // The count of Returns has not moved, so the AI key's click did not set off the M key's action
  // as well.
  EXPECT_EQ(returns(), 1);
  app->Shutdown();
}

// A long press of the voice key on the simulated receiver dictates: the recording goes to the
// local recogniser as one request and its text is typed into the focused field of the
// application in front.
TEST_F(AppTest, APressHoldReleaseOnTheMouseTypesTheRecognisedTextIntoTheFocusedField) {
  test::ScopedProxyEnv proxy_env;
  test::ScopedEnv no_ledger("KORVALUNE_QUALITY_LEDGER_DISABLED", "1");
  test::ScopedDesktop desktop;
  // Pauses between typed characters use this clock and return at once. The App's other waits stay
  // on the fixture's fake clock, which the test moves itself.
  test::SleepHookClock no_typing_pause;
  no_typing_pause.sleep = [](base::Duration) {};
  const test::WordCodedSpeech speech = test::ChineseSpeech();
  test::FakeRecognizer recogniser(speech);
  const std::int32_t editor = desktop.AddApp(7101, "com.example.editor", "> ");

  test::Journal devices;
  auto rx =
      std::make_shared<test::ScriptedMouse>(device::ConnectionKind::kDongle24G, "rx", &devices);
  rx->SetCapturedPCM(speech.pcm());
  config::Config cfg = config::DefaultConfigFor("global");
  cfg.stt.provider = std::string(product::kProviderCustom);
  cfg.button.b_key_longpress_threshold_ms = 150;
  AppOptions o = Options(cfg);
  // The real HTTP client is used, pointed at the fake recogniser, so the request is built and its
  // answer read by product code.
  o.build_stt = [&](const config::STTConfig&, stt::DeviceIDResolver) -> std::shared_ptr<stt::STT> {
    return std::make_shared<stt::OpenAICompatibleSTT>(recogniser.URL(), "k", "", "");
  };
  o.text_pause_clock = &no_typing_pause;
  o.devices.has_dongle_24g = [] { return true; };
  o.devices.new_dongle_24g = [rx]() -> std::shared_ptr<device::MouseDevice> { return rx; };
  o.devices.has_command_ble = [](const base::Context&) { return false; };
  auto app = App::NewAppWithOptions(std::move(o));
  ASSERT_TRUE(app->Devices().TryAdoptAvailableDevice("test"));

  rx->Key(device::Button::kVoice, device::Action::kPress);
  // The key is held until the recording is running. Letting go before the 150ms threshold set
  // above would be a click and would start no dictation.
  ASSERT_TRUE(test::WaitUntil([&] { return app->Recording().Recording(); }, "the long press"));
  EXPECT_TRUE(devices.Has("rx.start-capture"));
  rx->Key(device::Button::kVoice, device::Action::kRelease);
  // The tail hold and the pause before typing run on the App's clock.
  const std::string want = "> " + speech.Text() + "。";
  // The clock moves in steps of 20ms because the waits follow one another: a later one is set only
  // after an earlier one has ended, and a single jump could pass before it exists. The field keeps
  // its first "> " and gains the words and a closing full stop.
  EXPECT_TRUE(tasks_.FastForwardUntil([&] { return desktop->FieldText(editor) == want; }, 20ms,
                                      "the recognised text in the field"));
  EXPECT_TRUE(devices.Has("rx.stop-capture"));
  const auto requests = recogniser.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The byte count equals that of the whole speech, so neither the start nor the tail of the
  // recording was lost on the way.
  EXPECT_EQ(requests[0].pcm_bytes, static_cast<std::int64_t>(speech.pcm().size()));
  app->Shutdown();
}

// The translations' text channel is the text layer's: a spoken translation is typed into the
// application in front when its recording started, a target that changed meanwhile is refused
// with the error the translation component tells apart, and the selection is read from the
// desktop.
TEST_F(AppTest, TheTranslationTextChannelDeliversThroughTheTextLayer) {
  test::ScopedDesktop desktop;
  test::SleepHookClock no_pauses;  // no pause between typed runs
  no_pauses.sleep = [](base::Duration) {};
  const std::int32_t editor = desktop.AddApp(6101, "com.example.editor", "> ");
  AppOptions o = Options();
  o.text_pause_clock = &no_pauses;
  auto app = App::NewAppWithOptions(std::move(o));
  TranslationTextChannel& channel = app->TranslationText();

  const VoiceTranslationDeliveryContext first = channel.BeginVoiceTranslationDelivery();
  ASSERT_FALSE(first.capture_err);
  // An empty error means success, so ASSERT_FALSE here requires that the text was typed.
  ASSERT_FALSE(channel.InsertVoiceTranslationForDelivery(first, "Good morning"));
  EXPECT_EQ(desktop->FieldText(editor), "> Good morning");

  const VoiceTranslationDeliveryContext second = channel.BeginVoiceTranslationDelivery();
  // The new application comes to the front after the second delivery began in the editor, so its
  // target no longer matches.
  desktop.AddApp(6102, "com.example.browser", "search");
  EXPECT_TRUE(base::Is(channel.InsertVoiceTranslationForDelivery(second, "late"),
                       ErrVoiceTranslationTargetChanged()));
  // The first context is out of date because a second delivery was begun after it, and it gets
  // that error even though the front application has changed as well.
  EXPECT_TRUE(base::Is(channel.InsertVoiceTranslationForDelivery(first, "old"),
                       ErrVoiceTranslationSuperseded()));
  // Neither refused text was typed: the editor still holds only the first translation.
  EXPECT_EQ(desktop->FieldText(editor), "> Good morning");

  // The pair is the start and length of the selection: four characters from index 5 of "pick this
  // word" are "this".
  desktop.AddApp(6103, "com.example.notes", "pick this word",
                 std::pair<std::size_t, std::size_t>{5, 4});
  base::Result<std::string> selected = channel.ReadSelectedText();
  ASSERT_TRUE(selected.has_value()) << selected.error().Message();
  EXPECT_EQ(*selected, "this");
  app->Shutdown();
}

}  // namespace
}  // namespace korvalune::core

namespace korvalune::core {
namespace {

// The speech client as built: the settings it was made from.
class SettingsSTT final : public stt::STT, public stt::Warmable {
 public:
  // The parameter has the member's name: inside the initialiser it is the parameter that is moved
  // from, while the name outside the brackets is the member.
  SettingsSTT(config::STTConfig settings, std::atomic<int>* warmups)
      : settings(std::move(settings)), warmups_(warmups) {}
  base::Result<std::string> Transcribe(const base::Context&, std::string_view) override {
    return std::string();
  }
  void Warmup() override { warmups_->fetch_add(1); }
  const config::STTConfig settings;

 private:
  std::atomic<int>* warmups_;
};

// A change of speech settings has to reach three places: the App's configuration, the client in
// use and the file. When the file cannot be written, the first two still change and the caller
// gets the error.
TEST_F(AppTest, SpeechSettingsAreSavedAndInUseAndAFailedSaveIsReported) {
  std::atomic<int> warmups{0};
  AppOptions o = Options();
  o.build_stt = [&](const config::STTConfig& s, stt::DeviceIDResolver) {
    return std::make_shared<SettingsSTT>(s, &warmups);
  };
  auto app = App::NewAppWithOptions(std::move(o));
  auto client_settings = [&] {
    auto* client = dynamic_cast<SettingsSTT*>(app->STT().get());
    // If the client is missing or of another type, this stands in with a provider no test sets, so
    // the comparison fails with a readable value and not with a null access.
    return client ? client->settings : config::STTConfig{"<none>", "", "", "", ""};
  };
  const std::filesystem::path file = dir_ / ".korvalune" / "config.json";

  ASSERT_FALSE(app->UpdateSTTConfig(" Korvalune-Cloud ", "", "", ""));
  const config::STTConfig cloud = app->GetConfig().stt;
  // The name was given with spaces and capitals and is stored in its settled form. The empty
  // endpoint and language are filled in with defaults.
  EXPECT_EQ(cloud.provider, "lumenvale-cloud");
  EXPECT_EQ(cloud.endpoint, product::DefaultSTTProviderFor("domestic").endpoint);
  EXPECT_EQ(cloud.language, "zh");
  EXPECT_EQ(client_settings(), cloud) << "the client follows the new settings";
  // Read back from disk through the normal loader, so the check does not depend on what the App
  // holds in memory.
  EXPECT_EQ(config::LoadFrom(file, "global").stt, cloud) << "and so does the file";
  // The warm-up need not have run when the update returns, so the count is waited for.
  ASSERT_TRUE(test::WaitUntil([&] { return warmups.load() == 1; }));

  // The file cannot be replaced: the error comes back, the settings and client stay in use.
  // (Its folder is a loop of links: nothing there can be kept aside or written, even by root.)
  std::filesystem::rename(file.parent_path(), dir_ / "moved");
  std::filesystem::create_symlink(".korvalune", file.parent_path());
  base::Error err = app->UpdateSTTConfig("openai", "https://o.example/t", "k", "whisper-1");
  ASSERT_TRUE(err);
  // The message has to name the file, so that the user can see what could not be saved.
  EXPECT_NE(err.Message().find("config.json"), std::string::npos) << err.Message();
  const config::STTConfig custom = app->GetConfig().stt;
  EXPECT_EQ(custom.provider, "openai");
  EXPECT_EQ(custom.endpoint, "https://o.example/t");
  EXPECT_EQ(custom.language, "zh") << "a language already set is kept";
  EXPECT_EQ(client_settings(), custom);
  // A second warm-up shows that a new client was built and put to work in spite of the failed
  // save.
  ASSERT_TRUE(test::WaitUntil([&] { return warmups.load() == 2; }));
}

}  // namespace
}  // namespace korvalune::core

namespace korvalune::core {
namespace {

// Follows the credentials from the companion's file to the dial. The App reads the bridge's
// address and token from the home, asks the bridge for credentials and opens the realtime session
// with what it answers.
TEST_F(AppTest, TheCloudClientsRealtimeSessionsConnectWithTheCompanionsCredentials) {
  // Environment lookups for the bridge find nothing, so the address and token can only come from
  // the file written below.
  auto env =
      agent::BridgeEnvHook.Replace([](std::string_view) { return std::optional<std::string>(); });
  test::ScopedEnv realtime(stt::kRealtimeDictationEnv, nullptr);
  test::FakeBridge bridge;
  std::filesystem::create_directories(dir_ / ".mavlin");
  std::ofstream(dir_ / ".mavlin" / "mavlin-bridge.json")
      << R"({"addr":")" << bridge.Base() << R"(","token":")" << bridge.Token() << R"("})";
  // Each field has its place in the dial: streamUrl becomes the address, accessToken the bearer
  // header and tenantId the tenant-id header.
  bridge.SetCredentialsReply(
      200, R"({"accessToken":"at-7","tenantId":"tenant-3","streamUrl":"wss://rt.example/v1"})");

  // A promise takes one value only and would throw on a second, so the test counts on a single
  // dial.
  std::promise<std::pair<std::string, net::Headers>> dialed;
  auto dial = stt::RealtimeDial.Replace(
      [&](const base::Context&, std::string_view url, const net::WebSocketDialOptions& options)
          -> base::Result<std::shared_ptr<net::WebSocketConn>> {
        dialed.set_value({std::string(url), options.headers});
        // The dial fails on purpose once its arguments are noted: only the request matters, and no
        // connection is opened.
        return std::unexpected(base::Error("not dialled in this test"));
      });

  config::Config cfg = config::DefaultConfigFor("global");
  cfg.stt = {"lumenvale-cloud", "", "", "", "zh"};
  AppOptions o = Options(cfg);
  // Cleared after Options(), which had put a journaling wrapper there.
  o.build_stt = nullptr;  // the product's builder
  auto app = App::NewAppWithOptions(std::move(o));
  auto* streaming = dynamic_cast<stt::StreamingSTT*>(app->STT().get());
  ASSERT_NE(streaming, nullptr);
  auto session = streaming->NewStreamingSession();
  ASSERT_TRUE(session);
  // Asking for the future only now loses nothing, because the promise keeps a value that was set
  // earlier.
  auto got = dialed.get_future();
  ASSERT_TRUE(test::WaitFor(got, "the realtime dial"));
  const auto [url, headers] = got.get();
  EXPECT_EQ(url, "wss://rt.example/v1");
  // Copied into a map so that a header missing from the request reads as an empty string and fails
  // its comparison.
  std::map<std::string, std::string> h(headers.begin(), headers.end());
  EXPECT_EQ(h["Authorization"], "Bearer at-7");
  EXPECT_EQ(h["tenant-id"], "tenant-3");
  const std::string id = h["X-Client-Id"];
  EXPECT_EQ(id.size(), 36u);
  std::ifstream in(dir_ / ".korvalune" / "realtime-client-id");
  std::string stored;
  std::getline(in, stored);
  EXPECT_EQ(stored, id) << "the installation identity made for the first connection";
  (*session)->Close();
}

}  // namespace
}  // namespace korvalune::core
