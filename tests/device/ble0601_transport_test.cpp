/*
 * Runs the BLE transport's search, verification, commands and link loss against a simulated radio,
 * with phase and command time-outs on a fake clock. A search claims a system-connected candidate
 * or scans, first filtered by service and then by name; a candidate counts as connected after its
 * subscriptions and queries succeed. Tests reach into that path by wrapping the real bridge in one
 * that calls hooks, so they can add a peripheral, drop the link or disconnect at a chosen step.
 * Because a search blocks its caller, tests that move the clock run it on a second thread and join
 * before reading the error.
 */
#include "device/ble0601_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "sim_mouse.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::device {
namespace {

using namespace test;
using platform::SimPeripheralSpec;
using test::FakeClock;

// Passes every call to a real bridge and runs the test's hooks after some of them, so a test
// acts at a known step of a search instead of after a guessed delay.
class HookBridge final : public CommandBLE0601NativeBridge {
 public:
  // An empty hook is skipped. Hooks run synchronously inside the transport's call to the bridge,
  // so they may re-enter the transport, as DisconnectDuringVerificationLeavesItDisconnected does.
  struct Hooks {
    std::function<void()> after_connect = nullptr;
    std::function<void()> after_disconnect = nullptr;
    std::function<void(int characteristic)> after_subscribe = nullptr;
    std::function<void(const Bytes& frame)> after_write = nullptr;
  };

  HookBridge(std::shared_ptr<CommandBLE0601NativeBridge> inner, Hooks hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  void Close() override { inner_->Close(); }
  // The hook runs whether or not the inner call succeeded, and before the transport has received
  // the generation.
  base::Result<std::int32_t> Connect(const std::string& id) override {
    auto generation = inner_->Connect(id);
    if (hooks_.after_connect) hooks_.after_connect();
    return generation;
  }
  void Disconnect() override {
    inner_->Disconnect();
    if (hooks_.after_disconnect) hooks_.after_disconnect();
  }
  // base::Error converts to true on failure, so the hook fires only after success. It is not told
  // `enabled`: a successful unsubscription would fire it too.
  base::Error SetNotify(int characteristic, bool enabled) override {
    base::Error err = inner_->SetNotify(characteristic, enabled);
    if (!err && hooks_.after_subscribe) hooks_.after_subscribe(characteristic);
    return err;
  }
  base::Error StartCentral() override { return inner_->StartCentral(); }
  base::Error StartScan(BLE0601ScanMode mode) override { return inner_->StartScan(mode); }
  void StopScan() override { inner_->StopScan(); }
  // Unlike SetNotify, this runs the hook even when the write failed. It passes the whole frame so
  // that a test can pick one command out of those sent during verification.
  base::Error Write(int characteristic, const Bytes& value) override {
    base::Error err = inner_->Write(characteristic, value);
    if (hooks_.after_write) hooks_.after_write(value);
    return err;
  }

 private:
  std::shared_ptr<CommandBLE0601NativeBridge> inner_;
  const Hooks hooks_;
};

// The hooks are copied into the factory and again into each bridge it makes. What they capture by
// reference is not copied, so those variables have to live as long as a hook can run.
CommandBLE0601BridgeFactory HookedFactory(HookBridge::Hooks hooks) {
  return [hooks](std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks)
             -> base::Result<std::shared_ptr<CommandBLE0601NativeBridge>> {
    // The callbacks go straight to the real bridge, so values and losses coming up from the radio
    // bypass HookBridge; hooks see just the calls going down.
    auto inner = NewCommandBLE0601NativeBridge(std::move(callbacks));
    if (!inner) return inner;
    return std::make_shared<HookBridge>(*inner, hooks);
  };
}

class TransportTest : public ::testing::Test {
 protected:
  // Made in the constructor's body so that all members, among them the installed radio, the clock
  // and the mutex, exist first.
  TransportTest() { transport_ = Make(); }

  // A transport on the test's clock: its filtered phase ends only when the test advances it.
  std::shared_ptr<CommandBLE0601BluetoothTransport> Make(
      CommandBLE0601TransportOptions options = {}) {
    // These two settings override whatever the caller passed; others, such as bridge_factory and
    // command_timeout, go through unchanged.
    options.clock = &env_.Clock();
    options.filtered_scan_timeout = kFilteredPhase;
    auto transport = CommandBLE0601BluetoothTransport::Create(options);
    transport->OnButtonEvent([this](ButtonEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
    return transport;
  }

  // Searches on the calling thread while the fake clock stands still. An error is true when
  // something failed, so success reads as ASSERT_FALSE(Connect()).
  base::Error Connect(base::Duration limit = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    base::Error err = transport_->Connect(ctx);
    cancel();
    return err;
  }
  // Connects on another thread while `drive` runs on this one (to advance the clock).
  base::Error ConnectWhile(CommandBLE0601BluetoothTransport& transport,
                           const std::function<void()>& drive, base::Duration limit = 20s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    base::Error err;
    // `err` is written on this thread and read after the join, which orders the two. A failed
    // ASSERT inside `drive` returns from that lambda and not from here, so the join still happens,
    // and `limit` is what then ends the search.
    std::thread connect([&] { err = transport.Connect(ctx); });
    drive();
    connect.join();
    cancel();
    return err;
  }
  // A search that ends with the error of its first failed candidate: the bridge's disconnect
  // after that failure cancels the search.
  std::shared_ptr<CommandBLE0601BluetoothTransport> MakeStoppingAtFirstFailure(
      base::CancelFunc& cancel, CommandBLE0601TransportOptions options = {}) {
    // A failed candidate does not end a search by itself, as EachCandidateIsTriedOncePerSearch
    // shows; the cancel is what makes Connect return after the first one.
    options.bridge_factory = HookedFactory({.after_disconnect = [&cancel] { cancel(); }});
    return Make(options);
  }
  base::Error ConnectUntilFirstFailure(
      CommandBLE0601TransportOptions options = {}, const std::function<void()>& drive = [] {},
      std::shared_ptr<CommandBLE0601BluetoothTransport>* made = nullptr) {
    // The context comes first because the hook inside the transport needs its cancel function.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto transport = MakeStoppingAtFirstFailure(cancel, options);
    if (made) *made = transport;
    base::Error err;
    std::thread connect([&] { err = transport->Connect(ctx); });
    drive();
    connect.join();
    return err;
  }
  std::vector<ButtonEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  static constexpr base::Duration kFilteredPhase = 150ms;

  // Members are initialised in this order: clock_ refers into env_, and install_ needs radio_.
  // install_ and quiet_ hold what Install and Replace returned for the life of the fixture.
  test::TaskEnvironment env_;
  FakeClock& clock_ = env_.Clock();
  test::LogCapture log_;
  std::shared_ptr<platform::SimRadio> radio_ = platform::SimRadio::Create();
  decltype(radio_->Install()) install_ = radio_->Install();
  decltype(platform::BluetoothLog.Replace(nullptr)) quiet_ =
      platform::BluetoothLog.Replace([](const std::string&) {});
  std::shared_ptr<CommandBLE0601BluetoothTransport> transport_;
  std::mutex mu_;
  std::vector<ButtonEvent> events_;
};

TEST_F(TransportTest, ClaimsASystemConnectedMouse) {
  auto mouse = StandardMouse(kMouseA, Script([](auto& s) {
                               s.model = 1;
                               s.id = {0xAB, 0x00, 0x01};
                             }));
  // With advertising off, no scan can show this mouse, so a successful Connect proves the
  // system-connected route.
  mouse.system_connected = true;
  mouse.advertising = false;
  radio_->AddPeripheral(mouse);
  ASSERT_FALSE(Connect());
  EXPECT_TRUE(transport_->IsConnected());
  // The id bytes AB 00 01 are written as upper-case hex with two digits each, so the zeros stay.
  EXPECT_EQ(transport_->HardwareDeviceID(), "AB0001");
  EXPECT_EQ(transport_->VerifiedModelID(), 1);
  // Exactly two config writes in this order; a repeated or additional query would fail the
  // comparison.
  EXPECT_EQ(radio_->Writes(kMouseA, kConfigChar), (std::vector<Bytes>{{0x04, 0x00}, {0x05, 0x00}}));
  EXPECT_FALSE(radio_->Scanning());
  EXPECT_TRUE(log_.Contains("zudazuv IZO 0601: claiming system-connected candidate " + kMouseA));
  EXPECT_TRUE(log_.Contains("zudazuv IZO 0601: candidate " + kMouseA + " stage ready ok in "));
  EXPECT_TRUE(log_.Contains("stage model query ok in "));
  EXPECT_TRUE(log_.Contains("(model 01)"));
  // A second Connect on a live link is refused with an error, and the refusal must leave the link
  // up.
  EXPECT_EQ(Connect().Message(), "zudazuv IZO 0601 connection already active");
  EXPECT_TRUE(transport_->IsConnected());
}

TEST_F(TransportTest, KeysAndVoiceFlowOnceConnected) {
  std::vector<Bytes> voice;
  std::mutex voice_mu;
  base::OneShotEvent voice_done;
  transport_->OnEncodedVoiceData([&](const Bytes& b) {
    std::lock_guard lock(voice_mu);
    voice.push_back(b);
    // The two-byte frame is the last one sent, so its arrival shows that the voice frames before
    // it have been dealt with.
    if (b.size() == 2) voice_done.Set();
  });
  // Before any connection nothing passes.
  transport_->OnValue(kBLE0601ButtonChar, {0, 0, 0, 0x10});
  radio_->AddPeripheral(StandardMouse(kMouseA));
  ASSERT_FALSE(Connect());
  radio_->Notify(kMouseA, kButtonChar, {0, 0, 0, 0x10});
  radio_->Notify(kMouseA, kButtonChar, {0, 0, 0});  // wrong length: dropped
  // A report carries the whole key state and events come from comparing it with the one before:
  // the 0x10 in the last byte is gone, which gives the voice release, and the newly set bits yield
  // a single AI press. The release comes first.
  radio_->Notify(kMouseA, kButtonChar, {0x80, 0x01, 0x00, 0x00});
  // The limit lies between this frame and the next: 248 bytes are dropped whole, not cut short,
  // and 247 pass.
  radio_->Notify(kMouseA, kVoiceChar, Bytes(248, 1));  // too long: dropped
  radio_->Notify(kMouseA, kVoiceChar, Bytes(247, 2));
  radio_->Notify(kMouseA, kVoiceChar, {0, 9});
  ASSERT_TRUE(test::WaitFor(voice_done, "voice done"));
  const std::vector<ButtonEvent> expected = {{Button::kVoice, Action::kPress},
                                             {Button::kVoice, Action::kRelease},
                                             {Button::kAI, Action::kPress}};
  EXPECT_EQ(Events(), expected);
  std::lock_guard lock(voice_mu);
  EXPECT_EQ(voice, (std::vector<Bytes>{Bytes(247, 2), {0, 9}}));
}

TEST_F(TransportTest, EachCandidateIsTriedOncePerSearch) {
  auto bad = StandardMouse(kMouseA);
  bad.system_connected = true;
  bad.connect = SimPeripheralSpec::Connect::kFail;
  radio_->AddPeripheral(bad);
  // Mouse B starts advertising once A has failed; connecting stopped the filtered scan, so B
  // and A again are seen by the name-matching scan that follows the filtered phase.
  base::OneShotEvent failed;
  auto transport = Make({.bridge_factory = HookedFactory({.after_disconnect = [&] {
                           radio_->AddPeripheral(StandardMouse(kMouseB));
                           failed.Set();
                         }})});
  base::Error err = ConnectWhile(*transport, [&] {
    ASSERT_TRUE(test::WaitFor(failed, "failed"));
    // Ends the filtered phase once A is known to have failed. Without it the fake clock stands
    // still and the name-matching scan never starts.
    env_.AdvanceClock(kFilteredPhase);
  });
  ASSERT_FALSE(err) << err.Message();
  // The later scan shows A again, yet the count stays at one: a failed candidate is remembered for
  // the rest of the search.
  EXPECT_EQ(radio_->ConnectAttempts(kMouseA), 1);
  EXPECT_EQ(transport->HardwareDeviceID(), "0A0B0C");
  EXPECT_TRUE(log_.Contains("stage ready failed after"));
  EXPECT_TRUE(log_.Contains("The connection has failed unexpectedly."));
}

TEST_F(TransportTest, FallsBackToNameMatchingOnce) {
  auto mouse = StandardMouse(kMouseA);
  // With no advertised services the filtered scan cannot match the mouse, which leaves its name.
  // The capitals in "MOUSE" also check that case does not matter.
  mouse.advertised_services.clear();
  mouse.local_name = "Acme MOUSE 3";
  radio_->AddPeripheral(mouse);
  platform::SimPeripheralSpec keyboard;
  keyboard.identifier = kMouseB;
  keyboard.local_name = "Keyboard";
  radio_->AddPeripheral(keyboard);
  base::Error err = ConnectWhile(*transport_, [&] {
    // Time must not move before the timer exists: one set after the advance would count from the
    // later time and not expire in this test.
    clock_.WaitForTimers(1);  // the filtered phase has begun
    env_.AdvanceClock(kFilteredPhase);
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(radio_->UnfilteredScans(), 1);
  EXPECT_EQ(radio_->ConnectAttempts(kMouseB), 0);
  const auto lines = log_.Lines();
  // Counts the lines, since Contains would also be satisfied by a repeated message.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("falling back to unfiltered scan with name matching") !=
                                   l.npos;
                          }),
            1);
  EXPECT_TRUE(log_.Contains("zudazuv IZO 0601: verifying name-matched candidate " + kMouseA +
                            " over GATT"));
}

TEST_F(TransportTest, NameMatchedCandidateFailingVerificationIsLogged) {
  platform::SimPeripheralSpec stranger;
  stranger.identifier = kMouseA;
  stranger.name = "travel mouse";
  // A matching name is just a reason to connect. This peripheral offers a service other than 0601,
  // so the connection succeeds and the verification then turns it away.
  stranger.services = {{"1812", {}, {}}};
  radio_->AddPeripheral(stranger);
  base::Error err = ConnectUntilFirstFailure({}, [&] {
    clock_.WaitForTimers(1);
    env_.AdvanceClock(kFilteredPhase);
  });
  // The search ended because its context was cancelled, but Connect returns what went wrong with
  // the candidate, not the cancellation.
  EXPECT_EQ(err.Message(), "0601 service not found");
  EXPECT_TRUE(log_.Contains("zudazuv IZO 0601: name-matched candidate " + kMouseA +
                            " failed GATT verification: 0601 service not found"));
  EXPECT_FALSE(radio_->Connected(kMouseA));
}

TEST_F(TransportTest, CandidateFailures) {
  struct Case {
    const char* name;
    MouseScript script;
    std::function<bool(const base::Error&)> expected;
    // Only the silent mouse lets the command time-out pass.
    bool silent = false;
  };
  const Case cases[] = {
      {"unsupported model", Script([](auto& s) { s.model = 3; }),
       [](const base::Error& e) { return e.SameAs(ErrBLE0601UnexpectedReply()); }},
      {"wrong model reply shape", Script([](auto& s) {
         s.model_reply = Bytes{0x04, 0x02, 0x01};
       }),
       [](const base::Error& e) { return e.SameAs(ErrBLE0601UnexpectedReply()); }},
      {"zero id", Script([](auto& s) {
         s.id = {0, 0, 0};
       }),
       [](const base::Error& e) { return e.SameAs(ErrBLE0601UnexpectedReply()); }},
      {"silent mouse", Script([](auto& s) { s.answer = false; }),
       [](const base::Error& e) { return e.SameAs(base::ErrDeadlineExceeded()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh radio for each case, installed over the fixture's, so the attempt count below starts
    // at zero.
    auto radio = platform::SimRadio::Create();
    auto install = radio->Install();
    radio->AddPeripheral(StandardMouse(kMouseA, c.script));
    // Shorter than the 150 ms filtered phase: advancing by 100 ms runs out the command time-out
    // while 50 ms of the phase remain, so the error comes from the query.
    const CommandBLE0601TransportOptions options{.command_timeout = 100ms};
    std::shared_ptr<CommandBLE0601BluetoothTransport> transport;
    base::Error err = ConnectUntilFirstFailure(
        options,
        [&] {
          if (!c.silent) return;
          clock_.WaitForTimers(2);  // the filtered phase and the model query
          env_.AdvanceClock(options.command_timeout);
        },
        &transport);
    EXPECT_TRUE(c.expected(err)) << err.Message();
    EXPECT_TRUE(log_.Contains("query failed after"));
    // A verification that stops halfway must leave neither a link nor an id behind.
    EXPECT_FALSE(transport->IsConnected());
    EXPECT_EQ(transport->HardwareDeviceID(), "");
    EXPECT_EQ(radio->ConnectAttempts(kMouseA), 1);
    EXPECT_FALSE(radio->Connected(kMouseA));
  }
}

// Both states end the search with an error that names the state's number, where a radio that is
// merely powered off makes it wait for power.
TEST_F(TransportTest, BluetoothUnavailable) {
  for (platform::CentralState state :
       {platform::kCentralUnsupported, platform::kCentralUnauthorized}) {
    SCOPED_TRACE(state);
    auto radio = platform::SimRadio::Create();
    auto install = radio->Install();
    radio->SetState(state);
    auto transport = CommandBLE0601BluetoothTransport::Create();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    EXPECT_EQ(transport->Connect(ctx).Message(),
              base::Sprintf("zudazuv IZO 0601 bluetooth is unavailable: state=%d",
                            static_cast<int>(state)));
  }
}

// Uses no fixture, so no SimRadio is installed here and the default central answers both the
// search and the candidate check.
TEST(TransportProductTest, ProductCentralIsUnavailable) {
  auto transport = CommandBLE0601BluetoothTransport::Create();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  EXPECT_EQ(transport->Connect(ctx).Message(),
            "zudazuv IZO 0601 bluetooth is unavailable: state=2");
  EXPECT_FALSE(HasCommandBLE0601Candidate());
}

TEST_F(TransportTest, WaitsForPower) {
  radio_->SetState(platform::kCentralPoweredOff);
  radio_->AddPeripheral(StandardMouse(kMouseA));
  // While the radio is off, a search waits for power until its context ends.
  EXPECT_TRUE(Connect(100ms).SameAs(base::ErrDeadlineExceeded()));
  EXPECT_EQ(radio_->ConnectAttempts(kMouseA), 0);
  // The same transport goes on once power comes, whatever states came before.
  radio_->SetState(platform::kCentralResetting);
  radio_->SetState(platform::kCentralPoweredOn);
  base::Error err = Connect();
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(TransportTest, NothingFoundEndsAtTheDeadline) {
  // The fake clock is not advanced, so the filtered phase is still open when the 300 ms context
  // ends. A search with power reports that no candidate was found; one without power, in
  // WaitsForPower, returns the plain deadline error.
  base::Error err = Connect(300ms);
  EXPECT_TRUE(err.SameAs(ErrBLE0601CandidateNotFound())) << err.Message();
  EXPECT_FALSE(radio_->Scanning());
  EXPECT_FALSE(transport_->IsConnected());
}

TEST_F(TransportTest, LinkLossFailsTheCommandAndIsReportedOnce) {
  // The mouse verifies normally but leaves the recording command unanswered, so it takes the lost
  // link to end that command before its 10-second limit.
  radio_->AddPeripheral(
      StandardMouse(kMouseA, Script([](auto& s) { s.answer_recording = false; })));
  // The link drops once the recording command is on its way.
  transport_ = Make({.bridge_factory = HookedFactory({.after_write = [&](const Bytes& frame) {
                       if (frame == CommandBLE0601RecordingCommand(true)) radio_->DropLink(kMouseA);
                     }})});
  std::atomic<int> losses{0};
  std::atomic<bool> on_queue_thread{false};
  const auto test_thread = std::this_thread::get_id();
  base::OneShotEvent lost;
  transport_->OnDisconnected([&] {
    // The count and the thread check are stored before the event is set, so the assertions after
    // the wait see both.
    ++losses;
    on_queue_thread = std::this_thread::get_id() != test_thread;
    lost.Set();
  });
  ASSERT_FALSE(Connect());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::Error err = transport_->SetRecording(ctx, true);
  EXPECT_TRUE(err.SameAs(ErrBLE0601Disconnected())) << err.Message();
  ASSERT_TRUE(test::WaitFor(lost, "lost"));
  EXPECT_EQ(losses.load(), 1);
  EXPECT_TRUE(on_queue_thread.load());
  EXPECT_FALSE(transport_->IsConnected());
  EXPECT_EQ(transport_->HardwareDeviceID(), "");
  // Reports of the lost generation or an older one change nothing more.
  transport_->OnDisconnected(std::int32_t{1});
  EXPECT_EQ(losses.load(), 1);
}

TEST_F(TransportTest, StaleLossIsIgnored) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  ASSERT_FALSE(Connect());
  transport_->Disconnect();
  ASSERT_FALSE(Connect());  // generation 2
  // This overload reports a loss for the given generation. Number 1 belongs to the link already
  // closed, and acting on it would tear down generation 2.
  transport_->OnDisconnected(std::int32_t{1});
  EXPECT_TRUE(transport_->IsConnected());
  EXPECT_EQ(transport_->HardwareDeviceID(), "0A0B0C");
}

TEST_F(TransportTest, AfterDisconnect) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  ASSERT_FALSE(Connect());
  transport_->Disconnect();
  EXPECT_FALSE(transport_->IsConnected());
  EXPECT_EQ(transport_->HardwareDeviceID(), "");
  EXPECT_EQ(transport_->VerifiedModelID(), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  EXPECT_TRUE(transport_->SetRecording(ctx, true).SameAs(ErrBLE0601Disconnected()));
  // Key reports after the disconnect produce nothing.
  transport_->OnValue(kBLE0601ButtonChar, {0, 0, 0, 0x10});
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(radio_->Connected(kMouseA));
}

TEST_F(TransportTest, ConcurrentConnectWaitsThenFindsTheLinkActive) {
  // The 20 ms before a reply keeps the first connection in progress while the second thread
  // arrives. Which thread wins is left open, so the checks below count successes instead of naming
  // one.
  radio_->AddPeripheral(StandardMouse(kMouseA, Script([](auto& s) { s.reply_delay = 20ms; })));
  base::Error results[2];
  std::thread a([&] { results[0] = Connect(); });
  std::thread b([&] { results[1] = Connect(); });
  a.join();
  b.join();
  const int ok = (!results[0] ? 1 : 0) + (!results[1] ? 1 : 0);
  EXPECT_EQ(ok, 1);
  for (const auto& r : results) {
    if (r) {
      EXPECT_TRUE(r.SameAs(ErrBLE0601ConnectionActive())) << r.Message();
    }
  }
  EXPECT_TRUE(transport_->IsConnected());
  EXPECT_EQ(radio_->ConnectAttempts(kMouseA), 1);
}

TEST_F(TransportTest, DisconnectAbortsAConnectionInProgress) {
  auto mouse = StandardMouse(kMouseA);
  // The attempt neither succeeds nor fails, so Disconnect is what has to end it before the limit.
  mouse.connect = SimPeripheralSpec::Connect::kHang;
  radio_->AddPeripheral(mouse);
  base::OneShotEvent attempted;
  transport_ = Make({.bridge_factory = HookedFactory({.after_connect = [&] { attempted.Set(); }})});
  base::Error err = ConnectWhile(
      *transport_,
      [&] {
        ASSERT_TRUE(test::WaitFor(attempted, "attempted"));
        transport_->Disconnect();
      },
      60s);
  // Ends at once, not at the deadline: the test would otherwise hang for a minute.
  EXPECT_TRUE(err.SameAs(ErrBLE0601Disconnected())) << err.Message();
  EXPECT_FALSE(transport_->IsConnected());
}

TEST_F(TransportTest, DisconnectDuringVerificationLeavesItDisconnected) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  // The local Disconnect lands after each subscription of the verification in turn, the last
  // one being the moment the candidate is about to count as verified.
  for (int characteristic : {kBLE0601ConfigChar, kBLE0601ButtonChar, kBLE0601VoiceChar}) {
    SCOPED_TRACE(characteristic);
    // Declared before it is assigned because the hook calls Disconnect through this variable, from
    // inside the transport's own SetNotify call.
    std::shared_ptr<CommandBLE0601BluetoothTransport> transport;
    transport = Make({.bridge_factory = HookedFactory({.after_subscribe = [&](int subscribed) {
                        if (subscribed == characteristic) transport->Disconnect();
                      }})});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::Error err = transport->Connect(ctx);
    EXPECT_TRUE(err.SameAs(ErrBLE0601Disconnected())) << err.Message();
    EXPECT_FALSE(transport->IsConnected());
    EXPECT_EQ(transport->HardwareDeviceID(), "");
    // Also the starting condition of the next round, which uses the same radio with a new
    // transport.
    EXPECT_FALSE(radio_->Connected(kMouseA));
  }
}

// The probe's time-out: three seconds of filtered search, then two of name matching.
constexpr base::Duration kProbeTimeout = 5s;

// How a probe case moves the clock: once `timers` wait, by `by`.
struct ProbeStep {
  // Waiting for this many pending timers shows that the probe has reached the phase before time
  // moves.
  std::size_t timers;
  base::Duration by;
};
// Both phases run out: the filtered one (with the whole time-out pending), then the rest.
const std::vector<ProbeStep> kBothPhases = {{2, 3s}, {1, 2s}};

struct ProbeCase {
  const char* name;
  std::function<void(platform::SimRadio&)> setup;
  bool expected;
  // Empty when the answer needs no time to pass. The powered-off case waits on a single timer, the
  // whole five seconds, because no scan phase has begun; the mouse-like name needs just the first
  // 3 s step.
  std::vector<ProbeStep> steps;
};

TEST(CandidateProbeTest, Answers) {
  const ProbeCase cases[] = {
      {"system-connected",
       [](platform::SimRadio& r) {
         auto m = StandardMouse(kMouseA);
         m.system_connected = true;
         m.advertising = false;
         r.AddPeripheral(m);
       },
       true,
       {}},
      {"advertising",
       [](platform::SimRadio& r) { r.AddPeripheral(StandardMouse(kMouseA)); },
       true,
       {}},
      {"nothing", [](platform::SimRadio&) {}, false, kBothPhases},
      {"unauthorised",
       [](platform::SimRadio& r) { r.SetState(platform::kCentralUnauthorized); },
       false,
       {}},
      {"powered off",
       [](platform::SimRadio& r) { r.SetState(platform::kCentralPoweredOff); },
       false,
       {{1, kProbeTimeout}}},
      {"named like a mouse",
       [](platform::SimRadio& r) {
         platform::SimPeripheralSpec p;
         p.identifier = kMouseA;
         // No service is advertised, and the probe says yes on the name alone; it does not verify
         // over GATT as Connect does.
         p.name = "Some Mouse";
         r.AddPeripheral(p);
       },
       // Seen only once the filtered phase (three fifths) is over.
       true,
       {{2, 3s}}},
      {"named otherwise",
       [](platform::SimRadio& r) {
         platform::SimPeripheralSpec p;
         p.identifier = kMouseA;
         p.name = "Headphones";
         r.AddPeripheral(p);
       },
       false, kBothPhases},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto radio = platform::SimRadio::Create();
    auto install = radio->Install();
    c.setup(*radio);
    test::TaskEnvironment env;
    FakeClock& clock = env.Clock();
    // Starts as the wrong answer, so the check below passes only if the probe has really set it.
    bool found = !c.expected;
    std::thread probe([&] {
      found = CommandBLE0601HasCandidateWithFactory(NewCommandBLE0601NativeBridge, kProbeTimeout,
                                                    clock);
    });
    for (const ProbeStep& step : c.steps) {
      clock.WaitForTimers(step.timers);
      env.AdvanceClock(step.by);
    }
    probe.join();
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(radio->ConnectAttempts(kMouseA), 0);
    EXPECT_FALSE(radio->Scanning());
  }
}

}  // namespace
}  // namespace korvalune::device
