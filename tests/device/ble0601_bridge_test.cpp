/*
 * Exercises the native 0601 bridge against a simulated radio and compares the text events a
 * recorder collects, such as state:5 for powered on or ready: for a link that is set up. Fixture
 * tests start the central, wait for its state, then scan, connect and exchange values while the
 * radio plays the mouse. Events arrive asynchronously, so a test waits for the event it wants, or
 * calls Fence before checking that something did not happen. The tests without the fixture cover
 * missing callbacks, null native contexts and a bridge started with no simulated radio installed
 * by the test.
 */
#include "device/ble0601_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "device/ble0601_native.h"
#include "sim_mouse.h"

namespace korvalune::device {
namespace {

using namespace test;

// Members are built in declaration order before the constructor body runs, so the simulated radio
// and the log hook are in place when the bridge is created. On teardown the destructor body closes
// the bridge first, while the recorder, the hook and the radio still exist.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    auto made = NewCommandBLE0601NativeBridge(recorder_);
    EXPECT_TRUE(made.has_value());
    bridge_ = *made;
  }
  ~BridgeTest() override { bridge_->Close(); }

  void Start() {
    // A returned error converts to true, so ASSERT_FALSE means success here. Waiting for state:5
    // lets the scans and connects that follow find the central powered on.
    ASSERT_FALSE(bridge_->StartCentral());
    ASSERT_GE(recorder_->WaitFor("state:5"), 0);
  }
  // Everything the radio did before this call has reached the bridge when it returns.
  void Fence() {
    // The index is taken first so that a state:5 from an earlier call cannot satisfy the wait.
    // Setting the same state again is reported again, which is what makes it usable as a marker.
    const std::size_t from = recorder_->Size();
    radio_->SetState(platform::kCentralPoweredOn);
    ASSERT_GE(recorder_->WaitFor("state:5", from), 0);
  }
  std::int32_t ConnectReady(const std::string& id) {
    auto gen = bridge_->Connect(id);
    EXPECT_TRUE(gen.has_value());
    // No start index is passed, so a test that connects a second time has to wait from an index of
    // its own, as UnansweredCancelTest does. A failed setup puts its reason after the colon.
    EXPECT_GE(recorder_->WaitFor("ready:"), 0);
    return gen.value_or(0);
  }
  std::vector<std::string> Logged() {
    // Copies under the lock, so the caller can walk the result while the hook appends further
    // lines.
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::shared_ptr<platform::SimRadio> radio_ = platform::SimRadio::Create();
  decltype(radio_->Install()) install_ = radio_->Install();
  std::mutex log_mu_;
  std::vector<std::string> log_;
  // Declared after log_mu_ and log_ because the lambda uses both, and so destroyed before them.
  // The decltype operand is not evaluated; only the initializer installs the hook.
  decltype(platform::BluetoothLog.Replace(nullptr)) log_hook_ =
      platform::BluetoothLog.Replace([this](const std::string& line) {
        std::lock_guard lock(log_mu_);
        log_.push_back(line);
      });
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<CommandBLE0601NativeBridge> bridge_;
};

TEST_F(BridgeTest, StartingTwiceKeepsOneCentral) {
  Start();
  ASSERT_FALSE(bridge_->StartCentral());
  Fence();
  const auto events = recorder_->Events();
  // One state report from creation plus the fence; a second central would add one more.
  EXPECT_EQ(std::count(events.begin(), events.end(), "state:5"), 2);
}

TEST_F(BridgeTest, RefusalsWhenPoweredOffOrUnknown) {
  // Set before the central starts, so the first state reported is 4, powered off.
  radio_->SetState(platform::kCentralPoweredOff);
  ASSERT_FALSE(bridge_->StartCentral());
  ASSERT_GE(recorder_->WaitFor("state:4"), 0);
  radio_->AddPeripheral(StandardMouse(kMouseA));
  EXPECT_EQ(bridge_->StartScan(BLE0601ScanMode::kServiceFiltered).Message(),
            "zudazuv IZO 0601 scan failed: rc=-1");
  EXPECT_EQ(bridge_->Connect(kMouseA).error().Message(),
            "zudazuv IZO 0601 connect route is unavailable: rc=-1");
  // With the radio on, what remains to be refused is the identifier: a malformed one gives rc=-1,
  // a well-formed one that the radio does not know gives rc=-2.
  radio_->SetState(platform::kCentralPoweredOn);
  ASSERT_GE(recorder_->WaitFor("state:5"), 0);
  EXPECT_EQ(bridge_->Connect("not-a-uuid").error().Message(),
            "zudazuv IZO 0601 connect route is unavailable: rc=-1");
  EXPECT_EQ(bridge_->Connect("99999999-2222-3333-4444-555555555555").error().Message(),
            "zudazuv IZO 0601 connect route is unavailable: rc=-2");
  // There is no link at this point. The empty payload still gets its own message, so it is refused
  // before the link matters, while the one-byte write gets as far as failing with rc=-1.
  EXPECT_EQ(bridge_->Write(3, {}).Message(), "zudazuv IZO 0601 write requires a payload");
  EXPECT_EQ(bridge_->Write(3, {1}).Message(), "zudazuv IZO 0601 write failed: rc=-1");
  EXPECT_EQ(bridge_->SetNotify(1, true).Message(),
            "zudazuv IZO 0601 notify subscription failed: rc=-1");
}

TEST_F(BridgeTest, FilteredScanReportsSystemConnectedFirst) {
  auto advertised = StandardMouse(kMouseB);
  auto connected = StandardMouse(kMouseA);
  connected.system_connected = true;
  // Not advertising, so this mouse can only be found among the peripherals the system already
  // holds. It is also added after kMouseB, so the order of adding cannot explain why it is
  // reported first.
  connected.advertising = false;
  auto other = StandardMouse(kMouseC);
  // Without an advertised service the filter must leave this one out, hence the count of two
  // below.
  other.advertised_services.clear();
  radio_->AddPeripheral(advertised);
  radio_->AddPeripheral(connected);
  radio_->AddPeripheral(other);
  Start();
  ASSERT_FALSE(bridge_->StartScan(BLE0601ScanMode::kServiceFiltered));
  // The last field tells how the mouse was found: 1 for system-connected, 0 for a matching
  // advertisement, and 2 in the name-matched scan of the next test.
  const int first = recorder_->WaitFor("discovered:" + kMouseA + ":1");
  const int second = recorder_->WaitFor("discovered:" + kMouseB + ":0");
  ASSERT_GE(first, 0);
  EXPECT_GT(second, first);
  Fence();
  const auto events = recorder_->Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("discovered:"); }),
            2);
}

TEST_F(BridgeTest, UnfilteredScanMatchesNamesLikeAMouse) {
  struct Advert {
    std::string id;
    std::optional<std::string> local;
    std::string name;
    bool reported;
  };
  // The advertised local name decides when it is present and not empty; otherwise the peripheral's
  // name is used. So "Keyboard" hides "my mouse" in the third row, while the empty local name of
  // the fourth lets it through. "MOUSE X" shows that case does not matter.
  const Advert adverts[] = {
      {"00000000-0000-0000-0000-000000000001", "MOUSE X", "", true},
      {"00000000-0000-0000-0000-000000000002", std::nullopt, "", false},
      {"00000000-0000-0000-0000-000000000003", "Keyboard", "my mouse", false},
      {"00000000-0000-0000-0000-000000000004", "", "my mouse", true},
      {"00000000-0000-0000-0000-000000000005", std::nullopt, "Trackpad", false},
  };
  for (const auto& a : adverts) {
    platform::SimPeripheralSpec p;
    p.identifier = a.id;
    p.local_name = a.local;
    p.name = a.name;
    radio_->AddPeripheral(p);
  }
  Start();
  ASSERT_FALSE(bridge_->StartScan(BLE0601ScanMode::kNameMatched));
  // Rows that must not be reported can only be judged after the fence, when the scan's results
  // have all arrived.
  Fence();
  const auto events = recorder_->Events();
  for (const auto& a : adverts) {
    SCOPED_TRACE(a.id);
    const bool seen = std::ranges::find(events, "discovered:" + a.id + ":2") != events.end();
    EXPECT_EQ(seen, a.reported);
  }
}

TEST_F(BridgeTest, ReadinessIsReportedOnceAndValuesPassThrough) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  Start();
  const std::int32_t gen = ConnectReady(kMouseA);
  // Generations start at 1 for a new bridge.
  EXPECT_EQ(gen, 1);
  ASSERT_FALSE(bridge_->SetNotify(kBLE0601ConfigChar, true));
  ASSERT_FALSE(bridge_->SetNotify(kBLE0601ButtonChar, true));
  // The simulated mouse answers 04 00 with 04 01 02 on the same characteristic, which arrives as
  // value:3:040102: the characteristic number, then the bytes in hex.
  ASSERT_FALSE(bridge_->Write(kBLE0601ConfigChar, {0x04, 0x00}));
  EXPECT_GE(recorder_->WaitFor("value:3:040102"), 0);
  radio_->Notify(kMouseA, kButtonChar, {0, 0, 0, 0x10});
  EXPECT_GE(recorder_->WaitFor("value:1:00000010"), 0);
  // The voice characteristic was not subscribed: nothing arrives from it.
  radio_->Notify(kMouseA, kVoiceChar, {0, 1, 2});
  Fence();
  const auto events = recorder_->Events();
  // Counts exact matches, so a ready: event carrying a reason would not be included.
  EXPECT_EQ(std::count(events.begin(), events.end(), "ready:"), 1);
  EXPECT_EQ(std::ranges::find(events, "value:2:000102"), events.end());

  const auto log = Logged();
  // Searches for a substring, since a log line may hold more than the text looked for.
  auto has = [&](std::string_view text) {
    return std::ranges::any_of(log, [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(has("korvalune0601 config char properties=20 canSendWriteWithoutResponse=1"));
  EXPECT_TRUE(has("korvalune0601 discovered service " + kService));
}

TEST_F(BridgeTest, DeviceInformationIsReadAndLoggedMasked) {
  auto mouse = StandardMouse(kMouseA);
  // 180A is the standard Bluetooth Device Information service.
  mouse.cached_services = {"180A"};
  radio_->AddPeripheral(mouse);
  Start();
  ConnectReady(kMouseA);
  Fence();
  // Both values were read; neither appears in the clear (hex or text), nor reaches the logic.
  std::vector<std::string> reads;
  // 53 4e is the hex form of the letters SN, so the two searches cover the serial number both as
  // bytes and as text.
  for (const auto& line : Logged()) {
    if (line.starts_with("korvalune0601 read ok on ")) reads.push_back(line);
    EXPECT_EQ(line.find("534e"), std::string::npos) << line;
    EXPECT_EQ(line.find("SN4242"), std::string::npos) << line;
  }
  // Exactly two reads must have been logged. This also stops the test before reads[0] is used on
  // an empty list.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_NE(reads[0].find(": ****#"), std::string::npos) << reads[0];
  for (const auto& e : recorder_->Events()) EXPECT_FALSE(e.starts_with("value:")) << e;
}

TEST_F(BridgeTest, SetupFailures) {
  // Each case spoils one thing in an otherwise standard mouse and names the complete ready: event
  // expected for it.
  struct Case {
    const char* name;
    std::function<void(platform::SimPeripheralSpec&)> change;
    std::string ready;
  };
  const Case cases[] = {
      {"incomplete", [](auto& p) { p.services[0].characteristics.pop_back(); },
       "ready:0601 characteristics are incomplete"},
      {"no service", [](auto& p) { p.services.erase(p.services.begin()); },
       "ready:0601 service not found"},
      {"drop during setup",
       [](auto& p) { p.connect = platform::SimPeripheralSpec::Connect::kDropDuringSetup; },
       "ready:link lost during setup"},
      {"connect failure", [](auto& p) { p.connect = platform::SimPeripheralSpec::Connect::kFail; },
       "ready:The connection has failed unexpectedly."},
      {"discovery error",
       [](auto& p) {
         p.discover_error = platform::BleError{"Unknown ATT error.", 14};
       },
       "ready:Unknown ATT error."},
  };
  Start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a peripheral of its own: the first is numbered 000000000001, the next
    // 000000000002. What one case changed cannot leak into another.
    const std::string id = base::Sprintf("00000000-0000-0000-0000-%012d", ++n);
    auto mouse = StandardMouse(id);
    c.change(mouse);
    radio_->AddPeripheral(mouse);
    // Marks where this case's events begin, because the recorder still holds the ready: events of
    // the cases before it.
    const std::size_t from = recorder_->Size();
    ASSERT_TRUE(bridge_->Connect(id).has_value());
    EXPECT_GE(recorder_->WaitFor(c.ready, from), 0);
    // A later loss of the same attempt reports nothing more.
    radio_->DropLink(id);
    Fence();
    const auto events = recorder_->Events();
    // A link that never became ready has its failure told by ready: alone, so the later drop must
    // not add a disconnected: event or a ready: with another reason.
    for (std::size_t i = from; i < events.size(); ++i) {
      EXPECT_FALSE(events[i].starts_with("disconnected:")) << events[i];
      if (events[i].starts_with("ready:")) {
        EXPECT_EQ(events[i], c.ready);
      }
    }
    // Ends the attempt so that the next case starts without one pending.
    bridge_->Disconnect();
  }
}

TEST_F(BridgeTest, LossOfAReadyLinkIsReportedWithItsGeneration) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  Start();
  const std::int32_t gen = ConnectReady(kMouseA);
  radio_->DropLink(kMouseA);
  // The generation lets a receiver tell which connection was lost, so the event must carry the
  // number that Connect returned.
  EXPECT_GE(recorder_->WaitFor(base::Sprintf("disconnected:%d", gen)), 0);
}

TEST_F(BridgeTest, LocalDisconnectIsNotReported) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  Start();
  ConnectReady(kMouseA);
  bridge_->Disconnect();
  // Gives a wrongly sent report time to arrive before its absence is checked.
  Fence();
  for (const auto& e : recorder_->Events()) EXPECT_FALSE(e.starts_with("disconnected:")) << e;
  EXPECT_FALSE(radio_->Connected(kMouseA));
}

// The next connection goes to another mouse, or back to the one whose cancel went unanswered.
class UnansweredCancelTest : public BridgeTest,
                             public ::testing::WithParamInterface<std::string> {};

// The radio never confirms the first disconnect. If the bridge went on expecting that
// confirmation, it could take the next real loss for it and stay silent. The test therefore makes
// a second connection, drops it and expects the loss under the new generation.
TEST_P(UnansweredCancelTest, DoesNotHideTheNextLoss) {
  const std::string next = GetParam();
  radio_->AddPeripheral(StandardMouse(kMouseA));
  radio_->AddPeripheral(StandardMouse(kMouseB));
  Start();
  ConnectReady(kMouseA);
  radio_->SwallowNextDisconnect(kMouseA);
  bridge_->Disconnect();
  // Taken after the first ready:, so the wait below can only be met by the second connection.
  const std::size_t from = recorder_->Size();
  auto gen = bridge_->Connect(next);
  ASSERT_TRUE(gen.has_value());
  ASSERT_GE(recorder_->WaitFor("ready:", from), 0);
  radio_->DropLink(next);
  EXPECT_GE(recorder_->WaitFor(base::Sprintf("disconnected:%d", *gen), from), 0);
}

INSTANTIATE_TEST_SUITE_P(NextMouse, UnansweredCancelTest, ::testing::Values(kMouseB, kMouseA),
                         [](const auto& info) { return info.param == kMouseA ? "Same" : "Other"; });

TEST_F(BridgeTest, ClosedBridgeIsSilentAndRefuses) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  Start();
  ConnectReady(kMouseA);
  ASSERT_FALSE(bridge_->SetNotify(kBLE0601ButtonChar, true));
  auto* raw = static_cast<CommandBLE0601CentralBridge*>(bridge_.get());
  // The handle is read while the bridge is open, to show that the same handle stops resolving once
  // it is closed.
  const auto handle = raw->ID();
  EXPECT_EQ(CommandBLE0601BridgeFor(handle).get(), raw);
  bridge_->Close();
  EXPECT_EQ(CommandBLE0601BridgeFor(handle), nullptr);
  // Measured after Close, so anything Close itself reported is not counted.
  const std::size_t before = recorder_->Size();
  radio_->Notify(kMouseA, kButtonChar, {0, 0, 0, 0x10});
  radio_->DropLink(kMouseA);
  EXPECT_TRUE(
      bridge_->StartScan(BLE0601ScanMode::kServiceFiltered).SameAs(ErrBLE0601Disconnected()));
  EXPECT_EQ(bridge_->Connect(kMouseA).error().Message(), "zudazuv IZO 0601 is disconnected");
  // Both calls are accepted on a closed bridge and must leave no event behind.
  bridge_->Disconnect();
  bridge_->StopScan();
  EXPECT_EQ(recorder_->Size(), before);
  // Callbacks for a closed handle are dropped.
  korvalune0601OnState(handle, platform::kCentralPoweredOff);
  EXPECT_EQ(recorder_->Size(), before);
}

TEST(BridgeFactoryTest, RequiresCallbacks) {
  auto made = NewCommandBLE0601NativeBridge({});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "zudazuv IZO 0601 bridge callbacks are required");
}

// Calls that return a status give -1 for a null context, and the void ones must simply return.
TEST(NativeEntryPointsTest, AbsentContext) {
  EXPECT_EQ(korvalune0601_start(nullptr), -1);
  EXPECT_EQ(korvalune0601_start_scan(nullptr, BLE0601ScanMode::kServiceFiltered), -1);
  EXPECT_EQ(korvalune0601_connect(nullptr, "x", nullptr), -1);
  EXPECT_EQ(korvalune0601_write(nullptr, 3, nullptr, 0), -1);
  EXPECT_EQ(korvalune0601_read(nullptr, 3), -1);
  korvalune0601_stop_scan(nullptr);
  korvalune0601_disconnect(nullptr);
  korvalune0601_destroy(nullptr);
}

// No simulated radio is installed here, so the product's own central answers with state 2,
// unsupported. Starting it succeeds all the same; the failure shows in the state event and in the
// refused scan.
TEST(NativeEntryPointsTest, ProductCentralReportsUnsupported) {
  auto recorder = std::make_shared<Recorder>();
  auto bridge = *NewCommandBLE0601NativeBridge(recorder);
  ASSERT_FALSE(bridge->StartCentral());
  EXPECT_GE(recorder->WaitFor("state:2"), 0);
  EXPECT_TRUE(bridge->StartScan(BLE0601ScanMode::kServiceFiltered));
  bridge->Close();
}

}  // namespace
}  // namespace korvalune::device
