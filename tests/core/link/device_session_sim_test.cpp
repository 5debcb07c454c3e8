// The device session over the simulated Bluetooth radio and the scripted 2.4 GHz receiver:
// the real devices, transports and their threads, with the session's own time on a fake clock.
#include <gtest/gtest.h>

#include <future>

#include "core/fake_device_session_side.h"
#include "core/fake_recording_collaborators.h"
#include "core/link/device_session.h"
#include "core/voice/voice_recording.h"
#include "device/ble0601_device.h"
#include "device/ble0601_transport.h"
#include "device/dongle24g_device.h"
#include "device/native_button_isolation.h"
#include "device/sim_mouse.h"
#include "device/testing/fake_mouse.h"
#include "platform/hid/testing/fake_receiver.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;
using namespace test;
using device::Button;
using device::ConnectionKind;

class SimSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<device::MouseDevice> NewBLE() {
    device::CommandBLE0601TransportOptions t;
    t.command_timeout = 5s;
    t.filtered_scan_timeout = 100ms;
    device::CommandBLE0601DeviceOptions o;
    o.command_timeout = 5s;
    o.connect_timeout = 5s;
    o.reconnect_pause = 10ms;
    return device::CommandBLE0601MouseDevice::Create(
        device::CommandBLE0601BluetoothTransport::Create(t), o);
  }
  std::shared_ptr<device::MouseDevice> NewDongle() {
    device::Dongle24GTiming timing;
    timing.poll = 10ms;
    timing.command_read = 50ms;
    timing.voice_read = 50ms;
    timing.info_timeout = 200ms;
    timing.connect_wait = 2s;
    timing.reconnect_pause = 20ms;
    device::Dongle24GTransportOptions t;
    t.backend = rx_.get();
    t.timing = timing;
    device::Dongle24GDeviceOptions o;
    o.timing = timing;
    return device::Dongle24GMouseDevice::Create(device::Dongle24GHidapiTransport::Create(t), o);
  }

  DeviceSession& Session() {
    if (session_) return *session_;
    DeviceSessionOptions options;
    options.clock = &clock_;
    // Every key known, nothing disabled (the fake's default); a device switch cancels the
    // recording.
    side_.OnResetRecording([this](std::string_view) { recording_.CancelVoiceRecording(); });
    options.runtime.new_command_ble = [this] { return NewBLE(); };
    options.runtime.has_command_ble = [this](const base::Context& ctx) {
      // The product probe over the radio, its time-out on a clock that never moves: only a
      // candidate or the session's end finishes it.
      return device::CommandBLE0601HasCandidateWithFactory(device::NewCommandBLE0601NativeBridge,
                                                           5s, probe_clock_, ctx);
    };
    options.runtime.new_dongle_24g = [this] { return NewDongle(); };
    options.runtime.has_dongle_24g = [this] {
      return receiver_plugged_.load() && device::HasDongle24GCandidate(*rx_);
    };
    session_ = std::make_unique<DeviceSession>(options, side_.Parts(permissions_, issues_));
    session_->Bind(side_.Bindings());
    return *session_;
  }
  std::shared_ptr<device::PCMVoiceCaptureDevice> CaptureOf(
      const std::shared_ptr<device::MouseDevice>& d) {
    return std::dynamic_pointer_cast<device::PCMVoiceCaptureDevice>(d);
  }
  void PressVoiceKeyOnBLE() { radio_->Notify(kMouseA, kButtonChar, {0, 0, 0, 0x10}); }

  void TearDown() override {
    if (session_) {
      session_->Close();
      DeviceSession::RetireMouseDevice(session_->Current());
      DeviceSession::RetireMouseDevice(session_->TakeStandbyBLE());
    }
  }

  test::TaskEnvironment env_;
  test::FakeClock& clock_ = env_.Clock();
  test::FakeClock probe_clock_;
  test::LogCapture logs_;
  test::Journal journal_;
  // The key events, cards and tray updates go to the journal.
  test::FakeDeviceSessionSide side_{&journal_};
  PermissionRegistry permissions_{NoPermissionChecks(),
                                  PermissionRegistry::Options{.clock = &clock_}};
  DeviceIssueRegistry issues_{clock_};
  test::FakeRecordingCollaborators recording_with_ =
      test::CaptureOnlyRecording([this]() -> DeviceSession& { return Session(); }, &clock_);
  VoiceRecording recording_{recording_with_.All(), recording_with_.Options()};
  std::shared_ptr<platform::SimRadio> radio_ = platform::SimRadio::Create();
  decltype(radio_->Install()) install_ = radio_->Install();
  decltype(platform::BluetoothLog.Replace(nullptr)) quiet_ =
      platform::BluetoothLog.Replace([](const std::string&) {});
  decltype(device::SetNativeButtonIsolationHook.Replace(nullptr)) isolation_ =
      device::SetNativeButtonIsolationHook.Replace([](Button, bool) {});
  decltype(device::ObserveButtonEventHook.Replace(nullptr)) observe_ =
      device::ObserveButtonEventHook.Replace([](device::ButtonEvent) {});
  std::shared_ptr<platform::FakeReceiver> rx_ = std::make_shared<platform::FakeReceiver>();
  std::atomic<bool> receiver_plugged_{false};
  std::unique_ptr<DeviceSession> session_;
};

TEST_F(SimSessionTest, ABluetoothMouseAloneIsAdoptedAndItsKeysArrive) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  Session().ConnectInitial();
  auto current = Session().Current();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->ConnectionType(), ConnectionKind::kBLE);
  EXPECT_EQ(Session().TrayReadinessForDevice(current.get()), "ready");
  EXPECT_TRUE(logs_.Contains("初连，已接管命令蓝牙 0601 设备"));
  PressVoiceKeyOnBLE();
  ASSERT_TRUE(test::WaitUntil([&] { return journal_.Has("fed:1:0"); }));
  // The id the mouse told over the radio, normalized for the control API.
  EXPECT_EQ(Session().RuntimeCloudDeviceID(), std::string(26, '0') + "0A0B0C");
}

TEST_F(SimSessionTest,
       AReceiverPluggedBesideAQuietBluetoothMouseTakesOverAndTheMouseWaitsAsStandby) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  Session().ConnectInitial();
  auto ble = Session().Current();
  ASSERT_NE(ble, nullptr);
  ASSERT_TRUE(env_.FastForwardBy(15s));
  receiver_plugged_ = true;
  // The step waits on the session's clock for the receiver's answers, which come in real time:
  // each 100 ms of the clock leaves the devices a real pause.
  auto step =
      std::async(std::launch::async, [&] { return Session().TryAdoptAvailableDevice("监听"); });
  ASSERT_TRUE(env_.FastForwardUntil([&] { return step.wait_for(0s) == std::future_status::ready; },
                                    100ms, "the step", 20ms));
  ASSERT_TRUE(step.get());
  auto receiver = Session().Current();
  EXPECT_EQ(receiver->ConnectionType(), ConnectionKind::kDongle24G);
  EXPECT_EQ(Session().StandbyBLE(), ble);
  EXPECT_TRUE(ble->IsConnected());
  EXPECT_TRUE(logs_.Contains("监听，BLE 接管后无鼠标输入实证且确认鼠标在 2.4G，切换到接收器"));

  // A key on the Bluetooth link switches back; the receiver is retired and the key processed.
  journal_.Clear();
  PressVoiceKeyOnBLE();
  ASSERT_TRUE(test::WaitUntil([&] { return Session().Current() == ble; }));
  ASSERT_TRUE(test::WaitUntil([&] { return journal_.Has("fed:1:0"); }));
  EXPECT_FALSE(receiver->IsConnected());
  EXPECT_EQ(Session().StandbyBLE(), nullptr);
}

TEST_F(SimSessionTest, AReceiverUnpluggedMidCaptureCancelsItAndTheStandbyMouseTakesOverWithItsKey) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  receiver_plugged_ = true;
  Session().ConnectInitial();
  auto receiver = Session().Current();
  ASSERT_EQ(receiver->ConnectionType(), ConnectionKind::kDongle24G);
  Session().EnsureStandbyBLE();
  ASSERT_TRUE(test::WaitUntil([&] { return Session().StandbyBLE() != nullptr; }));
  auto ble = Session().StandbyBLE();

  auto capture = Session().PCMVoiceCaptureDevice();
  ASSERT_EQ(capture, CaptureOf(receiver));
  ASSERT_TRUE(recording_.StartVoiceRecordingWithTiming(VoiceRecordingMode::kDictation, {}));
  rx_->Unplug();
  ASSERT_TRUE(test::WaitUntil([&] { return journal_.Has("tray:disconnected"); }));
  ASSERT_TRUE(test::WaitUntil([&] { return !recording_.Recording(); }));
  EXPECT_TRUE(journal_.Has("card:设备已断开"));
  EXPECT_EQ(Session().Current(), receiver);  // it stays current and reconnects on its own

  PressVoiceKeyOnBLE();
  ASSERT_TRUE(test::WaitUntil([&] { return Session().Current() == ble; }));
  ASSERT_TRUE(test::WaitUntil([&] { return journal_.Has("fed:1:0"); }));
}

TEST_F(SimSessionTest, ALostBluetoothLinkIsReportedArmsTheReceiverProbeAndReconnects) {
  radio_->AddPeripheral(StandardMouse(kMouseA));
  Session().ConnectInitial();
  auto ble = Session().Current();
  ASSERT_NE(ble, nullptr);
  journal_.Clear();
  radio_->DropLink(kMouseA);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Session().PeekBLEDongleProbeTrigger(ble.get()) == "断开后恢复"; }));
  EXPECT_TRUE(journal_.Has("card:设备已断开"));
  EXPECT_TRUE(journal_.Has("tray:disconnected"));
  // The device's own loop brings the link back; the next monitor step shows it ready again.
  ASSERT_TRUE(test::WaitUntil([&] { return ble->IsConnected(); }));
  Session().UpdateTrayReadinessForCurrentDevice("command-ble-health-monitor");
  EXPECT_EQ(Session().LastTrayReadiness(), "ready");
  EXPECT_EQ(Session().Current(), ble);
}

TEST_F(SimSessionTest, ShutdownDuringABluetoothProbeEndsTheProbe) {
  // No mouse on the radio: the probe would wait for its whole time-out.
  auto step = std::async(std::launch::async, [&] { return Session().TryAdoptAnyDevice("监听"); });
  ASSERT_TRUE(test::WaitUntil([&] { return radio_->Scanning(); }));
  Session().Close();
  test::WaitFor(step, "the probe to end with the session");
  EXPECT_FALSE(step.get());
  EXPECT_EQ(Session().Current(), nullptr);
}

}  // namespace
}  // namespace korvalune::core
