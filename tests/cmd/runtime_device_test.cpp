// The control API served from a running App, built as the embedded start builds it, whose mouse
// is simulated: the status shows the device's readiness, the identity route its cloud id, and the
// Bluetooth routes the App's warm-up; a status request never waits for a device adoption it starts.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/sync.h"
#include "cmd/composition.h"
#include "cmd/runtime_control.h"
#include "core/testing/hermetic_app.h"
#include "device/dongle24g_device.h"
#include "device/native_button_isolation.h"
#include "device/testing/fake_mouse.h"
#include "notification/cards.h"
#include "platform/hid/testing/fake_receiver.h"
#include "support/log_capture.h"
#include "support/raw_http_client.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "runtime-control-test-token-0123456789abcdef";

class RuntimeControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cards show nothing here, as in an embedded start.
    ui_was_enabled_ = notification::UIEnabled();
    notification::SetUIEnabled(false);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(2s));
    }
    if (app_) app_->Shutdown();
    app_.reset();
    composition_.reset();
    notification::SetUIEnabled(ui_was_enabled_);
  }

  // The App as the embedded start builds it: the start sequence's composition over options.
  std::shared_ptr<core::App> Embedded(core::AppOptions options) {
    CompositionOptions c;
    c.embedded = true;
    c.app = std::move(options);
    composition_ = Composition::Build(std::move(c));
    return composition_->SharedApp();
  }

  core::AppOptions Options() {
    core::AppOptions o = test::HermeticAppOptions(home_);
    o.embedded = true;
    o.devices.has_command_ble = [this](const base::Context& ctx) {
      probe_entered_.Set();
      return probe_gate_.Wait(ctx) && ble_present_.load();
    };
    o.devices.new_command_ble = [this]() -> std::shared_ptr<device::MouseDevice> {
      auto d =
          std::make_shared<test::ScriptedMouse>(device::ConnectionKind::kBLE, "ble", &journal_);
      d->SetCloudID("0A0B0C");
      return d;
    };
    o.devices.has_dongle_24g = [this] {
      return receiver_plugged_ && device::HasDongle24GCandidate(*rx_);
    };
    o.devices.new_dongle_24g = [this]() -> std::shared_ptr<device::MouseDevice> {
      device::Dongle24GTiming timing;
      timing.poll = 10ms;
      // Only hang guards here: the simulated receiver answers every query and poll, late on a
      // loaded machine (eight silent reads in a row would end the link).
      timing.command_read = 1s;
      timing.info_timeout = 10s;
      device::Dongle24GTransportOptions t;
      t.backend = rx_.get();
      t.timing = timing;
      device::Dongle24GDeviceOptions d;
      d.timing = timing;
      return device::Dongle24GMouseDevice::Create(device::Dongle24GHidapiTransport::Create(t), d);
    };
    return o;
  }
  void Serve(core::App& app) {
    ControlHandlers h = AppControlHandlers(app, [] {});
    h.token = kToken;
    auto s = StartControlServer("127.0.0.1:0", NewControlRouter(std::move(h)));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    port_ = static_cast<std::uint16_t>(std::stoi(server_->Address().substr(10)));
  }
  base::Json Get(std::string_view method, std::string_view path) {
    auto r = test::RawExchange(
        port_, test::RawRequest(method, path, {"X-Korvalune-Runtime-Token: " + kToken}));
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return base::Json::parse(r->body, nullptr, false);
  }
  void InstallBluetooth(core::App& app) {
    core::RuntimePermissionPreflights p;
    p.BluetoothAuthorization = [this] {
      std::lock_guard lock(mu_);
      return word_;
    };
    p.BluetoothWarmup = [] { return base::Error(); };
    app.Permissions().SetPreflights(p);
  }
  void SetWord(std::string w) {
    std::lock_guard lock(mu_);
    word_ = std::move(w);
  }

  test::HermeticHome home_{"korvalune-runtime-device"};
  bool ui_was_enabled_ = true;
  test::LogCapture logs_;
  test::Journal journal_;
  std::shared_ptr<platform::FakeReceiver> rx_ = std::make_shared<platform::FakeReceiver>();
  bool receiver_plugged_ = false;
  std::atomic<bool> ble_present_{false};
  base::OneShotEvent probe_entered_;
  base::OneShotEvent probe_gate_;
  std::mutex mu_;
  std::string word_ = "not_determined";
  decltype(device::SetNativeButtonIsolationHook.Replace(nullptr)) isolation_ =
      device::SetNativeButtonIsolationHook.Replace([](device::Button, bool) {});
  std::unique_ptr<Composition> composition_;
  std::shared_ptr<core::App> app_;
  std::unique_ptr<ControlServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RuntimeControlTest, TheStatusShowsTheReadinessOfTheSimulatedReceiver) {
  receiver_plugged_ = true;
  app_ = Embedded(Options());
  Serve(*app_);
  base::Json before = Get("GET", "/status");
  EXPECT_EQ(before["readiness"], "disconnected");
  EXPECT_FALSE(before.contains("deviceHealth"));

  app_->Start();
  ASSERT_TRUE(test::WaitUntil([&] { return app_->Devices().Current() != nullptr; }));
  base::Json status = Get("GET", "/status");
  EXPECT_EQ(status["readiness"], "ready");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["connectionType"], "24g");
  EXPECT_EQ(status["details"]["connectionLabel"], "2.4G");
  EXPECT_EQ(Get("GET", "/device/identity")["cloudDeviceId"], std::string(26, '0') + "0A1BFF");
}

TEST_F(RuntimeControlTest, TheBluetoothWarmupRouteAnswersFromTheApp) {
  app_ = Embedded(Options());
  Serve(*app_);
  // Without the platform's Bluetooth functions.
  EXPECT_EQ(Get("POST", "/permissions/bluetooth/warmup")["state"], "unsupported");
  InstallBluetooth(*app_);
  EXPECT_EQ(Get("POST", "/permissions/bluetooth/warmup").dump(),
            R"({"ok":true,"state":"requesting"})");
  // While the worker waits for the user, the status reports the request in progress.
  base::Json status = Get("GET", "/status");
  EXPECT_EQ(status["details"]["permissionStates"]["bluetooth"]["status"], "requesting");
  SetWord("denied");
  ASSERT_TRUE(test::WaitUntil([&] { return !app_->Bluetooth().WarmupActive(); }));
  status = Get("GET", "/status");
  EXPECT_EQ(status["details"]["permissionIssues"][0]["source"], "corebluetooth");
  EXPECT_EQ(status["readiness"], "permission_blocked");
}

// The permission arriving is seen by a status request; the adoption it starts runs on a worker
// and the answer does not wait for its Bluetooth probe.
TEST_F(RuntimeControlTest, AStatusRequestDoesNotWaitForTheAdoptionItStarts) {
  app_ = Embedded(Options());
  InstallBluetooth(*app_);
  SetWord("denied");
  Serve(*app_);
  EXPECT_EQ(Get("POST", "/permissions/bluetooth/warmup")["state"], "denied");
  Get("GET", "/status");
  SetWord("authorized");
  ble_present_ = true;
  base::Json status = Get("GET", "/status");  // answers while the probe is held
  EXPECT_EQ(status["readiness"], "disconnected");
  EXPECT_TRUE(test::WaitFor(probe_entered_, "the adoption started by the status"));
  probe_gate_.Set();
  ASSERT_TRUE(test::WaitUntil([&] { return app_->Devices().Current() != nullptr; }));
  EXPECT_EQ(Get("GET", "/device/identity")["cloudDeviceId"], std::string(26, '0') + "0A0B0C");
}

// Several runtimes in one process, each with its workers mid-flight when it goes away (the
// App alone: its own lifetime is what is tested).
TEST_F(RuntimeControlTest, RuntimesComeAndGoWithTheirDeviceWorkersRunning) {
  for (int i = 0; i < 3; ++i) {
    auto app = core::App::NewAppWithOptions(Options());
    InstallBluetooth(*app);
    app->Start();
    app->RequestBluetoothWarmup();
    EXPECT_TRUE(test::WaitFor(probe_entered_, "the first connection's probe"));
    if (i % 2 == 0) app->Shutdown();
    app.reset();  // joins the probe, the warm-up worker and the monitor
  }
}

}  // namespace
}  // namespace korvalune::cmd
