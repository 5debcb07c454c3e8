#include "device/ble0601_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "sim_mouse.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace korvalune::device {
namespace {

using namespace sim;
using platform::SimPeripheralSpec;

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    CommandBLE0601TransportOptions options;
    // Replies must arrive, however loaded the machine: no test here waits for a silent mouse.
    options.command_timeout = 20s;
    options.filtered_scan_timeout = 150ms;
    transport_ = CommandBLE0601DarwinTransport::Create(options);
    transport_->OnButtonEvent([this](ButtonEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }

  base::Error Connect(base::Duration limit = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    base::Error err = transport_->Connect(ctx);
    cancel();
    return err;
  }
  // Connects until a log line containing `text` is written, then cancels the search: it ends
  // with the error of the last candidate tried.
  base::Error ConnectUntilLogged(CommandBLE0601DarwinTransport& transport,
                                 const std::string& text) {
    auto count = [&] {
      const auto lines = log_.Lines();
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    const auto before = count();
    auto [limit, cancel_limit] = base::WithTimeout(base::Context::Background(), 20s);
    auto [ctx, cancel] = base::WithCancel(limit);
    base::Error err;
    std::thread connect([&] { err = transport.Connect(ctx); });
    for (int i = 0; i < 20000 && count() == before; ++i) std::this_thread::sleep_for(1ms);
    cancel();
    connect.join();
    cancel_limit();
    return err;
  }
  std::vector<ButtonEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  test::LogCapture log_;
  std::shared_ptr<platform::SimRadio> radio_ = platform::SimRadio::Create();
  decltype(radio_->Install()) install_ = radio_->Install();
  decltype(platform::BluetoothLog.Replace(nullptr)) quiet_ =
      platform::BluetoothLog.Replace([](const std::string&) {});
  std::shared_ptr<CommandBLE0601DarwinTransport> transport_;
  std::mutex mu_;
  std::vector<ButtonEvent> events_;
};

TEST_F(TransportTest, ClaimsASystemConnectedMouse) {
  auto mouse = StandardMouse(kMouseA, Script([](auto& s) {
                               s.model = 1;
                               s.id = {0xAB, 0x00, 0x01};
                             }));
  mouse.system_connected = true;
  mouse.advertising = false;
  radio_->AddPeripheral(mouse);
  ASSERT_FALSE(Connect());
  EXPECT_TRUE(transport_->IsConnected());
  EXPECT_EQ(transport_->HardwareDeviceID(), "AB0001");
  EXPECT_EQ(transport_->VerifiedModelID(), 1);
  EXPECT_EQ(radio_->Writes(kMouseA, kConfigChar), (std::vector<Bytes>{{0x04, 0x00}, {0x05, 0x00}}));
  EXPECT_FALSE(radio_->Scanning());
  EXPECT_TRUE(log_.Contains("zudazuv IZO 0601: claiming system-connected candidate " + kMouseA));
  EXPECT_TRUE(log_.Contains("zudazuv IZO 0601: candidate " + kMouseA + " stage ready ok in "));
  EXPECT_TRUE(log_.Contains("stage model query ok in "));
  EXPECT_TRUE(log_.Contains("(model 01)"));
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
    if (b.size() == 2) voice_done.Set();
  });
  // Before any connection nothing passes.
  transport_->OnValue(kBLE0601ButtonChar, {0, 0, 0, 0x10});
  radio_->AddPeripheral(StandardMouse(kMouseA));
  ASSERT_FALSE(Connect());
  radio_->Notify(kMouseA, kButtonChar, {0, 0, 0, 0x10});
  radio_->Notify(kMouseA, kButtonChar, {0, 0, 0});  // wrong length: dropped
  radio_->Notify(kMouseA, kButtonChar, {0x80, 0x01, 0x00, 0x00});
  radio_->Notify(kMouseA, kVoiceChar, Bytes(248, 1));  // too long: dropped
  radio_->Notify(kMouseA, kVoiceChar, Bytes(247, 2));
  radio_->Notify(kMouseA, kVoiceChar, {0, 9});
  ASSERT_TRUE(voice_done.WaitFor(20s));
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
  auto good = StandardMouse(kMouseB);
  good.advertising = false;
  radio_->AddPeripheral(good);
  // Mouse B starts advertising only after A has been seen twice (system list and scan).
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    good.advertising = true;
    radio_->AddPeripheral(good);
  });
  base::Error err = Connect();
  later.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(radio_->ConnectAttempts(kMouseA), 1);
  EXPECT_EQ(transport_->HardwareDeviceID(), "0A0B0C");
  EXPECT_TRUE(log_.Contains("stage ready failed after"));
  EXPECT_TRUE(log_.Contains("The connection has failed unexpectedly."));
}

TEST_F(TransportTest, FallsBackToNameMatchingOnce) {
  auto mouse = StandardMouse(kMouseA);
  mouse.advertised_services.clear();
  mouse.local_name = "Acme MOUSE 3";
  radio_->AddPeripheral(mouse);
  platform::SimPeripheralSpec keyboard;
  keyboard.identifier = kMouseB;
  keyboard.local_name = "Keyboard";
  radio_->AddPeripheral(keyboard);
  ASSERT_FALSE(Connect());
  EXPECT_EQ(radio_->UnfilteredScans(), 1);
  EXPECT_EQ(radio_->ConnectAttempts(kMouseB), 0);
  const auto lines = log_.Lines();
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
  stranger.services = {{"1812", {}, {}}};
  radio_->AddPeripheral(stranger);
  base::Error err = ConnectUntilLogged(*transport_, "failed GATT verification");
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
    // Only the silent mouse waits for the command time-out; the others need their replies.
    base::Duration command_timeout = 20s;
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
       [](const base::Error& e) { return e.SameAs(base::ErrDeadlineExceeded()); }, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto radio = platform::SimRadio::Create();
    auto install = radio->Install();
    radio->AddPeripheral(StandardMouse(kMouseA, c.script));
    CommandBLE0601TransportOptions options;
    options.command_timeout = c.command_timeout;
    auto transport = CommandBLE0601DarwinTransport::Create(options);
    base::Error err = ConnectUntilLogged(*transport, "query failed after");
    EXPECT_TRUE(c.expected(err)) << err.Message();
    EXPECT_FALSE(transport->IsConnected());
    EXPECT_EQ(transport->HardwareDeviceID(), "");
    EXPECT_EQ(radio->ConnectAttempts(kMouseA), 1);
    EXPECT_FALSE(radio->Connected(kMouseA));
  }
}

TEST_F(TransportTest, BluetoothUnavailable) {
  for (int state : {2, 3}) {
    SCOPED_TRACE(state);
    auto radio = platform::SimRadio::Create();
    auto install = radio->Install();
    radio->SetState(state);
    auto transport = CommandBLE0601DarwinTransport::Create();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    EXPECT_EQ(transport->Connect(ctx).Message(),
              base::Sprintf("zudazuv IZO 0601 bluetooth is unavailable: state=%d", state));
  }
}

TEST(TransportProductTest, ProductCentralIsUnavailable) {
  auto transport = CommandBLE0601DarwinTransport::Create();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  EXPECT_EQ(transport->Connect(ctx).Message(),
            "zudazuv IZO 0601 bluetooth is unavailable: state=2");
  EXPECT_FALSE(HasCommandBLE0601Candidate());
}

TEST_F(TransportTest, WaitsForPower) {
  radio_->SetState(platform::kCentralPoweredOff);
  radio_->AddPeripheral(StandardMouse(kMouseA));
  std::thread power([&] {
    std::this_thread::sleep_for(30ms);
    radio_->SetState(platform::kCentralResetting);
    radio_->SetState(platform::kCentralPoweredOn);
  });
  base::Error err = Connect();
  power.join();
  EXPECT_FALSE(err) << err.Message();

  auto radio = platform::SimRadio::Create();
  auto install = radio->Install();
  radio->SetState(platform::kCentralPoweredOff);
  auto transport = CommandBLE0601DarwinTransport::Create();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  EXPECT_TRUE(transport->Connect(ctx).SameAs(base::ErrDeadlineExceeded()));
}

TEST_F(TransportTest, NothingFoundEndsAtTheDeadline) {
  base::Error err = Connect(300ms);
  EXPECT_TRUE(err.SameAs(ErrBLE0601CandidateNotFound())) << err.Message();
  EXPECT_FALSE(radio_->Scanning());
  EXPECT_FALSE(transport_->IsConnected());
}

TEST_F(TransportTest, LinkLossFailsTheCommandAndIsReportedOnce) {
  radio_->AddPeripheral(
      StandardMouse(kMouseA, Script([](auto& s) { s.answer_recording = false; })));
  std::atomic<int> losses{0};
  std::atomic<bool> on_queue_thread{false};
  const auto test_thread = std::this_thread::get_id();
  base::OneShotEvent lost;
  transport_->OnDisconnected([&] {
    ++losses;
    on_queue_thread = std::this_thread::get_id() != test_thread;
    lost.Set();
  });
  ASSERT_FALSE(Connect());
  std::thread drop([&] {
    std::this_thread::sleep_for(20ms);
    radio_->DropLink(kMouseA);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::Error err = transport_->SetRecording(ctx, true);
  drop.join();
  EXPECT_TRUE(err.SameAs(ErrBLE0601Disconnected())) << err.Message();
  ASSERT_TRUE(lost.WaitFor(20s));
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
  mouse.connect = SimPeripheralSpec::Connect::kHang;
  radio_->AddPeripheral(mouse);
  std::thread stop([&] {
    test::WaitUntil([&] { return radio_->ConnectAttempts(kMouseA) > 0; }, "a connect attempt");
    transport_->Disconnect();
  });
  base::Error err = Connect(60s);
  stop.join();
  // Ends at once, not at the deadline: the test would otherwise hang for a minute.
  EXPECT_TRUE(err.SameAs(ErrBLE0601Disconnected())) << err.Message();
  EXPECT_FALSE(transport_->IsConnected());
}

// Passes every call to a real bridge, and runs a hook once the subscription to one
// characteristic has been made.
class SubscriptionHookBridge final : public CommandBLE0601NativeBridge {
 public:
  SubscriptionHookBridge(std::shared_ptr<CommandBLE0601NativeBridge> inner, int characteristic,
                         std::function<void()> hook)
      : inner_(std::move(inner)), characteristic_(characteristic), hook_(std::move(hook)) {}
  void Close() override { inner_->Close(); }
  base::Result<std::int32_t> Connect(const std::string& id) override { return inner_->Connect(id); }
  void Disconnect() override { inner_->Disconnect(); }
  base::Error SetNotify(int characteristic, bool enabled) override {
    base::Error err = inner_->SetNotify(characteristic, enabled);
    if (!err && characteristic == characteristic_) hook_();
    return err;
  }
  base::Error StartCentral() override { return inner_->StartCentral(); }
  base::Error StartScan(int mode) override { return inner_->StartScan(mode); }
  void StopScan() override { inner_->StopScan(); }
  base::Error Write(int characteristic, const Bytes& value) override {
    return inner_->Write(characteristic, value);
  }

 private:
  std::shared_ptr<CommandBLE0601NativeBridge> inner_;
  const int characteristic_;
  std::function<void()> hook_;
};

TEST_F(TransportTest, DisconnectDuringVerificationLeavesItDisconnected) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  // The local Disconnect lands after each subscription of the verification in turn, the last
  // one being the moment the candidate is about to count as verified.
  for (int characteristic : {kBLE0601ConfigChar, kBLE0601ButtonChar, kBLE0601VoiceChar}) {
    SCOPED_TRACE(characteristic);
    std::shared_ptr<CommandBLE0601DarwinTransport> transport;
    CommandBLE0601TransportOptions options;
    options.command_timeout = 20s;
    options.bridge_factory = [&](std::weak_ptr<CommandBLE0601NativeCallbacks> callbacks)
        -> base::Result<std::shared_ptr<CommandBLE0601NativeBridge>> {
      auto inner = NewCommandBLE0601NativeBridge(std::move(callbacks));
      if (!inner) return inner;
      return std::make_shared<SubscriptionHookBridge>(*inner, characteristic,
                                                      [&] { transport->Disconnect(); });
    };
    transport = CommandBLE0601DarwinTransport::Create(options);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::Error err = transport->Connect(ctx);
    EXPECT_TRUE(err.SameAs(ErrBLE0601Disconnected())) << err.Message();
    EXPECT_FALSE(transport->IsConnected());
    EXPECT_EQ(transport->HardwareDeviceID(), "");
    EXPECT_FALSE(radio_->Connected(kMouseA));
  }
}

struct ProbeCase {
  const char* name;
  std::function<void(platform::SimRadio&)> setup;
  bool expected;
  // Long enough for a positive answer, which comes as soon as the mouse is seen; a negative
  // one takes the whole time.
  base::Duration timeout = 300ms;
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
       true, 20s},
      {"advertising", [](platform::SimRadio& r) { r.AddPeripheral(StandardMouse(kMouseA)); }, true,
       20s},
      {"nothing", [](platform::SimRadio&) {}, false},
      {"unauthorised", [](platform::SimRadio& r) { r.SetState(3); }, false},
      {"powered off", [](platform::SimRadio& r) { r.SetState(4); }, false},
      {"named like a mouse",
       [](platform::SimRadio& r) {
         platform::SimPeripheralSpec p;
         p.identifier = kMouseA;
         p.name = "Some Mouse";
         r.AddPeripheral(p);
       },
       // Seen only once the filtered phase (three fifths) is over: the rest is its budget.
       true, 2500ms},
      {"named otherwise",
       [](platform::SimRadio& r) {
         platform::SimPeripheralSpec p;
         p.identifier = kMouseA;
         p.name = "Headphones";
         r.AddPeripheral(p);
       },
       false},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto radio = platform::SimRadio::Create();
    auto install = radio->Install();
    c.setup(*radio);
    EXPECT_EQ(CommandBLE0601HasCandidateWithFactory(NewCommandBLE0601NativeBridge, c.timeout),
              c.expected);
    EXPECT_EQ(radio->ConnectAttempts(kMouseA), 0);
    EXPECT_FALSE(radio->Scanning());
  }
}

}  // namespace
}  // namespace korvalune::device
