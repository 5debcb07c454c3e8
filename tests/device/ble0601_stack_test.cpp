// The Bluetooth mouse end to end: device, transport, bridge and simulated peripherals.
#include <gtest/gtest.h>

#include <cmath>

#include "adpcm_fixture.h"
#include "base/sync.h"
#include "device/ble0601_device.h"
#include "platform/dbus/bluez_central.h"
#include "platform/dbus/testing/fake_bluez.h"
#include "platform/dbus/testing/private_bus.h"
#include "sim_mouse.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace korvalune::device {
namespace {

using namespace test;
using Report = std::pair<ConnectionState, std::string>;

// The radio under the stack: the simulated one, or the BlueZ central against a fake BlueZ on a
// bus of the test's own.
class Radio {
 public:
  virtual ~Radio() = default;
  virtual void AddPeripheral(platform::SimPeripheralSpec spec) = 0;
  virtual void Notify(const std::string& id, const std::string& characteristic, Bytes value) = 0;
  virtual std::vector<Bytes> Writes(const std::string& id, const std::string& characteristic) = 0;
  virtual void DropLink(const std::string& id) = 0;
  virtual void SetPowered(bool on) = 0;
  virtual bool Connected(const std::string& id) = 0;
};

class SimulatedRadio final : public Radio {
 public:
  void AddPeripheral(platform::SimPeripheralSpec spec) override { radio_->AddPeripheral(std::move(spec)); }
  void Notify(const std::string& id, const std::string& c, Bytes v) override { radio_->Notify(id, c, std::move(v)); }
  std::vector<Bytes> Writes(const std::string& id, const std::string& c) override { return radio_->Writes(id, c); }
  void DropLink(const std::string& id) override { radio_->DropLink(id); }
  void SetPowered(bool on) override {
    radio_->SetState(on ? platform::kCentralPoweredOn : platform::kCentralPoweredOff);
  }
  bool Connected(const std::string& id) override { return radio_->Connected(id); }

 private:
  std::shared_ptr<platform::SimRadio> radio_ = platform::SimRadio::Create();
  decltype(radio_->Install()) install_ = radio_->Install();
};

class BluezRadio final : public Radio {
 public:
  BluezRadio() {
    auto bus = platform::PrivateBus::Start();
    EXPECT_TRUE(bus.has_value()) << bus.error().Message();
    if (!bus) return;
    bus_ = std::move(*bus);
    auto fake = platform::FakeBluez::Start(bus_->Address());
    EXPECT_TRUE(fake.has_value()) << fake.error().Message();
    if (fake) bluez_ = std::move(*fake);
    install_.emplace(platform::NewBluetoothCentral.Replace(
        [address = bus_->Address()](std::shared_ptr<platform::BluetoothCentralDelegate> d,
                                    std::shared_ptr<base::Sequence> q) {
          return platform::NewBluezCentral(std::move(d), std::move(q), {address});
        }));
  }
  void AddPeripheral(platform::SimPeripheralSpec spec) override {
    bluez_->AddPeripheral(std::move(spec), "C0:FF:EE:00:00:0A");
  }
  // A mouse sends on a characteristic once the central has subscribed to it; the subscription
  // crosses the bus on its own after a connection completes.
  void Notify(const std::string& id, const std::string& c, Bytes v) override {
    EXPECT_TRUE(test::WaitUntil([&] { return bluez_->Notifying(id, c); }, "a subscription to " + c));
    bluez_->Notify(id, c, std::move(v));
  }
  std::vector<Bytes> Writes(const std::string& id, const std::string& c) override { return bluez_->Writes(id, c); }
  void DropLink(const std::string& id) override { bluez_->DropLink(id); }
  void SetPowered(bool on) override { bluez_->SetPowered(on); }
  bool Connected(const std::string& id) override { return bluez_->Connected(id); }

 private:
  std::unique_ptr<platform::PrivateBus> bus_;
  std::unique_ptr<platform::FakeBluez> bluez_;
  std::optional<decltype(platform::NewBluetoothCentral.Replace(nullptr))> install_;
};

enum class RadioKind { kSimulated, kBluez };

class StackTest : public ::testing::TestWithParam<RadioKind> {
 protected:
  ~StackTest() override {
    // The device (and its central) go before the radio they talk to. A reconnection attempt
    // holds the device while it runs and reports into this fixture: wait for it to let go.
    std::weak_ptr<CommandBLE0601MouseDevice> gone = device_;
    device_.reset();
    EXPECT_TRUE(test::WaitUntil([&] { return gone.expired(); }, "the device's end"));
  }

  void Build(MouseScript script = {}, base::Duration connect_timeout = 5s) {
    radio_->AddPeripheral(StandardMouse(kMouseA, script));
    CommandBLE0601TransportOptions transport_options;
    // Every command here is answered: its deadline is only a hang guard.
    transport_options.command_timeout = 20s;
    transport_options.filtered_scan_timeout = 100ms;
    CommandBLE0601DeviceOptions options;
    options.command_timeout = 20s;
    options.connect_timeout = connect_timeout;
    options.reconnect_pause = 10ms;
    device_ = CommandBLE0601MouseDevice::Create(
        CommandBLE0601BluetoothTransport::Create(transport_options), options);
    device_->OnConnectionState([this](ConnectionState s, const std::string& m) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(s, m);
      cv_.notify_all();
    });
    device_->OnButtonEvent([this](ButtonEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    });
  }
  template <class Pred>
  void WaitUntil(Pred pred, std::string_view what = "the device's reports and button events") {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(test::WaitFor(cv_, lock, pred, what));
  }
  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  void SendVoice(const Bytes& adpcm, std::size_t payload) {
    for (const Bytes& f : VoiceFrames(adpcm, payload)) radio_->Notify(kMouseA, kVoiceChar, f);
  }

  test::LogCapture log_;
  std::unique_ptr<Radio> radio_ = GetParam() == RadioKind::kBluez
                                      ? std::unique_ptr<Radio>(std::make_unique<BluezRadio>())
                                      : std::make_unique<SimulatedRadio>();
  decltype(platform::BluetoothLog.Replace(nullptr)) quiet_ =
      platform::BluetoothLog.Replace([](const std::string&) {});
  std::shared_ptr<CommandBLE0601MouseDevice> device_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::vector<ButtonEvent> events_;
};

TEST_P(StackTest, KeysArriveInOrderOnTheKeyWorker) {
  Build(Script([](auto& s) { s.reply_delay = 30ms; }));  // a mouse answering late
  ASSERT_FALSE(device_->Connect());
  EXPECT_EQ(device_->CloudDeviceID(), "0A0B0C");
  radio_->Notify(kMouseA, kButtonChar, {0, 0, 0, 0x10});
  radio_->Notify(kMouseA, kButtonChar, {0x80, 0x01, 0, 0x10});
  radio_->Notify(kMouseA, kButtonChar, {0, 0, 0, 0});
  WaitUntil([&] { return events_.size() >= 4; });
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_, (std::vector<ButtonEvent>{{Button::kVoice, Action::kPress},
                                               {Button::kAI, Action::kPress},
                                               {Button::kAI, Action::kRelease},
                                               {Button::kVoice, Action::kRelease}}));
}

TEST_P(StackTest, VoiceCapturedEndToEnd) {
  Build();
  ASSERT_FALSE(device_->Connect());
  const auto signal = TestSignal(505 * 64);
  const Bytes adpcm = EncodeBlocks(signal);
  std::mutex chunk_mu;
  std::vector<Bytes> chunks;
  base::OneShotEvent all;
  ASSERT_FALSE(device_->StartPCMVoiceCaptureWithHandler([&](const Bytes& pcm) {
    std::lock_guard lock(chunk_mu);
    chunks.push_back(pcm);
    if (chunks.size() == 64) all.Set();
  }));
  EXPECT_EQ(radio_->Writes(kMouseA, kConfigChar).back(), (Bytes{0x03, 0x01, 0x01}));
  SendVoice(adpcm, 244);
  ASSERT_TRUE(test::WaitFor(all, "all"));
  auto stopped = device_->StopPCMVoiceCapture();
  ASSERT_FALSE(stopped.error) << stopped.error.Message();
  EXPECT_EQ(radio_->Writes(kMouseA, kConfigChar).back(), (Bytes{0x03, 0x01, 0x00}));
  const Bytes expected = ExpectedPCM(adpcm);
  ASSERT_EQ(stopped.pcm.size(), 64u * 1010);
  EXPECT_EQ(stopped.pcm, expected);
  Bytes joined;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.size(), 1010u);
    joined.insert(joined.end(), c.begin(), c.end());
  }
  EXPECT_EQ(joined, expected);
  // And it is the signal that was spoken (a wrong nibble order would be noise).
  const auto decoded = Samples(stopped.pcm);
  double err = 0, power = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    err += std::pow(decoded[i] - signal[i], 2);
    power += std::pow(signal[i], 2);
  }
  EXPECT_LT(err, power * 0.01);
}

TEST_P(StackTest, LinkDropMidRecordingAndReconnect) {
  Build();
  ASSERT_FALSE(device_->Connect());
  ASSERT_FALSE(device_->StartPCMVoiceCapture());
  SendVoice(EncodeBlocks(TestSignal(505 * 4)), 100);
  radio_->DropLink(kMouseA);
  WaitUntil([&] { return reports_.size() >= 2; });
  EXPECT_EQ(Reports()[1], (Report{ConnectionState::kDisconnected, "命令蓝牙链路已断开"}));
  EXPECT_EQ(device_->StopPCMVoiceCapture().error.Message(),
            "zudazuv IZO 0601 PCM capture is not active");
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_EQ(device_->CloudDeviceID(), "");

  device_->EnableAutoReconnect();
  device_->StartReconnect();
  WaitUntil([&] { return reports_.size() >= 4; });
  EXPECT_EQ(Reports()[2], (Report{ConnectionState::kReconnecting, "正在重新连接命令蓝牙设备"}));
  EXPECT_EQ(Reports()[3], (Report{ConnectionState::kConnected, "命令蓝牙设备已连接"}));
  EXPECT_TRUE(device_->IsConnected());
  // The new link carries keys again, and a capture runs again.
  radio_->Notify(kMouseA, kButtonChar, {0, 0, 0, 0x10});
  WaitUntil([&] { return events_.size() >= 1; });
  ASSERT_FALSE(device_->StartPCMVoiceCapture());
  device_->CancelPCMVoiceCapture();
  device_->DisableAutoReconnect();
  device_->Disconnect();
  // Reports go out in order from one thread at a time: when the reconnect loop is still
  // handing out the connection's report, it hands out this one too, just after.
  const Report disconnected{ConnectionState::kDisconnected, "命令蓝牙设备已断开"};
  WaitUntil([&] { return reports_.back() == disconnected; }, "the disconnection's report");
  EXPECT_EQ(Reports().back(), disconnected);
  EXPECT_TRUE(test::WaitUntil([&] { return !radio_->Connected(kMouseA); }, "the mouse let go"));
}

TEST_P(StackTest, ReconnectKeepsTryingUntilTheMouseReturns) {
  // Each attempt's budget: the first, without power, spends all of it; one made once the mouse
  // is back must fit a whole connection into it (about 200 ms over BlueZ under a sanitizer on
  // a loaded machine).
  Build({}, 1s);
  radio_->SetPowered(false);
  device_->EnableAutoReconnect();
  device_->StartReconnect();
  WaitUntil([&] { return reports_.size() >= 2; });  // the first attempt waits for power
  radio_->SetPowered(true);
  WaitUntil(
      [&] { return !reports_.empty() && reports_.back().first == ConnectionState::kConnected; });
  EXPECT_TRUE(device_->IsConnected());
  for (const auto& r : Reports()) EXPECT_NE(r.first, ConnectionState::kDisconnected);
}

INSTANTIATE_TEST_SUITE_P(Radios, StackTest,
                         ::testing::Values(RadioKind::kSimulated, RadioKind::kBluez),
                         [](const auto& info) {
                           return info.param == RadioKind::kBluez ? "Bluez" : "Simulated";
                         });

}  // namespace
}  // namespace korvalune::device
