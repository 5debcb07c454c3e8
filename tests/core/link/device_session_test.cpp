/*
 * Drives a DeviceSession through adoption, link loss, key routing, tray readiness, arbitration
 * between receiver and Bluetooth, cloud ids and shutdown, with scripted mice in place of hardware.
 * A test queues mice which the session's factory callbacks pop, then calls the session or makes a
 * mouse emit an event, and reads the outcome from a shared journal, captured logs, cards and tray
 * pushes. Session time comes from a fake clock that the tests move by hand, while work on other
 * threads is awaited in real time. Several table tests build a fresh session for each case and
 * close it at the end, so queues and records that live in the fixture have to be cleared between
 * cases.
 */
#include "core/link/device_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "base/sync.h"
#include "core/fake_device_session_side.h"
#include "core/fake_recording_collaborators.h"
#include "core/voice/voice_recording.h"
#include "device/native_button_isolation.h"
#include "device/testing/fake_mouse.h"
#include "support/fake_clock.h"
#include "support/heap_growth.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using device::Action;
using device::Button;
using device::ConnectionKind;
using device::ConnectionState;
using test::ScriptedMouse;

// Owns the session together with what it is wired to, and the member order matters. clock_ refers
// into env_, the registries take the address of clock_, and side_ takes the address of journal_,
// so those come first. session_ is declared last and is therefore destroyed first, while the
// clock, registries, queues and hooks that its callbacks use still exist.
class DeviceSessionTest : public ::testing::Test {
 protected:
  // Routes the session's request to reset the recording into the fixture's VoiceRecording, as a
  // device switch or a lost link needs. The journal entry is written only when the cancel returns
  // true, so a test can tell a reset that stopped a recording from one that found none.
  DeviceSessionTest() {
    side_.SetKeyLabels({"AI key", "voice key", false});
    side_.OnResetRecording([this](std::string_view) {
      if (recording_.CancelVoiceRecording()) journal_.Add("recording-cancelled");
    });
  }

  // A Bluetooth mouse (or receiver) the next factory call hands out; the probe then sees it.
  std::shared_ptr<ScriptedMouse> OfferBLE(const std::string& name = "ble") {
    auto d = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, name, &journal_);
    // The queues are shared with the probe and factory callbacks, which the session may run on its
    // worker threads, so they are changed under mu_.
    std::lock_guard lock(mu_);
    ble_.push_back(d);
    return d;
  }
  // Queues a receiver that connects unless the test scripts a failure with FailConnect. While it
  // sits in the queue has_dongle_24g answers true; once new_dongle_24g has popped it, the probe no
  // longer sees it.
  std::shared_ptr<ScriptedMouse> OfferDongle(const std::string& name = "rx") {
    auto d = std::make_shared<ScriptedMouse>(ConnectionKind::kDongle24G, name, &journal_);
    std::lock_guard lock(mu_);
    dongle_.push_back(d);
    return d;
  }
  // Starts from the configured preflights and replaces a single entry, so the other permissions
  // keep their checks.
  void GrantInputMonitoring(bool granted) {
    RuntimePermissionPreflights p = permissions_.Configured();
    p.InputMonitoring = [granted] { return granted; };
    permissions_.SetPreflights(p);
  }

  // Builds the session's factories and presence probes over the two queues. A probe only looks, a
  // factory call consumes, so one offered mouse is handed out once, and a factory call on an empty
  // queue returns null. Tests that need a second attempt have to offer a second mouse.
  DeviceSessionOptions Options() {
    DeviceSessionOptions options;
    options.clock = &clock_;
    options.runtime.new_command_ble = [this]() -> std::shared_ptr<device::MouseDevice> {
      std::lock_guard lock(mu_);
      if (ble_.empty()) return nullptr;
      auto d = ble_.front();
      ble_.pop_front();
      return d;
    };
    options.runtime.has_command_ble = [this](const base::Context& ctx) {
      // Adds 1 for a call off the test's thread and 0 for a call on it, so a count of at least 1
      // proves that a probe ran on a worker.
      probe_threads_.fetch_add(std::this_thread::get_id() != test_thread_ ? 1 : 0);
      if (probe_gate_) {
        probe_entered_.Set();
        // The wait ends when the gate opens or when the context is done. The context is looked at
        // first afterwards, so a cancelled probe reports no mouse even if the gate is open by
        // then, and probe_cancelled_ tells the test which of the two ended it.
        base::ContextWait wait(ctx, gate_mu_, gate_cv_);
        base::MutexLock lock(gate_mu_);
        wait.Until(gate_mu_, [&]() KORVALUNE_REQUIRES(gate_mu_) { return gate_open_; });
        if (ctx.Done()) {
          probe_cancelled_.Set();
          return false;
        }
      }
      // The gate's lock ended with the block above, so gate_mu_ and mu_ are not held together
      // here.
      std::lock_guard lock(mu_);
      return !ble_.empty();
    };
    options.runtime.new_dongle_24g = [this]() -> std::shared_ptr<device::MouseDevice> {
      std::lock_guard lock(mu_);
      if (dongle_.empty()) return nullptr;
      auto d = dongle_.front();
      dongle_.pop_front();
      return d;
    };
    options.runtime.has_dongle_24g = [this] {
      // Counted before the lock and before the answer is known, so an enumeration that finds
      // nothing counts as well. The tests on monitor steps compare differences of this counter.
      ++dongle_probes_;
      std::lock_guard lock(mu_);
      // receiver_plugged_ makes a receiver visible without a mouse behind it: the probe says yes
      // while the factory would return null. The tests of a missing Input Monitoring grant use
      // this.
      return !dongle_.empty() || receiver_plugged_;
    };
    // The monitor tests advance the clock by exactly these intervals, 250 ms without a ready mouse
    // and 2 s with one, so a change here has to be made there too.
    options.runtime.monitor_interval = 250ms;
    options.runtime.ready_monitor_interval = 2s;
    return options;
  }

  // Creates the session on first use and binds it at once, so a test can set grants, flags and
  // queues beforehand, and a session_.reset() makes the next call build a new one. The creation
  // takes no lock: a test whose first call runs on another thread waits for a sign from that
  // thread, such as probe_entered_, before it calls Session() itself.
  DeviceSession& Session() {
    if (!session_) {
      session_ = std::make_unique<DeviceSession>(Options(), side_.Parts(permissions_, issues_));
      session_->Bind(side_.Bindings());
    }
    return *session_;
  }
  std::vector<notification::CardOption> Cards() { return side_.Cards(); }
  std::vector<std::string> Tray() { return side_.Tray(); }
  // Lets the waiting probes go on and leaves the gate open, so later probes pass straight through.
  // A table test that wants to hold a probe again has to set gate_open_ back to false.
  void OpenProbeGate() {
    base::MutexLock lock(gate_mu_);
    gate_open_ = true;
    gate_cv_.NotifyAll();
  }
  // Adopts a ready Bluetooth mouse as the current device through the first connection.
  std::shared_ptr<ScriptedMouse> AdoptBLE(const std::string& name = "ble") {
    auto ble = OfferBLE(name);
    Session().ConnectInitial();
    EXPECT_EQ(Session().Current(), ble);
    return ble;
  }
  // The receiver counterpart of AdoptBLE. It leaves the receiver queue empty again, so a later
  // receiver probe answers false unless another one is offered or receiver_plugged_ is set.
  std::shared_ptr<ScriptedMouse> AdoptDongle(const std::string& name = "rx") {
    auto rx = OfferDongle(name);
    Session().ConnectInitial();
    EXPECT_EQ(Session().Current(), rx);
    return rx;
  }

  // Closing here, before the members are destroyed, ends the session's work while the fixture is
  // still whole. A probe held at the gate is released too, because the close cancels its context.
  void TearDown() override {
    if (session_) session_->Close();
  }

  // Taken while the fixture is constructed, which googletest does on the thread that runs the test
  // body.
  const std::thread::id test_thread_ = std::this_thread::get_id();
  test::TaskEnvironment env_;
  test::FakeClock& clock_ = env_.Clock();
  test::Journal journal_;
  test::LogCapture logs_;
  PermissionRegistry permissions_{NoPermissionChecks(),
                                  PermissionRegistry::Options{.clock = &clock_}};
  DeviceIssueRegistry issues_{clock_};
  // The collaborators get a function that returns the session, not the session itself, because no
  // session exists yet at this point and table tests replace it between cases.
  test::FakeRecordingCollaborators recording_with_ =
      test::CaptureOnlyRecording([this]() -> DeviceSession& { return Session(); }, &clock_);
  VoiceRecording recording_{recording_with_.All(), recording_with_.Options()};
  test::FakeDeviceSessionSide side_{&journal_};
  std::atomic<int> probe_threads_{0};
  std::atomic<int> dongle_probes_{0};  // receiver enumerations

  // A probe that waits at a gate (or for the session's end) when set.
  bool probe_gate_ = false;
  base::OneShotEvent probe_entered_, probe_cancelled_;
  base::Mutex gate_mu_;
  base::CondVar gate_cv_;
  bool gate_open_ KORVALUNE_GUARDED_BY(gate_mu_) = false;

  std::mutex mu_;
  std::deque<std::shared_ptr<ScriptedMouse>> ble_, dongle_;
  bool receiver_plugged_ = false;

  std::vector<std::string> isolation_;
  std::mutex isolation_mu_;
  // Holds the result of Replace as a member so that the replacement lasts as long as the fixture.
  // The Replace(nullptr) inside decltype only names the type; it is not evaluated and replaces
  // nothing.
  decltype(device::SetNativeButtonIsolationHook.Replace(nullptr)) isolation_hook_ =
      device::SetNativeButtonIsolationHook.Replace([this](Button b, bool on) {
        std::lock_guard lock(isolation_mu_);
        // Writes button and state as text, so switching off the isolation of the voice key, button
        // 1, becomes "1:false".
        isolation_.push_back(base::Sprintf("%d:%t", static_cast<int>(b), on));
      });
  decltype(device::ObserveButtonEventHook.Replace(nullptr)) observe_hook_ =
      device::ObserveButtonEventHook.Replace([this](device::ButtonEvent e) {
        // Button first, then action: a press of the AI key is "observed:0:0". The prefix keeps
        // these entries apart from the "fed:" ones, which stand for events that were accepted.
        journal_.Add(base::Sprintf("observed:%d:%d", static_cast<int>(e.button),
                                   static_cast<int>(e.action)));
      });

  std::unique_ptr<DeviceSession> session_;
};

// --- Adoption.

TEST_F(DeviceSessionTest, AdoptionTriesTheReceiverFirstAndFallsBackToBluetooth) {
  // One adoption attempt. receiver and bluetooth say which mice are queued, and a *_fails text is
  // the error that mouse's connect gives, where no value means it connects. An empty adopted means
  // that no device may be current afterwards, and an empty log means that no log line is checked.
  struct Case {
    std::string name;
    bool receiver = false;
    bool input_monitoring = true;
    std::optional<std::string> receiver_fails;
    bool via_background = false;
    bool bluetooth = false;
    std::optional<std::string> bluetooth_fails;
    std::string adopted;                   // "", "rx" or "ble"
    std::vector<std::string> journal;      // events that must be there
    std::vector<std::string> not_journal;  // events that must not
    std::string log;
  };
  // The two rows with a failing receiver differ in via_background alone. With false the same call
  // goes on to ble.connect and adopts; with true it returns false with nothing adopted, although a
  // Bluetooth mouse is queued.
  const std::vector<Case> cases = {
      {"nothing present",
       false,
       true,
       {},
       false,
       false,
       {},
       "",
       {},
       {"rx.connect", "ble.connect"},
       ""},
      {"receiver wins over Bluetooth",
       true,
       true,
       {},
       false,
       true,
       {},
       "rx",
       {"rx.auto-reconnect", "rx.connect"},
       {"ble.connect"},
       "初连，已接管 2.4G 接收器设备"},
      {"receiver without Input Monitoring is not opened",
       true,
       false,
       {},
       false,
       true,
       {},
       "ble",
       {"ble.connect"},
       {"rx.connect"},
       "2.4G 接收器在场但输入监视未授权，跳过 HID 打开，等待权限引导"},
      {"receiver failing at start falls back at once",
       true,
       true,
       "boom",
       false,
       true,
       {},
       "ble",
       {"rx.no-reconnect", "rx.disconnect", "ble.connect"},
       {},
       "初连，2.4G 接收器接管失败: boom"},
      {"receiver failing in the monitor leaves Bluetooth to the background probe",
       true,
       true,
       "boom",
       true,
       true,
       {},
       "",
       {"rx.disconnect"},
       {"ble.connect"},
       ""},
      {"Bluetooth failing is retired",
       false,
       true,
       {},
       false,
       true,
       "no link",
       "",
       {"ble.connect", "ble.no-reconnect", "ble.disconnect"},
       {},
       "初连，命令蓝牙 0601 接管失败: no link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    journal_.Clear();
    {
      std::lock_guard lock(mu_);
      ble_.clear();
      dongle_.clear();
    }
    GrantInputMonitoring(c.input_monitoring);
    // The registry outlives the session, so an issue recorded by the earlier case has to go: the
    // case without the grant expects exactly one.
    permissions_.Clear(kPermissionInputMonitoring);
    // A capture of its own for each case, so a line logged by an earlier case can't satisfy this
    // one's check. The fixture's logs_ keeps collecting over all of them.
    test::LogCapture logs;
    if (c.receiver) {
      auto rx = OfferDongle();
      if (c.receiver_fails) rx->FailConnect(*c.receiver_fails);
    }
    if (c.bluetooth) {
      auto ble = OfferBLE();
      if (c.bluetooth_fails) ble->FailConnect(*c.bluetooth_fails);
    }
    // The background probe is held so the case sees only the step itself.
    probe_gate_ = c.via_background;
    const bool adopted = Session().AdoptFirstAvailableDevice("初连", c.via_background);
    EXPECT_EQ(adopted, !c.adopted.empty());
    auto current = std::dynamic_pointer_cast<ScriptedMouse>(Session().Current());
    // No current device counts as the empty name, which matches the rows that expect nothing to be
    // adopted.
    EXPECT_EQ(current ? current->Name() : "", c.adopted);
    for (const auto& e : c.journal) EXPECT_TRUE(journal_.Has(e)) << e;
    for (const auto& e : c.not_journal) EXPECT_FALSE(journal_.Has(e)) << e;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
    if (!c.input_monitoring) {
      auto issues = permissions_.Issues();
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].kind, "input_monitoring");
      EXPECT_EQ(issues[0].source, "hid");
      EXPECT_EQ(issues[0].settings_pane, "Privacy_ListenEvent");
      EXPECT_TRUE(issues[0].requires_restart);
    }
    // Lets a held background probe out before the close, then sets both flags back so the next
    // case starts with an unused, shut gate.
    OpenProbeGate();
    session_->Close();
    probe_gate_ = false;
    base::MutexLock lock(gate_mu_);
    gate_open_ = false;
  }
}

// Each call of the receiver factory consumes one entry, so two failing receivers are queued: rx
// for the first step, and rx2 so that a following step meets a failing receiver as well. The
// Bluetooth mouse behind them may then be connected only through the probe's answer.
TEST_F(DeviceSessionTest, AfterAFailedReceiverTheMonitorConnectsBluetoothOnlyOnceTheProbeSawIt) {
  auto rx = OfferDongle();
  rx->FailConnect("busy");
  auto rx2 = OfferDongle("rx2");
  rx2->FailConnect("busy");
  auto ble = OfferBLE();
  probe_gate_ = true;
  // First step: the receiver fails and the probe starts on a worker; nothing is adopted and the
  // step does not wait for the probe.
  EXPECT_FALSE(Session().TryAdoptAvailableDevice("监听"));
  test::WaitFor(probe_entered_, "the background probe");
  EXPECT_FALSE(journal_.Has("ble.connect"));
  OpenProbeGate();
  // The probe's answer arrives at an unknown moment, so the step is repeated until it adopts. The
  // second condition ends the wait as well if the mouse has become current although this call
  // returned false.
  ASSERT_TRUE(test::WaitUntil([&] {
    // The next step finds the probe's answer and connects Bluetooth.
    return Session().TryAdoptAvailableDevice("监听") || Session().Current() == ble;
  }));
  EXPECT_EQ(Session().Current(), ble);
  // A lower bound, because the repeated steps may start further probes.
  EXPECT_GE(probe_threads_.load(), 1);
}

TEST_F(DeviceSessionTest, TheMissingInputMonitoringGrantIsLoggedOncePerGrant) {
  GrantInputMonitoring(false);
  receiver_plugged_ = true;
  EXPECT_FALSE(Session().AdoptFirstAvailableDevice("监听", true));
  EXPECT_FALSE(Session().AdoptFirstAvailableDevice("监听", true));
  int lines = 0;
  // The comparison adds 1 for a matching line and 0 for any other. Two steps without the grant
  // must leave a single line.
  for (const auto& l : logs_.Lines()) lines += l.find("输入监视未授权") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(Session().Dongle24GAwaitingInputMonitoring());
  EXPECT_EQ(Session().TrayReadinessForDevice(nullptr), "permission_blocked");
}

TEST_F(DeviceSessionTest, AMonitorStepReplacesANotReadyDeviceWithTheOtherLinkOrReconnectsIt) {
  struct Case {
    std::string name;
    ConnectionKind current;
    bool other_present;
    std::string want_current;
    std::vector<std::string> journal;
    std::vector<std::string> not_journal;
  };
  // The two replacements treat the old device differently. A Bluetooth mouse becomes the standby
  // link and must not be disconnected, so that a key on it can still switch back; a receiver is
  // told not to reconnect and is disconnected. With no other link present the old device stays
  // current and is asked to reconnect.
  const std::vector<Case> cases = {
      {"Bluetooth down, receiver present: the Bluetooth mouse waits as standby",
       ConnectionKind::kBLE,
       true,
       "rx",
       {"rx.connect"},
       {"cur.disconnect", "cur.start-reconnect"}},
      {"receiver down, Bluetooth present: the receiver is retired",
       ConnectionKind::kDongle24G,
       true,
       "ble",
       {"ble.connect", "cur.no-reconnect", "cur.disconnect"},
       {"cur.start-reconnect"}},
      {"Bluetooth down, nothing else: it reconnects",
       ConnectionKind::kBLE,
       false,
       "cur",
       {"cur.start-reconnect"},
       {}},
      {"receiver down, nothing else: it reconnects",
       ConnectionKind::kDongle24G,
       false,
       "cur",
       {"cur.start-reconnect"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    journal_.Clear();
    auto cur = std::make_shared<ScriptedMouse>(c.current, "cur", &journal_);
    Session().SetCurrent(cur);  // known but not ready
    if (c.other_present) {
      if (c.current == ConnectionKind::kBLE)
        OfferDongle();
      else
        OfferBLE();
    }
    // The result is not checked. The rows are told apart by which mouse is current afterwards and
    // by what the journal holds.
    Session().TryAdoptAvailableDevice("监听");
    auto now = std::dynamic_pointer_cast<ScriptedMouse>(Session().Current());
    EXPECT_EQ(now->Name(), c.want_current);
    for (const auto& e : c.journal) EXPECT_TRUE(journal_.Has(e)) << e;
    for (const auto& e : c.not_journal) EXPECT_FALSE(journal_.Has(e)) << e;
    if (c.want_current == "rx") {
      EXPECT_EQ(Session().StandbyBLE(), cur);
    }
    session_->Close();
  }
}

TEST_F(DeviceSessionTest, ASecondSwitchWhileOneRunsGivesUpAtOnce) {
  auto ble = OfferBLE();
  probe_gate_ = true;
  auto first = std::async(std::launch::async, [&] { return Session().TryAdoptAnyDevice("a"); });
  // From here the first switch is known to be under way and stuck in its probe, so the calls below
  // surely overlap it.
  test::WaitFor(probe_entered_, "the first switch's probe");
  // Every path that could replace the device gives up while the first one runs.
  EXPECT_FALSE(Session().TryAdoptAnyDevice("b"));
  Session().ConnectInitial();
  // The first connection gives up without logging that it was skipped, and it must do so without
  // waiting: the gate is still shut and opens only below.
  EXPECT_TRUE(logs_.Text().find("初连跳过") == std::string::npos);
  OpenProbeGate();
  test::WaitFor(first);
  EXPECT_TRUE(first.get());
  // Counted after the first switch has finished. One connect proves that neither of the two
  // refused calls started its own.
  EXPECT_EQ(journal_.Count("ble.connect"), 1);
}

TEST_F(DeviceSessionTest,
       SettingTheDeviceRebindsOnlyForANewProfileAndClearsOwnersOnlyForANewObject) {
  // a and b are different objects of the same link kind and so share a profile, while rx has
  // another. Setting a, a, b and rx in turn therefore gives rebind counts of 1, 1, 1 and 2, and
  // the key's owner is lost at b, the first change of object while a key is held.
  auto a = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, "a", &journal_);
  auto b = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, "b", &journal_);
  auto rx = std::make_shared<ScriptedMouse>(ConnectionKind::kDongle24G, "rx", &journal_);
  Session().SetMouseDevice(a);
  EXPECT_EQ(journal_.Count("rebind"), 1);  // none -> a profile
  ASSERT_TRUE(Session().AcceptButtonGestureSource("device", {Button::kAI, Action::kPress}));
  Session().SetMouseDevice(a);  // the same object: the key stays owned
  EXPECT_TRUE(Session().AcceptButtonGestureSource("device", {Button::kAI, Action::kRelease}));
  // The release above gave the key back, so it is pressed again: the switch to b then has an owner
  // to clear, which the refused release below shows.
  ASSERT_TRUE(Session().AcceptButtonGestureSource("device", {Button::kAI, Action::kPress}));
  Session().SetMouseDevice(b);  // same profile, another object
  EXPECT_EQ(journal_.Count("rebind"), 1);
  EXPECT_FALSE(Session().AcceptButtonGestureSource("device", {Button::kAI, Action::kRelease}));
  Session().SetMouseDevice(rx);
  EXPECT_EQ(journal_.Count("rebind"), 2);
}

// A switch while a recording runs cancels it, and the cancel reaches the device the recording
// was started on: a Bluetooth mouse demoted to standby stays connected and would otherwise keep
// its microphone on.
TEST_F(DeviceSessionTest, ASwitchCancelsTheRecordingOnTheDeviceThatRecords) {
  auto ble = AdoptBLE();
  auto capture = Session().PCMVoiceCaptureDevice();
  ASSERT_EQ(capture, std::dynamic_pointer_cast<device::PCMVoiceCaptureDevice>(ble));
  ASSERT_TRUE(recording_.StartVoiceRecordingWithTiming(VoiceRecordingMode::kDictation, {}));
  ASSERT_TRUE(journal_.Has("ble.start-capture"));
  // 15 s without mouse input on Bluetooth: the receiver is probed and proves the mouse.
  ASSERT_TRUE(env_.FastForwardBy(15s));
  auto rx = OfferDongle();
  // A poll reply dated now is the proof that the mouse is on the receiver, so the step can switch
  // without anyone moving the clock. Without such a reply it would keep waiting on the fake clock.
  rx->SetLastPollReplyAt(clock_.WallNow());
  EXPECT_TRUE(Session().TryAdoptAvailableDevice("监听"));
  EXPECT_EQ(Session().Current(), rx);
  EXPECT_EQ(Session().StandbyBLE(), ble);
  EXPECT_TRUE(journal_.Has("recording-cancelled"));
  EXPECT_TRUE(journal_.Has("ble.cancel-capture"));
  // By now rx is the current device, so a cancel sent to whatever is current would show up here.
  EXPECT_FALSE(journal_.Has("rx.cancel-capture"));
  EXPECT_FALSE(journal_.Has("ble.disconnect"));
  EXPECT_FALSE(recording_.Recording());
}

// --- Connection reports.

TEST_F(DeviceSessionTest, ConnectionReportsActOnlyForTheCurrentDeviceAndTheStandbyLink) {
  // One report from the device "dev", whose role is given by who. An empty card, tray or isolation
  // means that nothing of that kind may have happened; an empty log means only that the log isn't
  // checked.
  struct Case {
    std::string name;
    std::string who;  // "current", "standby", "other", "first" (no current device yet)
    ConnectionKind kind;
    ConnectionState state;
    bool shutting_down;
    std::vector<std::string> journal;
    std::vector<std::string> not_journal;
    std::string card;       // title, or "" for none
    std::string tray;       // last readiness pushed, or "" for none
    std::string isolation;  // "1:false" when switched off
    std::string log;
    bool probe_armed;
  };
  const std::vector<Case> cases = {
      {"reconnecting of any device only switches the isolation off",
       "other",
       ConnectionKind::kBLE,
       ConnectionState::kReconnecting,
       false,
       {},
       {"dev.start-reconnect", "reset-buttons"},
       "",
       "",
       "1:false",
       "正在重连",
       false},
      {"connected current device",
       "current",
       ConnectionKind::kBLE,
       ConnectionState::kConnected,
       false,
       {"sync-isolation"},
       {},
       "设备已连接",
       "ready",
       "",
       "设备已连接（蓝牙）: 正在重连",
       false},
      {"connected first device counts as current",
       "first",
       ConnectionKind::kDongle24G,
       ConnectionState::kConnected,
       false,
       {"sync-isolation"},
       {},
       "设备已连接",
       "ready",
       "",
       "",
       false},
      {"connected other device is only logged",
       "other",
       ConnectionKind::kBLE,
       ConnectionState::kConnected,
       false,
       {},
       {"sync-isolation"},
       "",
       "",
       "",
       "忽略非当前设备的连接事件: 正在重连",
       false},
      {"current Bluetooth mouse lost",
       "current",
       ConnectionKind::kBLE,
       ConnectionState::kDisconnected,
       false,
       {"reset-buttons", "reset-recording:命令蓝牙设备断开", "dev.start-reconnect"},
       {},
       "设备已断开",
       "disconnected",
       "1:false",
       "",
       true},
      {"current receiver lost arms no probe",
       "current",
       ConnectionKind::kDongle24G,
       ConnectionState::kDisconnected,
       false,
       {"dev.start-reconnect"},
       {},
       "设备已断开",
       "disconnected",
       "1:false",
       "",
       false},
      {"current device lost during shutdown",
       "current",
       ConnectionKind::kBLE,
       ConnectionState::kDisconnected,
       true,
       {},
       {"dev.start-reconnect", "reset-buttons"},
       "",
       "",
       "",
       "应用正在退出，忽略断开通知: 正在重连",
       false},
      {"standby link lost reconnects quietly",
       "standby",
       ConnectionKind::kBLE,
       ConnectionState::kDisconnected,
       false,
       {"dev.start-reconnect"},
       {"reset-buttons"},
       "",
       "",
       "",
       "standby BLE 断开，保持后台重连: 正在重连",
       false},
      {"other device lost is ignored",
       "other",
       ConnectionKind::kBLE,
       ConnectionState::kDisconnected,
       false,
       {},
       {"dev.start-reconnect"},
       "",
       "",
       "",
       "忽略非当前设备的断开事件: 正在重连",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    journal_.Clear();
    side_.ClearCards();
    side_.ClearTray();
    {
      std::lock_guard lock(isolation_mu_);
      isolation_.clear();
    }
    side_.shutting_down = c.shutting_down;
    test::LogCapture logs;
    auto dev = std::make_shared<ScriptedMouse>(c.kind, "dev", &journal_);
    dev->SetReady(true);
    // Connects the device's reports to the session without making it current. That way an
    // unrelated device and a first device report through the same path as the current one.
    Session().WireMouseCallbacks(dev);
    auto someone =
        std::make_shared<ScriptedMouse>(ConnectionKind::kDongle24G, "someone", &journal_);
    // The role "first" sets nothing, so the session has no current device when the report arrives.
    // For "standby", dev waits beside "someone", a receiver, which is the pairing a demotion
    // produces.
    if (c.who == "current") Session().SetCurrent(dev);
    if (c.who == "standby" || c.who == "other") Session().SetCurrent(someone);
    if (c.who == "standby") Session().SetStandbyBLE(dev);
    // Every case reports the same message text, whatever its state, which is why the expected log
    // lines end with it, those for a connected device included.
    dev->Emit(c.state, "正在重连");
    for (const auto& e : c.journal) EXPECT_TRUE(journal_.Has(e)) << e;
    for (const auto& e : c.not_journal) EXPECT_FALSE(journal_.Has(e)) << e;
    auto cards = Cards();
    if (c.card.empty()) {
      EXPECT_TRUE(cards.empty());
    } else {
      ASSERT_EQ(cards.size(), 1u);
      EXPECT_EQ(cards[0].title, c.card);
    }
    auto tray = Tray();
    if (c.tray.empty()) {
      EXPECT_TRUE(tray.empty());
    } else {
      ASSERT_FALSE(tray.empty());
      // Only the last push counts; earlier readiness values on the way there are accepted.
      EXPECT_EQ(tray.back(), c.tray + "|mavlin");
    }
    {
      std::lock_guard lock(isolation_mu_);
      // Compares the last hook call, so "1:false" means that the voice key was the last one
      // switched off. Expecting "" means the hook wasn't called at all.
      EXPECT_EQ(isolation_.empty() ? "" : isolation_.back(), c.isolation);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
    // An armed probe makes the next ready monitor step give the reason "断开后恢复".
    EXPECT_EQ(Session().PeekBLEDongleProbeTrigger(dev.get()) == "断开后恢复", c.probe_armed);
    session_->Close();
  }
  side_.shutting_down = false;
}

// The Chinese body begins with the very text the device reports below, followed by the note on
// reconnecting. The English body contains nothing of the reported text, so a Chinese message from
// the device doesn't reach an English card.
TEST_F(DeviceSessionTest, TheDisconnectCardBodyFollowsTheLocale) {
  for (const auto& [locale, body] : std::vector<std::pair<std::string, std::string>>{
           {"zh-CN", "命令蓝牙设备已断开，正在尝试重连..."},
           {"en-US",
            "Korvalune AI Mouse disconnected. Reconnect the receiver or Bluetooth mouse "
            "to continue."}}) {
    SCOPED_TRACE(locale);
    session_.reset();
    side_.ClearCards();
    side_.SetLocale(locale);
    auto dev = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, "dev", &journal_);
    Session().WireMouseCallbacks(dev);
    Session().SetCurrent(dev);
    dev->Emit(ConnectionState::kDisconnected, "命令蓝牙设备已断开");
    auto cards = Cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].body, body);
    EXPECT_EQ(cards[0].card_type, notification::kCardError);
    EXPECT_EQ(cards[0].duration_sec, 5);
    session_->Close();
  }
}

// The App lets go of the recording before destroying it: a device switch resetting the recording
// at that moment is waited for, a second let-go finds nothing to wait for, and a later switch only
// logs its reset.
TEST_F(DeviceSessionTest, LettingGoOfTheRecordingWaitsForAResetUnderWay) {
  base::OneShotEvent entered, release;
  std::atomic<bool> reset_done{false};
  // Replaces the handler set by the fixture with one that stops halfway, between entered and
  // release, so the test can hold a reset open for as long as it needs.
  side_.OnResetRecording([&](std::string_view) {
    entered.Set();
    release.Wait();
    reset_done = true;
  });
  auto dev = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, "dev", &journal_);
  Session().WireMouseCallbacks(dev);
  Session().SetCurrent(dev);

  // The report has to come from another thread, because it stays blocked inside the reset until
  // release is set further down.
  std::thread link([&] { dev->Emit(ConnectionState::kDisconnected, "命令蓝牙设备已断开"); });
  entered.Wait();
  // Reads reset_done after ForgetRecording has returned, so the future gives true only if the call
  // waited for the reset to finish.
  std::future<bool> let_go = std::async(std::launch::async, [&] {
    Session().ForgetRecording();
    return reset_done.load();
  });
  std::this_thread::sleep_for(20ms);  // gives a let-go that does not wait the time to return
  release.Set();
  EXPECT_TRUE(let_go.get()) << "the let-go returned while the reset was still running";
  link.join();

  Session().ForgetRecording();  // a second caller: nothing under way, returns at once
  journal_.Clear();
  test::LogCapture logs;
  // The same report as before, now with the recording let go: the buttons are still reset, the
  // recording is not, and a log line takes its place.
  dev->Emit(ConnectionState::kDisconnected, "命令蓝牙设备已断开");
  EXPECT_FALSE(journal_.Has("reset-recording:命令蓝牙设备断开"));
  EXPECT_TRUE(journal_.Has("reset-buttons"));
  EXPECT_TRUE(logs.Contains("命令蓝牙设备断开，重置按键状态")) << logs.Text();
}

// A handler running on a device's own thread never waits for that device's capture: the
// recording's cancel goes to the session's worker, the input reset itself happens at once.
TEST_F(DeviceSessionTest, ACancelAskedOnTheRecordingDevicesHandlerThreadRunsOnTheSessionWorker) {
  auto ble = AdoptBLE();
  auto capture = Session().PCMVoiceCaptureDevice();
  ASSERT_TRUE(recording_.StartVoiceRecordingWithTiming(VoiceRecordingMode::kAgent, {}));
  // The recording's state can be checked directly after this call, as the reset is part of the
  // handler. The device's cancel comes later from a worker, so the test has to wait for it.
  ble->Emit(ConnectionState::kDisconnected, "命令蓝牙设备已断开");
  EXPECT_FALSE(recording_.Recording());  // reset before the handler returned
  ASSERT_TRUE(test::WaitUntil([&] { return journal_.Has("ble.cancel-capture"); }));
  EXPECT_NE(ble->CancelThread(), ble->HandlerThread());
  // Outside the device's handlers the cancel runs at once on the caller's thread.
  capture->StartPCMVoiceCapture().IgnoreError();
  // The capture was started again just above, so there is something to cancel, and CancelThread
  // now names this thread instead of the worker seen before.
  Session().CancelCapture(capture);
  EXPECT_EQ(ble->CancelThread(), std::this_thread::get_id());
}

// --- Key events.

TEST_F(DeviceSessionTest, KeyEventsPassOnlyForKeysWithAnEnabledGesture) {
  // The three values are the click, double and long gestures in that order, as the accepted
  // event's log line at the end shows. One value other than "disabled" is enough for the key's
  // events to pass, the press and the release alike.
  const config::MouseGestureActions all_off{"disabled", "disabled", "disabled"};
  const config::MouseGestureActions one_on{"disabled", "disabled", "voice_input"};
  side_.SetGestureActions(Button::kAI, all_off);
  side_.SetGestureActions(Button::kVoice, one_on);
  side_.SetGestureActions(Button::kM, std::nullopt);  // not a key of this device
  auto ble = AdoptBLE();
  journal_.Clear();
  for (Button b : {Button::kAI, Button::kVoice, Button::kM}) {
    ble->Key(b, Action::kPress);
    ble->Key(b, Action::kRelease);
  }
  // The sum is zero only if neither press got through: not that of the key with its gestures off,
  // nor that of the key the device doesn't have.
  EXPECT_EQ(journal_.Count("fed:0:0") + journal_.Count("fed:5:0"), 0);
  EXPECT_TRUE(journal_.Has("fed:1:0"));
  EXPECT_TRUE(journal_.Has("fed:1:1"));
  // The isolation sees every event of the current device, accepted or not.
  EXPECT_TRUE(journal_.Has("observed:0:0"));
  EXPECT_TRUE(logs_.Contains("忽略未配置侧键事件 source=device button=0 action=0"));
  EXPECT_TRUE(
      logs_.Contains("接受侧键事件 source=device button=1 action=0 click=disabled double=disabled "
                     "long=voice_input"));
}

// The first source to press a key owns it until its own release or a reset. Events of another
// source are refused in between and must not free the key. A release without an owner is refused
// as well, while a repeated press of the owner passes.
TEST_F(DeviceSessionTest, AKeyIsOwnedByItsSourceFromPressToRelease) {
  struct Step {
    std::string source;
    Action action;
    bool accepted;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool reset_after_first = false;
  };
  // In the mirror case "device" takes the key, the press and release of "mirror" are both refused,
  // and the release of "device" still passes. That last step would fail if the refused release had
  // cleared the owner.
  const std::vector<Case> cases = {
      {"press then release",
       {{"device", Action::kPress, true}, {"device", Action::kRelease, true}}},
      {"release without press", {{"device", Action::kRelease, false}}},
      {"repeated press of the owner",
       {{"device", Action::kPress, true}, {"device", Action::kPress, true}}},
      {"mirror of a second source",
       {{"device", Action::kPress, true},
        {"mirror", Action::kPress, false},
        {"mirror", Action::kRelease, false},
        {"device", Action::kRelease, true}}},
      {"release across a reset",
       {{"device", Action::kPress, true}, {"device", Action::kRelease, false}},
       true},
      {"unknown action", {{"device", static_cast<Action>(7), false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one session, so a key still held at the end of a case, as after the repeated
    // press, has to be freed before the next.
    Session().ResetButtonGestureSources();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(Session().AcceptButtonGestureSource(c.steps[i].source,
                                                    {Button::kVoice, c.steps[i].action}),
                c.steps[i].accepted)
          << "step " << i;
      if (i == 0 && c.reset_after_first) Session().ResetButtonGestureSources();
    }
  }
  EXPECT_TRUE(logs_.Contains("忽略异源镜像按键事件: source=mirror owner=device button=1 action=0"));
}

TEST_F(DeviceSessionTest, AKeyOfTheConnectedStandbyLinkSwitchesBackAndIsProcessed) {
  auto rx = AdoptDongle();
  // Built directly rather than offered, because this mouse needs to be ready, wired to the session
  // and in the standby slot without going through a connect.
  auto ble = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, "ble", &journal_);
  ble->SetReady(true);
  Session().WireMouseCallbacks(ble);
  Session().SetStandbyBLE(ble);
  auto other = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, "other", &journal_);
  other->SetReady(true);
  Session().WireMouseCallbacks(other);
  journal_.Clear();

  other->Key(Button::kVoice, Action::kPress);  // neither current nor standby: dropped
  EXPECT_FALSE(journal_.Has("fed:1:0"));
  EXPECT_TRUE(logs_.Contains("忽略非当前设备的按键事件: button=1 action=0"));

  // One press does two things in order: it makes the standby link current and retires the
  // receiver, then it is handled as an ordinary key of the new current device. Both are checked as
  // soon as the call returns.
  ble->Key(Button::kVoice, Action::kPress);
  EXPECT_EQ(Session().Current(), ble);
  EXPECT_EQ(Session().StandbyBLE(), nullptr);
  EXPECT_TRUE(journal_.Has("rx.no-reconnect"));
  EXPECT_TRUE(journal_.Has("rx.disconnect"));
  EXPECT_TRUE(journal_.Has("fed:1:0"));
  EXPECT_TRUE(logs_.Contains("standby BLE 收到按键事件：鼠标已切回蓝牙，事件定路由切换"));
  // The release of the same press passes: the owner was set after the switch's reset.
  ble->Key(Button::kVoice, Action::kRelease);
  EXPECT_TRUE(journal_.Has("fed:1:1"));
}

// --- Readiness.

TEST_F(DeviceSessionTest, ReadinessComesFromTheHealthRecordOrTheConnection) {
  struct Case {
    std::string name;
    std::function<void(device::DeviceHealth&)> health;
    std::string want;
  };
  // The rows fix the order of the checks. A permission block wins although transport and keys are
  // ready; a missing transport then wins although the keys are marked ready; only with the
  // transport up do the keys decide between "ready" and "recovering".
  const std::vector<Case> cases = {
      {"blocked by a permission",
       [](auto& h) {
         h.recovery_state = "permission_blocked";
         h.transport_ready = true;
         h.button_ready = true;
       },
       "permission_blocked"},
      {"no transport",
       [](auto& h) {
         h.transport_ready = false;
         h.button_ready = true;
       },
       "disconnected"},
      {"keys ready",
       [](auto& h) {
         h.transport_ready = true;
         h.button_ready = true;
       },
       "ready"},
      {"link up, keys not yet",
       [](auto& h) {
         h.transport_ready = true;
         h.button_ready = false;
       },
       "recovering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMouse d(ConnectionKind::kBLE, "d", &journal_);
    d.EditHealth(c.health);
    EXPECT_EQ(Session().TrayReadinessForDevice(&d), c.want);
  }
  EXPECT_EQ(Session().TrayReadinessForDevice(nullptr), "disconnected");
  // With no device to ask, a denied Bluetooth permission alone turns "disconnected" into
  // "permission_blocked".
  side_.bluetooth_denied = true;
  EXPECT_EQ(Session().TrayReadinessForDevice(nullptr), "permission_blocked");
}

TEST_F(DeviceSessionTest, TheSameReadinessIsLoggedOnceButPushedEveryTime) {
  // The first value logs the initial line, the repeated one logs nothing, and "ready" logs the
  // change, so three pushes to the tray come with two log lines.
  Session().UpdateTrayReadinessValueWithSource("disconnected", "a");
  Session().UpdateTrayReadinessValueWithSource("disconnected", "b");
  Session().UpdateTrayReadinessValueWithSource("ready", "c");
  EXPECT_EQ(Tray(), (std::vector<std::string>{"disconnected|mavlin", "disconnected|mavlin",
                                              "ready|mavlin"}));
  EXPECT_TRUE(logs_.Contains("设备健康状态初始化: disconnected source=a"));
  EXPECT_FALSE(logs_.Contains("source=b"));
  EXPECT_TRUE(logs_.Contains("设备健康状态变化: disconnected -> ready source=c"));
  EXPECT_EQ(Session().LastTrayReadiness(), "ready");
}

TEST_F(DeviceSessionTest, NoDeviceAtStartShowsTheWaitingCardAfterItsDelay) {
  Session().ConnectInitial();
  // Waits until the delay's timer is armed. If the clock moved before that, the advance would pass
  // without the timer and the card wouldn't come.
  clock_.WaitForTimers(1);
  EXPECT_TRUE(Cards().empty());
  ASSERT_TRUE(env_.FastForwardBy(1200ms));
  ASSERT_TRUE(test::WaitUntil([&] { return !Cards().empty(); }));
  EXPECT_EQ(Cards()[0].title, "等待设备连接");
  EXPECT_EQ(Cards()[0].duration_sec, 5);
}

TEST_F(DeviceSessionTest, AReceiverWaitingForInputMonitoringBlocksTheTrayInsteadOfTheCard) {
  GrantInputMonitoring(false);
  receiver_plugged_ = true;
  Session().ConnectInitial();
  clock_.WaitForTimers(1);
  // The same delay that brings the waiting card when no device is there. With a receiver held back
  // by the missing grant it ends in a tray push instead.
  ASSERT_TRUE(env_.FastForwardBy(1200ms));
  ASSERT_TRUE(test::WaitUntil([&] { return !Tray().empty(); }));
  EXPECT_EQ(Tray().back(), "permission_blocked|mavlin");
  EXPECT_TRUE(Cards().empty());
}

TEST_F(DeviceSessionTest, TheMonitorAdoptsAMouseAndSlowsDownOnceItIsReady) {
  Session().StartMonitor();
  EXPECT_EQ(Session().NextDeviceMonitorInterval(), 250ms);
  auto ble = OfferBLE();
  clock_.WaitForTimers(1);
  // One short interval brings the next monitor step, which finds the mouse offered in the
  // meantime. The adoption itself is awaited in real time because it doesn't run on this thread.
  ASSERT_TRUE(env_.FastForwardBy(250ms));
  ASSERT_TRUE(test::WaitUntil([&] { return Session().Current() == ble; }));
  EXPECT_EQ(Session().NextDeviceMonitorInterval(), 2s);
  Session().StopMonitor();
  EXPECT_FALSE(Session().MonitorRunning());
}

// A monitor step with no mouse enumerates the receivers once, however many of its parts ask
// (the adoption, the tray's readiness, the next interval).
TEST_F(DeviceSessionTest, AMonitorStepEnumeratesTheReceiversOnce) {
  Session().StartMonitor();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  for (int step = 0; step < 3; ++step) {
    const int before = dongle_probes_.load();
    ASSERT_TRUE(env_.FastForwardBy(250ms));
    // A step arms the timer for the next one when it is done, so seeing a timer means that this
    // step's enumerations are already in the counter.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_EQ(dongle_probes_.load() - before, 1) << "step " << step;
  }
  EXPECT_EQ(Session().LastTrayReadiness(), "disconnected");
  Session().StopMonitor();
}

// The monitor steps every 250 ms while no mouse is ready and every 2 s while one is, for as
// long as the process runs: a step may not pile anything up, in any of the states it meets
// step after step. The clock moves by the interval each step answers; the fakes keep nothing.
TEST_F(DeviceSessionTest, MonitorStepsLeaveTheHeapAsItWas) {
  // Scripted mice without a journal. Entries noted by a mouse during the measurement would take
  // memory and look like growth of the session.
  auto quiet = [](ConnectionKind kind, const std::string& name) {
    return std::make_shared<ScriptedMouse>(kind, name, nullptr);
  };
  struct Case {
    std::string name;
    std::function<void()> set_up;
    std::string readiness;
  };
  const std::vector<Case> cases = {
      {"no mouse anywhere", [] {}, "disconnected"},
      {"a receiver waiting for Input Monitoring",
       [&] {
         GrantInputMonitoring(false);
         receiver_plugged_ = true;
       },
       "permission_blocked"},
      {"a current Bluetooth mouse that lost its link",
       [&] { Session().SetCurrent(quiet(ConnectionKind::kBLE, "cur")); },
       "disconnected"},
      {"a ready Bluetooth mouse",
       [&] {
         {
           std::lock_guard lock(mu_);
           // Put into the queue by hand, because OfferBLE would attach the journal to the mouse.
           ble_.push_back(quiet(ConnectionKind::kBLE, "ble"));
         }
         Session().ConnectInitial();
       },
       "ready"},
      {"a ready receiver with its standby Bluetooth link",
       [&] {
         {
           std::lock_guard lock(mu_);
           dongle_.push_back(quiet(ConnectionKind::kDongle24G, "rx"));
         }
         Session().ConnectInitial();
         auto standby = quiet(ConnectionKind::kBLE, "sb");
         // Connect returns an error if it fails, so false means the link is up. A failed ASSERT
         // leaves just this lambda, not the test, and for that reason the loop checks
         // HasFatalFailure after the set-up.
         ASSERT_FALSE(standby->Connect());
         Session().SetStandbyBLE(standby);
       },
       "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    // Undoes what the Input Monitoring case changed in the fixture, which a new session alone
    // wouldn't reset.
    GrantInputMonitoring(true);
    receiver_plugged_ = false;
    c.set_up();
    if (HasFatalFailure()) return;
    auto step = [&](int) {
      // Runs the step on this thread without the monitor's timer. The returned interval is what
      // the clock advances by, so each state is stepped at its own pace, 250 ms or 2 s.
      const base::Duration next = Session().RunMonitorStep();
      // What the fakes note of each step, dropped as it comes.
      journal_.Clear();
      side_.ClearTray();
      clock_.Advance(next);
    };
    test::ExpectBoundedHeapGrowth(test::MeasureHeapGrowth(step), c.name);
    EXPECT_EQ(Session().LastTrayReadiness(), c.readiness);
    session_->Close();
  }
}

// The same through the monitor's own timer, sequence and worker pool: what each run of the
// repeating task leaves there (its timer, its posted answer) goes with it. Each step waits for
// two threads: fewer of them.
TEST_F(DeviceSessionTest, TheRunningMonitorLeavesTheHeapAsItWas) {
  Session().StartMonitor();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  auto step = [&](int) {
    ASSERT_TRUE(env_.FastForwardBy(250ms));
    ASSERT_TRUE(clock_.WaitForTimers(1));  // the step ran and armed the next one
    journal_.Clear();
    side_.ClearTray();
  };
  const int before = dongle_probes_.load();
  test::ExpectBoundedHeapGrowth(test::MeasureHeapGrowth(step, test::kGrowthIterations / 10),
                                "the running monitor");
  // Shows that the measured steps really ran: without a mouse each one enumerates the receivers.
  // It is a lower bound, so extra rounds made by the measurement do no harm.
  EXPECT_GE(dongle_probes_.load() - before, test::kGrowthIterations / 10);
  Session().StopMonitor();
}

// --- Arbitration.

TEST_F(DeviceSessionTest, TheReceiverProbeTriggerOfABluetoothAdoption) {
  // Follows the trigger through one adoption. It is empty at 14.9 s, due at 15 s, and gone once
  // mouse input has been verified, even after that input is taken out of the health record again.
  auto ble = AdoptBLE();
  EXPECT_EQ(Session().PeekBLEDongleProbeTrigger(ble.get()), "");  // just adopted
  ASSERT_TRUE(env_.FastForwardBy(14900ms));
  EXPECT_EQ(Session().PeekBLEDongleProbeTrigger(ble.get()), "");
  ASSERT_TRUE(env_.FastForwardBy(100ms));
  EXPECT_EQ(Session().PeekBLEDongleProbeTrigger(ble.get()), "接管后无鼠标输入实证");
  ble->EditHealth([&](auto& h) { h.last_verified_mouse_input_at = clock_.WallNow(); });
  EXPECT_EQ(Session().PeekBLEDongleProbeTrigger(ble.get()), "");
  ble->EditHealth([&](auto& h) { h.last_verified_mouse_input_at = {}; });
  EXPECT_EQ(Session().PeekBLEDongleProbeTrigger(ble.get()), "");  // done for this adoption
  // Arming after a lost link works although the quiet-mouse trigger is used up for this adoption.
  // Peeking leaves the reason in place; only consuming it removes it.
  Session().ArmBLEDongleProbe();
  EXPECT_EQ(Session().PeekBLEDongleProbeTrigger(ble.get()), "断开后恢复");
  Session().ConsumeBLEDongleProbeTrigger();
  EXPECT_EQ(Session().PeekBLEDongleProbeTrigger(ble.get()), "");
}

TEST_F(DeviceSessionTest, AQuietBluetoothMouseIsProbedOnceAgainstTheReceiver) {
  auto ble = AdoptBLE();
  ASSERT_TRUE(env_.FastForwardBy(15s));
  // No receiver plugged in: the trigger stays and nothing is logged.
  EXPECT_FALSE(Session().TryAdoptAvailableDevice("监听"));
  EXPECT_EQ(Session().PeekBLEDongleProbeTrigger(ble.get()), "接管后无鼠标输入实证");
  // A receiver that opens but never answers its key poll is retired after 2 s.
  auto rx = OfferDongle();
  // The step waits on the session's clock for a poll reply that never comes, so it runs on another
  // thread while this one moves the clock in steps of 100 ms until it gives up.
  auto step =
      std::async(std::launch::async, [&] { return Session().TryAdoptAvailableDevice("监听"); });
  ASSERT_TRUE(env_.FastForwardUntil([&] { return step.wait_for(0s) == std::future_status::ready; },
                                    100ms, "the step"));
  EXPECT_FALSE(step.get());
  EXPECT_EQ(Session().Current(), ble);
  EXPECT_TRUE(journal_.Has("rx.no-reconnect"));
  EXPECT_TRUE(logs_.Contains(
      "BLE 接管后无鼠标输入实证，接收器可打开但 2s 内无 B5 32 轮询应答，回滚探测并保持 BLE"));
  // No second probe for this adoption.
  OfferDongle("rx2");
  EXPECT_FALSE(Session().TryAdoptAvailableDevice("监听"));
  EXPECT_FALSE(journal_.Has("rx2.connect"));
}

TEST_F(DeviceSessionTest, ABluetoothMouseWithInputIsNeverProbed) {
  auto ble = AdoptBLE();
  // Dated now, so it will be 20 s old when the step runs, past the 15 s after which a quiet mouse
  // is probed. A single verified input since the adoption is enough, however old it has become.
  ble->EditHealth([&](auto& h) { h.last_verified_mouse_input_at = clock_.WallNow(); });
  auto rx = OfferDongle();
  ASSERT_TRUE(env_.FastForwardBy(20s));
  EXPECT_FALSE(Session().TryAdoptAvailableDevice("监听"));
  EXPECT_FALSE(journal_.Has("rx.connect"));
}

TEST_F(DeviceSessionTest, AnIdleReceiverIsReplacedByABluetoothMouseAtMostEveryFiveSeconds) {
  struct Case {
    std::string name;
    base::Duration poll_age;
    base::Duration idle;
    bool standby = false;
    bool ble_present = true;
    bool want_switch;
  };
  // A switch needs a poll reply at least 3 s old, at least 5 s without a key, an empty standby
  // slot and a Bluetooth mouse in sight. The first four rows break one condition each and the last
  // meets them all: 2.9 s or 4.9 s is refused, exactly 3 s and 5 s switches.
  const std::vector<Case> cases = {
      {"poll reply 2.9 s old", 2900ms, 10s, false, true, false},
      {"idle 4.9 s", 3s, 4900ms, false, true, false},
      {"standby link present", 3s, 5s, true, true, false},
      {"no Bluetooth mouse", 3s, 5s, false, false, false},
      {"stale and idle", 3s, 5s, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still between the cases, so an attempt remembered from an earlier one would
    // lie less than five seconds back. A session of its own for each case avoids that.
    session_.reset();
    journal_.Clear();
    {
      std::lock_guard lock(mu_);
      // A row that doesn't switch leaves its offered mouse in the queue, where the row without a
      // Bluetooth mouse would find it.
      ble_.clear();
    }
    auto rx = AdoptDongle();
    rx->SetLastPollReplyAt(clock_.WallNow() - c.poll_age);
    rx->EditHealth([&](auto& h) { h.last_button_event_at = clock_.WallNow() - c.idle; });
    if (c.standby) {
      auto sb = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, "sb", &journal_);
      Session().SetStandbyBLE(sb);
    }
    if (c.ble_present) OfferBLE();
    EXPECT_EQ(Session().TryDongle24GIdleSwitchover(rx, "监听"), c.want_switch);
    EXPECT_EQ(journal_.Has("ble.connect"), c.want_switch);
    EXPECT_EQ(Session().Current() == rx, !c.want_switch);
    if (c.want_switch) {
      EXPECT_TRUE(journal_.Has("rx.disconnect"));
    }
    session_->Close();
  }
}

TEST_F(DeviceSessionTest, TwoIdleSwitchoversThatFindAMouseAreFiveSecondsApart) {
  auto rx = AdoptDongle();
  // No poll reply is scripted, which counts as stale, so with 10 s since the last key the first
  // attempt goes ahead at once.
  rx->EditHealth([&](auto& h) { h.last_button_event_at = clock_.WallNow() - 10s; });
  auto ble = OfferBLE();
  ble->FailConnect("asleep");
  EXPECT_FALSE(Session().TryDongle24GIdleSwitchover(rx, "监听"));
  EXPECT_TRUE(logs_.Contains("2.4G B5 32 应答已停止，探测 BLE 失败，视为鼠标关机或休眠: asleep"));
  auto ble2 = OfferBLE("ble2");
  // The failed attempt still starts the five seconds. At 4.9 s the next one is refused before ble2
  // is touched; the further 100 ms complete the interval and ble2 is connected.
  ASSERT_TRUE(env_.FastForwardBy(4900ms));
  EXPECT_FALSE(Session().TryDongle24GIdleSwitchover(rx, "监听"));
  EXPECT_FALSE(journal_.Has("ble2.connect"));
  ASSERT_TRUE(env_.FastForwardBy(100ms));
  EXPECT_TRUE(Session().TryDongle24GIdleSwitchover(rx, "监听"));
  EXPECT_EQ(Session().Current(), ble2);
}

TEST_F(DeviceSessionTest, AReceiverKeepsOneStandbyBluetoothLinkConnectedBesideIt) {
  auto rx = AdoptDongle();
  auto ble = OfferBLE();
  // The standby connect runs off the calling thread, so the slot is awaited. The log line gets its
  // own wait, as a filled slot doesn't prove that it has been written yet.
  Session().EnsureStandbyBLE();
  ASSERT_TRUE(test::WaitUntil([&] { return Session().StandbyBLE() == ble; }));
  EXPECT_TRUE(test::WaitUntil(
      [&] { return logs_.Contains("standby BLE 已建立：按键事件到达即切回蓝牙"); }));
  // A filled slot starts no second connect.
  OfferBLE("ble2");
  Session().EnsureStandbyBLE();
  EXPECT_FALSE(journal_.Has("ble2.connect"));
  // A second demotion replaces and retires the old standby link.
  auto ble3 = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, "ble3", &journal_);
  Session().DemoteBLEToStandby(ble3);
  EXPECT_EQ(Session().StandbyBLE(), ble3);
  EXPECT_TRUE(journal_.Has("ble.disconnect"));
  // A receiver handed to demotion is retired, not kept.
  auto rx2 = std::make_shared<ScriptedMouse>(ConnectionKind::kDongle24G, "rx2", &journal_);
  Session().DemoteBLEToStandby(rx2);
  EXPECT_TRUE(journal_.Has("rx2.disconnect"));
  EXPECT_EQ(Session().StandbyBLE(), ble3);
}

// --- Cloud device id.

TEST_F(DeviceSessionTest, OnlyAConnectedMouseWithoutAnIDRecordsTheMissingID) {
  // Goes through the cases in order: no device and an unconnected device give an empty id without
  // an issue, and a connected device without an id records one. Reading the id once the mouse has
  // it clears the issue again.
  side_.cloud = true;
  EXPECT_EQ(Session().ResolveCloudSTTDeviceID("stt"), "");  // no device
  EXPECT_TRUE(issues_.Issues().empty());
  auto rx = std::make_shared<ScriptedMouse>(ConnectionKind::kDongle24G, "rx", &journal_);
  Session().SetCurrent(rx);
  EXPECT_EQ(Session().ResolveCloudSTTDeviceID("stt"), "");  // not connected
  EXPECT_TRUE(issues_.Issues().empty());
  rx->SetReady(true);
  EXPECT_EQ(Session().CurrentSTTDeviceID(), "");
  auto issues = issues_.Issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "cloudDeviceIdMissing");
  EXPECT_EQ(issues[0].source, "stt");
  EXPECT_EQ(issues[0].message, "鼠标语音还没准备好");
  EXPECT_TRUE(logs_.Contains(
      "Korvalune Cloud STT token unavailable: profile=dongle_24g_v1 connection=2.4G"));
  rx->SetCloudID("0A1B2C");
  EXPECT_EQ(Session().CurrentSTTDeviceID(), "0A1B2C");
  EXPECT_TRUE(issues_.Issues().empty());
  // The control API's form is padded with zeros on the left to 32 characters, here 26 zeros before
  // the six of the mouse's own id.
  EXPECT_EQ(Session().RuntimeCloudDeviceID(), std::string(26, '0') + "0A1B2C");
  EXPECT_FALSE(logs_.Contains("0A1B2C"));  // only the masked id is logged
  // With the cloud recogniser off the id reads as empty, although the device still has one.
  side_.cloud = false;
  EXPECT_EQ(Session().CurrentSTTDeviceID(), "");
}

TEST_F(DeviceSessionTest, AVoiceStartWithoutTheCloudIDIsRefusedWithTheCardOfTheLink) {
  // In the rows below, the link and the locale decide the body: the receiver is to be replugged,
  // the Bluetooth mouse reconnected. The recording mode decides the card's owner, which is empty
  // for dictation, and only the translation row updates the active window.
  struct Case {
    std::string locale;
    ConnectionKind kind;
    VoiceRecordingMode mode;
    std::string source;
    std::string owner;
    bool update_window;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"en-US", ConnectionKind::kDongle24G, VoiceRecordingMode::kAgent, "voice_agent",
       "korvalune:recording:agent", false,
       "Replug the USB dongle and try again after it reconnects."},
      {"en-US", ConnectionKind::kBLE, VoiceRecordingMode::kDictation, "voice_input", "", false,
       "Reconnect the mouse and try again after it reconnects."},
      {"zh-CN", ConnectionKind::kDongle24G, VoiceRecordingMode::kVoiceTranslation,
       "voice_translate", "korvalune:translation:voice:1", true,
       "请重新插拔接收器，等鼠标重新连接后再长按说话。"},
      {"zh-CN", ConnectionKind::kBLE, VoiceRecordingMode::kAgent, "voice_agent",
       "korvalune:recording:agent", false, "请重新连接鼠标，连接恢复后再长按说话。"},
  };
  side_.cloud = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.source);
    side_.ClearCards();
    side_.SetLocale(c.locale);
    auto d = std::make_shared<ScriptedMouse>(c.kind, "d", &journal_);
    d->SetReady(true);
    Session().SetCurrent(d);
    EXPECT_FALSE(Session().EnsureCloudSTTDeviceIDReady(c.source, c.mode));
    auto cards = Cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].body, c.body);
    EXPECT_EQ(cards[0].complete_owner, c.owner);
    EXPECT_EQ(cards[0].update_active_window, c.update_window);
    EXPECT_EQ(cards[0].card_type, notification::kCardError);
    EXPECT_EQ(issues_.Issues().at(0).source, c.source);
    // The same device passes as soon as it has an id, with no new session or switch needed in
    // between.
    d->SetCloudID("ABCDEF");
    EXPECT_TRUE(Session().EnsureCloudSTTDeviceIDReady(c.source, c.mode));
  }
  // Without the cloud recogniser the id isn't needed, so a connected mouse that has none is
  // accepted.
  side_.cloud = false;
  auto d = std::make_shared<ScriptedMouse>(ConnectionKind::kBLE, "d", &journal_);
  d->SetReady(true);
  Session().SetCurrent(d);
  EXPECT_TRUE(Session().EnsureCloudSTTDeviceIDReady(
      "voice_agent", VoiceRecordingMode::kAgent));  // another recogniser
}

TEST(DeviceIssueRegistryTest, IssuesAreListedInTheirFixedOrderAndRecordingAgainRefreshesThem) {
  test::TaskEnvironment env;
  DeviceIssueRegistry issues(env.Clock());
  issues.Record("someOtherKind", "", "");
  issues.Record(kIssueBluetoothRuntimeUnavailable, "corebluetooth", "down");
  ASSERT_TRUE(env.FastForwardBy(1500ms));
  issues.Record(kIssueCloudDeviceIDMissing, "stt", "m");
  // Recording the same kind again replaces source and message instead of adding an entry, so
  // "voice_agent" is what the list shows. The record with an empty kind below is dropped, which
  // leaves three entries.
  issues.Record(kIssueCloudDeviceIDMissing, "voice_agent", "鼠标语音还没准备好");
  issues.Record("", "x", "y");
  const base::Json list = issues.IssuesJson();
  ASSERT_EQ(list.size(), 3u);
  // First in the list although it was recorded last, since the known kinds have fixed places and
  // "someOtherKind" follows them. Its time is the clock's start plus the 1.5 s advanced. The last
  // entry also shows that an empty source and message are left out of the JSON.
  EXPECT_EQ(
      list[0].dump(),
      R"({"kind":"cloudDeviceIdMissing","source":"voice_agent","message":"鼠标语音还没准备好","lastSeenAt":"2026-01-02T03:00:01.5Z"})");
  EXPECT_EQ(list[1]["kind"], "bluetoothRuntimeUnavailable");
  EXPECT_EQ(list[2].dump(), R"({"kind":"someOtherKind","lastSeenAt":"2026-01-02T03:00:00Z"})");
  issues.Clear(kIssueCloudDeviceIDMissing);
  EXPECT_EQ(issues.Issues().size(), 2u);
}

// --- Life cycle.

TEST_F(DeviceSessionTest, ClosingDuringABluetoothProbeEndsTheProbe) {
  probe_gate_ = true;  // a probe that would never end on its own
  auto step = std::async(std::launch::async, [&] { return Session().TryAdoptAnyDevice("监听"); });
  test::WaitFor(probe_entered_, "the probe");
  // Called while the probe is held at the shut gate, so the cancelled context is the one thing
  // that can let the probe go.
  Session().Close();
  EXPECT_TRUE(test::WaitFor(probe_cancelled_, "the probe to see the session's end"));
  test::WaitFor(step);
  EXPECT_FALSE(step.get());
  // Nothing starts after the close.
  EXPECT_FALSE(Session().TryAdoptAvailableDevice("监听"));
  // Late requests must be harmless: neither this nor the start of the monitor may bring up new
  // work after the close.
  Session().RequestAdoption("late");
  Session().StartMonitor();
  EXPECT_FALSE(Session().MonitorRunning());
}

TEST_F(DeviceSessionTest, AdoptionRequestsRunOnAWorkerAndCoalesce) {
  probe_gate_ = true;
  auto ble = OfferBLE();
  // Returns while the adoption is still running, otherwise this thread could never get to open the
  // gate the probe is waiting at.
  Session().RequestAdoption("蓝牙权限授权后恢复");
  test::WaitFor(probe_entered_, "the requested adoption");
  Session().RequestAdoption("again");  // joins the queued request, starts no second switch
  OpenProbeGate();
  ASSERT_TRUE(test::WaitUntil([&] { return Session().Current() == ble; }));
  EXPECT_EQ(journal_.Count("ble.connect"), 1);
}

}  // namespace
}  // namespace korvalune::core
