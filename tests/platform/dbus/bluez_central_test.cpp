// The Bluetooth central over BlueZ, against a fake BlueZ on a private bus started by the test.
#include "platform/dbus/bluez_central.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "base/sequence.h"
#include "device/sim_mouse.h"
#include "platform/dbus/dbus.h"
#include "platform/dbus/testing/fake_bluez.h"
#include "platform/dbus/testing/private_bus.h"
#include "support/process_usage.h"
#include "support/wait.h"

namespace korvalune::platform {
namespace {

using namespace test;

const std::string kAddressA = "C0:FF:EE:00:00:0A";
const std::string kAddressB = "C0:FF:EE:00:00:0B";
constexpr std::size_t kMaxAttributeValue = 512;

std::string Hex(const Bytes& value) {
  std::string hex;
  for (auto b : value) hex += base::Sprintf("%02X", b);
  return hex;
}

// Records the central's events as text, in the order the queue delivered them.
class Events final : public BluetoothCentralDelegate {
 public:
  void DidUpdateState(CentralState state) override { Add(base::Sprintf("state:%d", static_cast<int>(state))); }
  void DidDiscover(const std::string& p, const std::optional<std::string>& local_name,
                   const std::string& name) override {
    Add("discover:" + p + ":" + local_name.value_or("-") + ":" + name);
  }
  void DidConnect(const std::string& p) override { Add("connect:" + p); }
  void DidFailToConnect(const std::string& p, const BleResult& e) override {
    Add("fail:" + p + ":" + (e ? e->description : ""));
  }
  void DidDisconnect(const std::string& p, const BleResult& e) override {
    Add("disconnect:" + p + ":" + (e ? e->description : "-"));
  }
  void DidDiscoverServices(const std::string&, const std::vector<std::string>& services,
                           const BleResult& e) override {
    std::string s = "services:";
    for (const auto& u : services) s += u + ",";
    Add(s + (e ? e->description : ""));
  }
  void DidDiscoverCharacteristics(const std::string&, const std::string& service,
                                  const std::vector<CharacteristicInfo>& chars,
                                  const BleResult& e) override {
    std::string s = "chars:" + service + ":";
    for (const auto& c : chars) s += base::Sprintf("%s/%d,", c.uuid, static_cast<int>(c.properties));
    Add(s + (e ? e->description : ""));
  }
  void DidUpdateValue(const std::string&, const std::string& service, const std::string& ch,
                      const Bytes& value, const BleResult& e) override {
    Add("value:" + service + ":" + ch + ":" + Hex(value) + (e ? ":" + e->description : ""));
  }
  void DidUpdateNotificationState(const std::string&, const std::string& ch, bool on,
                                  const BleResult& e) override {
    Add(base::Sprintf("notify:%s:%t%s", ch, on, e ? ":" + e->description : ""));
  }
  void DidWriteWithResponse(const std::string&, const std::string&, const BleResult&) override {}
  void IsReadyToSendWriteWithoutResponse(const std::string&) override {}

  // Waits for an event starting with `prefix` recorded at or after `from`; returns its index.
  int WaitFor(const std::string& prefix, std::size_t from = 0,
              std::chrono::seconds bound = test::kWaitBound) {
    base::MutexLock lock(mu_);
    int found = -1;
    test::WaitFor(
        cv_, mu_,
        [&]() KORVALUNE_REQUIRES(mu_) {
          for (std::size_t i = from; i < events_.size(); ++i) {
            if (events_[i].starts_with(prefix)) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        "event " + prefix, bound);
    return found;
  }
  std::string At(int i) {
    base::MutexLock lock(mu_);
    return i >= 0 && static_cast<std::size_t>(i) < events_.size() ? events_[i] : "";
  }
  std::vector<std::string> All() {
    base::MutexLock lock(mu_);
    return events_;
  }
  std::size_t Size() {
    base::MutexLock lock(mu_);
    return events_.size();
  }

 private:
  void Add(std::string e) {
    base::MutexLock lock(mu_);
    events_.push_back(std::move(e));
    cv_.NotifyAll();
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> events_ KORVALUNE_GUARDED_BY(mu_);
};

class BluezCentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start(policy_);
    ASSERT_TRUE(bus.has_value()) << bus.error().Message();
    bus_ = std::move(*bus);
  }
  void StartBluez(bool powered = true) {
    auto fake = FakeBluez::Start(bus_->Address(), powered);
    ASSERT_TRUE(fake.has_value()) << fake.error().Message();
    bluez_ = std::move(*fake);
  }
  void StartCentral() { central_ = NewBluezCentral(events_, queue_, {bus_->Address()}); }
  // Runs fn on the central's queue, where its calls are made.
  template <class Fn>
  auto OnQueue(Fn fn) {
    decltype(fn()) result{};
    queue_->Sync([&] { result = fn(); });
    return result;
  }
  void Do(const std::function<void(BluetoothCentral&)>& fn) { queue_->Sync([&] { fn(*central_); }); }

  std::string ConnectedMouse() {
    const std::string id = bluez_->AddPeripheral(StandardMouse(kMouseA), kAddressA, /*paired=*/true);
    StartCentral();
    EXPECT_GE(events_->WaitFor("state:5"), 0);
    Do([&](BluetoothCentral& c) { c.Connect(id); });
    EXPECT_GE(events_->WaitFor("connect:" + id), 0);
    Do([&](BluetoothCentral& c) { c.DiscoverServices(id, {kService}); });
    EXPECT_EQ(events_->At(events_->WaitFor("services:")), "services:" + kService + ",");
    Do([&](BluetoothCentral& c) { c.DiscoverCharacteristics(id, kService, {}); });
    events_->WaitFor("chars:");
    return id;
  }

  std::string policy_;
  decltype(BluetoothLog.Replace(nullptr)) quiet_ = BluetoothLog.Replace([](const std::string&) {});
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeBluez> bluez_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<base::Sequence> queue_ = std::make_shared<base::Sequence>("central-test");
  std::shared_ptr<BluetoothCentral> central_;

  void TearDown() override {
    if (central_) Do([](BluetoothCentral& c) { c.Close(); });
    central_.reset();
  }
};

TEST(BluezNames, IdentifiersAndUUIDs) {
  EXPECT_EQ(BluezPeripheralIdentifier("c0:ff:ee:00:00:0a"), "00000000-0000-0000-0000-C0FFEE00000A");
  EXPECT_EQ(BluezAddressOf("00000000-0000-0000-0000-c0ffee00000a"), "C0:FF:EE:00:00:0A");
  for (const char* foreign : {"", "11111111-2222-3333-4444-55555555555A", "00000000-0000-0000-0000-C0FFEE00000",
                              "00000000-0000-0000-0000-C0FFEE00000G"}) {
    EXPECT_EQ(BluezAddressOf(foreign), "") << foreign;
  }
  EXPECT_EQ(BluezFullUUID("180A"), "0000180a-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(BluezDisplayUUID("0000180a-0000-1000-8000-00805f9b34fb"), "180A");
  std::string lower = kService;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(BluezDisplayUUID(lower), kService);
}

// What the central reports for each situation of the service.
TEST_F(BluezCentralTest, StatesFollowTheAdapter) {
  StartBluez(/*powered=*/false);
  StartCentral();
  EXPECT_GE(events_->WaitFor("state:4"), 0);
  EXPECT_EQ(OnQueue([&] { return central_->State(); }), kCentralPoweredOff);
  bluez_->SetPowered(true);
  EXPECT_GE(events_->WaitFor("state:5"), 0);
  bluez_->RemoveAdapter();
  EXPECT_GE(events_->WaitFor("state:2"), 0);
}

TEST_F(BluezCentralTest, NoBluetoothServiceIsUnsupported) {
  StartCentral();  // nobody owns org.bluez on this bus
  EXPECT_EQ(events_->At(events_->WaitFor("state:")), "state:2");
}

TEST_F(BluezCentralTest, NoBusIsUnsupported) {
  central_ = NewBluezCentral(events_, queue_, {"unix:path=/nonexistent/korvalune-test-bus"});
  EXPECT_EQ(events_->At(events_->WaitFor("state:")), "state:2");
  // Every call is a no-op without a bus, and answers at once.
  Do([](BluetoothCentral& c) {
    c.ScanForPeripherals(std::nullopt);
    c.Connect("00000000-0000-0000-0000-C0FFEE00000A");
    EXPECT_FALSE(c.RetrievePeripheral("00000000-0000-0000-0000-C0FFEE00000A"));
  });
}

class RefusingBusTest : public BluezCentralTest {
 protected:
  RefusingBusTest() {
    policy_ = "<policy context=\"default\"><deny send_destination=\"org.bluez\"/></policy>";
  }
};

TEST_F(RefusingBusTest, ARefusedBusIsUnauthorized) {
  StartBluez();
  StartCentral();
  EXPECT_EQ(events_->At(events_->WaitFor("state:")), "state:3");
}

TEST_F(BluezCentralTest, TheServiceGoingAwayEndsTheLinkAndTheState) {
  StartBluez();
  const std::string id = ConnectedMouse();
  bluez_.reset();
  EXPECT_EQ(events_->At(events_->WaitFor("disconnect:")),
            "disconnect:" + id + ":The specified device has disconnected from us.");
  EXPECT_GE(events_->WaitFor("state:2"), 0);
  // It comes back: the tree is read again.
  const std::size_t from = events_->Size();
  StartBluez();
  EXPECT_GE(events_->WaitFor("state:5", from), 0);
}

TEST_F(BluezCentralTest, PairedAndSystemConnectedMiceAreFoundWithoutAScan) {
  StartBluez();
  auto connected = StandardMouse(kMouseB);
  connected.system_connected = true;
  const std::string a = bluez_->AddPeripheral(StandardMouse(kMouseA), kAddressA, /*paired=*/true);
  const std::string b = bluez_->AddPeripheral(connected, kAddressB);
  StartCentral();
  EXPECT_GE(events_->WaitFor("state:5"), 0);
  Do([&](BluetoothCentral& c) {
    EXPECT_TRUE(c.RetrievePeripheral(a));
    EXPECT_TRUE(c.RetrievePeripheral(b));
    EXPECT_FALSE(c.RetrievePeripheral("00000000-0000-0000-0000-C0FFEE0000FF"));
    EXPECT_EQ(c.RetrieveConnectedPeripherals(kService), std::vector<std::string>{b});
    EXPECT_EQ(c.RetrieveConnectedPeripherals("180F"), std::vector<std::string>{});
  });
  EXPECT_FALSE(bluez_->Discovering());
}

TEST_F(BluezCentralTest, AScanReportsMatchingAdvertisersOnce) {
  StartBluez();
  auto other = StandardMouse(kMouseB);
  other.advertised_services = {"180F"};
  const std::string a = bluez_->AddPeripheral(StandardMouse(kMouseA), kAddressA);
  bluez_->AddPeripheral(other, kAddressB);
  StartCentral();
  EXPECT_GE(events_->WaitFor("state:5"), 0);
  Do([](BluetoothCentral& c) { c.ScanForPeripherals(kService); });
  EXPECT_EQ(events_->At(events_->WaitFor("discover:")),
            "discover:" + a + ":Korvalune Mouse:Korvalune Mouse");
  EXPECT_TRUE(test::WaitUntil([&] { return bluez_->Discovering(); }, "discovery"));
  EXPECT_EQ(bluez_->DiscoveryFilter(), std::vector<std::string>{BluezFullUUID(kService)});
  // Seen again in the same scan (another advertisement updates it in the tree): not reported
  // twice, while a newcomer is.
  const std::size_t from = events_->Size();
  const std::string c = bluez_->AddPeripheral(StandardMouse(kMouseC), "C0:FF:EE:00:00:0C");
  EXPECT_GE(events_->WaitFor("discover:" + c, from), 0);
  Do([](BluetoothCentral& central) { central.StopScan(); });
  EXPECT_TRUE(test::WaitUntil([&] { return !bluez_->Discovering(); }, "discovery stopped"));
  for (std::size_t i = from; i < events_->Size(); ++i) EXPECT_NE(events_->At(i).rfind("discover:" + a, 0), 0u);
  // An unfiltered scan reports every advertiser.
  Do([](BluetoothCentral& c) { c.ScanForPeripherals(std::nullopt); });
  EXPECT_GE(events_->WaitFor("discover:" + BluezPeripheralIdentifier(kAddressB)), 0);
}

TEST_F(BluezCentralTest, AConnectedMouseAnswersCommandsAndStreamsNotifications) {
  StartBluez();
  const std::string id = ConnectedMouse();
  EXPECT_EQ(events_->At(events_->WaitFor("chars:")),
            base::Sprintf("chars:%s:%s/16,%s/16,%s/20,", kService, kButtonChar, kVoiceChar, kConfigChar));
  Do([&](BluetoothCentral& central) {
    EXPECT_TRUE(central.CanSendWriteWithoutResponse(id));
    central.SetNotify(id, kService, kConfigChar, true);
    central.SetNotify(id, kService, kVoiceChar, true);
  });
  EXPECT_EQ(events_->At(events_->WaitFor("notify:" + kConfigChar)), "notify:" + kConfigChar + ":true");
  EXPECT_GE(events_->WaitFor("notify:" + kVoiceChar), 0);
  // The model command, written without response, is answered with a notification.
  Do([&](BluetoothCentral& central) { central.WriteWithoutResponse(id, kService, kConfigChar, {0x04, 0x00}); });
  EXPECT_EQ(events_->At(events_->WaitFor("value:")), "value:" + kService + ":" + kConfigChar + ":040102");
  EXPECT_EQ(bluez_->Writes(kMouseA, kConfigChar), (std::vector<Bytes>{{0x04, 0x00}}));
  // Voice frames keep their order.
  const std::size_t from = events_->Size();
  for (int i = 0; i < 50; ++i) bluez_->Notify(kMouseA, kVoiceChar, {static_cast<std::uint8_t>(i)});
  const int last = events_->WaitFor("value:" + kService + ":" + kVoiceChar + ":31", from);
  std::vector<std::string> got;
  for (int i = static_cast<int>(from); i <= last; ++i) got.push_back(events_->At(i));
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i], base::Sprintf("value:%s:%s:%02X", kService, kVoiceChar, i));
  }
  // Not subscribed: the button characteristic's notifications are not delivered.
  bluez_->Notify(kMouseA, kButtonChar, {0x10});
  // Reads of the device information.
  Do([&](BluetoothCentral& central) {
    central.DiscoverServices(id, {"180A"});
  });
  EXPECT_EQ(events_->At(events_->WaitFor("services:180A")), "services:180A,");
  Do([&](BluetoothCentral& central) { central.DiscoverCharacteristics(id, "180A", {"2A29"}); });
  EXPECT_EQ(events_->At(events_->WaitFor("chars:180A")), "chars:180A:2A29/2,");
  Do([&](BluetoothCentral& central) { central.Read(id, "180A", "2A29"); });
  EXPECT_EQ(events_->At(events_->WaitFor("value:180A")), "value:180A:2A29:41636D65");
  for (const auto& e : events_->All()) EXPECT_FALSE(e.starts_with("value:" + kService + ":" + kButtonChar)) << e;
}

TEST_F(BluezCentralTest, LinkEnds) {
  StartBluez();
  const std::string id = ConnectedMouse();
  // Lost: with the system's error.
  bluez_->DropLink(kMouseA);
  EXPECT_EQ(events_->At(events_->WaitFor("disconnect:")),
            "disconnect:" + id + ":The specified device has disconnected from us.");
  EXPECT_FALSE(OnQueue([&] { return central_->CanSendWriteWithoutResponse(id); }));
  // Reconnected, then cancelled by us: no error, and the mouse is let go.
  std::size_t from = events_->Size();
  Do([&](BluetoothCentral& c) { c.Connect(id); });
  EXPECT_GE(events_->WaitFor("connect:", from), 0);
  from = events_->Size();
  Do([&](BluetoothCentral& c) { c.CancelConnection(id); });
  EXPECT_EQ(events_->At(events_->WaitFor("disconnect:", from)), "disconnect:" + id + ":-");
  EXPECT_TRUE(test::WaitUntil([&] { return !bluez_->Connected(kMouseA); }, "the link let go"));
  // Powered off while connected: the link ends with the state.
  from = events_->Size();
  Do([&](BluetoothCentral& c) { c.Connect(id); });
  EXPECT_GE(events_->WaitFor("connect:", from), 0);
  bluez_->SetPowered(false);
  EXPECT_GE(events_->WaitFor("disconnect:", from), 0);
  EXPECT_GE(events_->WaitFor("state:4", from), 0);
}

TEST_F(BluezCentralTest, FailedConnections) {
  StartBluez();
  auto failing = StandardMouse(kMouseA);
  failing.connect = SimPeripheralSpec::Connect::kFail;
  failing.connect_error = "le-connection-abort-by-local";
  auto hanging = StandardMouse(kMouseB);
  hanging.connect = SimPeripheralSpec::Connect::kHang;
  const std::string a = bluez_->AddPeripheral(failing, kAddressA, true);
  const std::string b = bluez_->AddPeripheral(hanging, kAddressB, true);
  StartCentral();
  EXPECT_GE(events_->WaitFor("state:5"), 0);
  Do([&](BluetoothCentral& c) {
    c.Connect(a);
    c.Connect("00000000-0000-0000-0000-C0FFEE0000FF");  // unknown to the system
  });
  EXPECT_EQ(events_->At(events_->WaitFor("fail:" + a)), "fail:" + a + ":le-connection-abort-by-local");
  EXPECT_GE(events_->WaitFor("fail:00000000-0000-0000-0000-C0FFEE0000FF"), 0);
  // A connection that never completes ends when cancelled, once, without a late failure.
  Do([&](BluetoothCentral& c) { c.Connect(b); });
  EXPECT_TRUE(test::WaitUntil([&] { return bluez_->ConnectAttempts(kMouseB) == 1; }, "connect call"));
  Do([&](BluetoothCentral& c) { c.CancelConnection(b); });
  EXPECT_EQ(events_->At(events_->WaitFor("disconnect:" + b)), "disconnect:" + b + ":-");
  bluez_->SetPowered(true);  // fence
  for (const auto& e : events_->All()) EXPECT_NE(e, "fail:" + b + ":Operation was cancelled");
}

// Another program on the bus cannot pose as the Bluetooth service.
TEST_F(BluezCentralTest, SignalsFromAnotherSenderAreIgnored) {
  StartBluez();
  const std::string id = ConnectedMouse();
  Do([&](BluetoothCentral& c) { c.SetNotify(id, kService, kButtonChar, true); });
  EXPECT_GE(events_->WaitFor("notify:" + kButtonChar), 0);
  auto intruder = dbus::Connection::OpenAddress(bus_->Address(), "intruder");
  ASSERT_TRUE(intruder.has_value());
  std::promise<void> sent;
  (*intruder)->Post([&](sd_bus* bus) {
    // The button characteristic of the first service, as the fake lays out its tree.
    const std::string path = "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A/service0001/char0002";
    sd_bus_message* m = nullptr;
    sd_bus_message_new_signal(bus, &m, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
    sd_bus_message_append_basic(m, 's', "org.bluez.GattCharacteristic1");
    dbus::AppendProperties(m, {{"Value", Bytes{0xEE}}});
    sd_bus_message_append(m, "as", 0);
    sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    sd_bus_message* lost = nullptr;
    sd_bus_message_new_signal(bus, &lost, "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A",
                              "org.freedesktop.DBus.Properties", "PropertiesChanged");
    sd_bus_message_append_basic(lost, 's', "org.bluez.Device1");
    dbus::AppendProperties(lost, {{"Connected", false}});
    sd_bus_message_append(lost, "as", 0);
    sd_bus_send(bus, lost, nullptr);
    sd_bus_message_unref(lost);
    sd_bus_flush(bus);
    sent.set_value();
  });
  ASSERT_TRUE(test::WaitFor(sent.get_future().share(), "intruder's signals"));
  // The real service's notification comes through after them.
  bluez_->Notify(kMouseA, kButtonChar, {0x10});
  EXPECT_EQ(events_->At(events_->WaitFor("value:" + kService + ":" + kButtonChar)),
            "value:" + kService + ":" + kButtonChar + ":10");
  for (const auto& e : events_->All()) {
    EXPECT_NE(e, "value:" + kService + ":" + kButtonChar + ":EE");
    EXPECT_FALSE(e.starts_with("disconnect:")) << e;
  }
}

// A broken BlueZ or a crowded discovery cannot grow the central: changes of objects never
// announced are dropped, devices beyond the bound give way (never the linked one), and values
// longer than an attribute can hold are dropped with one log line for the link.
TEST_F(BluezCentralTest, TheCopyOfTheTreeIsBounded) {
  std::atomic<int> long_value_lines{0};
  auto logs = BluetoothLog.Replace([&](const std::string& line) {
    if (line.find("dropped a characteristic value") != std::string::npos) ++long_value_lines;
  });
  StartBluez();
  const std::string id = ConnectedMouse();
  Do([&](BluetoothCentral& c) { c.SetNotify(id, kService, kVoiceChar, true); });
  EXPECT_GE(events_->WaitFor("notify:" + kVoiceChar), 0);
  // Under a sanitizer memory is not compared and every message costs many times as much: a
  // smaller flood, still far more devices than are kept and values far longer than an attribute.
  constexpr int kFlood = test::kRssMeaningful ? 20000 : 1000;
  constexpr std::size_t kLongValue = test::kRssMeaningful ? 4u << 20 : 64u << 10;
  auto address = [](char kind, int i) {
    return base::Sprintf("%s0:00:00:%02X:%02X:%02X", std::string(1, kind), (i >> 16) & 0xFF,
                         (i >> 8) & 0xFF, i & 0xFF);
  };
  auto path = [](const std::string& address) {
    std::string p = "/org/bluez/hci0/dev_" + address;
    std::replace(p.begin(), p.end(), ':', '_');
    return p;
  };
  // One flood: changes for paths never announced, devices announced by the thousand, and
  // values far longer than an attribute.
  auto flood = [&] {
    {
      std::vector<std::string> unknown;
      std::vector<std::pair<std::string, dbus::Interfaces>> devices;
      for (int i = 0; i < kFlood; ++i) {
        unknown.push_back(path(address('A', i)) + "/service0001/char0002");
        devices.push_back(
            {path(address('B', i)),
             {{bluez::kDevice, {{"Address", address('B', i)}, {"Name", std::string(200, 'n')}}}}});
      }
      bluez_->EmitPropertiesChanged(unknown, bluez::kCharacteristic, {{"Value", Bytes(400, 0x01)}});
      bluez_->EmitPropertiesChanged({path(address('A', 1))}, bluez::kDevice,
                                    {{"Address", address('A', 1)}});
      bluez_->EmitInterfacesAdded(devices);
    }
    for (int i = 0; i < 5; ++i) bluez_->Notify(kMouseA, kVoiceChar, Bytes(kLongValue, 0xAB));
  };
  // The first flood may leave buffers the bus library and the allocator keep for reuse; a second
  // one must not add to them (an unbounded copy grows with every flood).
  if (test::kRssMeaningful) {
    flood();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const test::ProcessUsage before = test::CurrentUsage();
  flood();
  // The notifications that fit still come, after all of the above: the whole flood is worked
  // through first, which on a busy machine takes several times the usual bound.
  const std::size_t from = events_->Size();
  bluez_->Notify(kMouseA, kVoiceChar, Bytes(kMaxAttributeValue, 0x42));
  bluez_->Notify(kMouseA, kVoiceChar, {0x43});
  EXPECT_GE(events_->WaitFor("value:" + kService + ":" + kVoiceChar + ":43", from,
                             std::chrono::seconds(60)),
            0);
  int delivered = 0;
  for (const auto& e : events_->All()) {
    if (!e.starts_with("value:" + kService + ":" + kVoiceChar)) continue;
    EXPECT_LE(e.size(), 200 + 2 * kMaxAttributeValue) << "a value longer than an attribute";
    ++delivered;
  }
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(long_value_lines.load(), 1);

  EXPECT_FALSE(OnQueue(
      [&] { return central_->RetrievePeripheral(BluezPeripheralIdentifier(address('A', 1))); }));
  EXPECT_TRUE(OnQueue([&] {
    return central_->RetrievePeripheral(BluezPeripheralIdentifier(address('B', kFlood - 1)));
  }));
  EXPECT_FALSE(OnQueue(
      [&] { return central_->RetrievePeripheral(BluezPeripheralIdentifier(address('B', 0))); }));
  EXPECT_TRUE(OnQueue([&] { return central_->RetrievePeripheral(id); }));
  EXPECT_TRUE(OnQueue([&] { return central_->CanSendWriteWithoutResponse(id); }));
  // An unbounded copy grows by about 100 MiB a flood; buffers of the 4 MiB values that the bus
  // library and the allocator keep for reuse account for up to about 20 MiB now and then, and
  // up to 33 MiB were seen on a busy machine, where more threads' arenas keep some.
  test::UsageReturns(before, std::chrono::seconds(5), 48 * 1024 * 1024);
}

TEST_F(BluezCentralTest, NoEventAfterClose) {
  StartBluez();
  const std::string id = ConnectedMouse();
  Do([&](BluetoothCentral& c) { c.SetNotify(id, kService, kVoiceChar, true); });
  EXPECT_GE(events_->WaitFor("notify:" + kVoiceChar), 0);
  for (int i = 0; i < 20; ++i) bluez_->Notify(kMouseA, kVoiceChar, {0x01});
  Do([&](BluetoothCentral& c) {
    c.Close();
    c.Close();  // a second close is harmless
  });
  const std::size_t closed_at = events_->Size();
  bluez_->DropLink(kMouseA);
  bluez_->SetPowered(false);
  queue_->Sync([] {});
  EXPECT_EQ(events_->Size(), closed_at);
  central_.reset();
}

}  // namespace
}  // namespace korvalune::platform
