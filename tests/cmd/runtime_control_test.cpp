// The control API's mouse-settings and diagnostics routes over a real App on 127.0.0.1, with
// the configuration file in a temporary HOME.
#include "cmd/runtime_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "base/json.h"
#include "config/paths.h"
#include "core/testing/hermetic_app.h"
#include "device/mouse_device.h"
#include "device/testing/fake_mouse.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "route-token-0123456789abcdefghijklmnopqrstuv";

std::string Read(const fs::path& p) { return test::ReadAll(p); }

// A connected Bluetooth mouse of a given device profile.
std::shared_ptr<device::MouseDevice> ProfileMouse(std::string profile) {
  return std::make_shared<test::WithProfile<test::FakeMouse>>(
      test::FakeMouse::Options{.connected = true, .profile = std::move(profile)});
}

// A speech client that counts its warm-ups.
class CountingSTT final : public stt::STT, public stt::Warmable {
 public:
  explicit CountingSTT(std::atomic<int>* warmups) : warmups_(warmups) {}
  base::Result<std::string> Transcribe(const base::Context&, std::string_view) override {
    return std::string();
  }
  void Warmup() override {
    if (warmups_->fetch_add(1) < 0) throw std::runtime_error("warm-up exploded");
  }

 private:
  std::atomic<int>* warmups_;
};

class RuntimeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    core::AppOptions o = test::HermeticAppOptions(home_dir_);
    o.clock = &clock_;
    // The configuration as the program reads it: config.json in HOME, written back at load.
    o.load_config = [] { return config::Load(); };
    o.build_stt = [this](const config::STTConfig& settings, stt::DeviceIDResolver) {
      std::lock_guard lock(mu_);
      built_languages_.push_back(settings.language);
      return std::make_shared<CountingSTT>(&warmups_);
    };
    o.export_recent_log = [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      if (!export_error_.empty()) return std::unexpected(base::Error(export_error_));
      return (home_ / "feedback.txt").string();
    };
    app_ = core::App::NewAppWithOptions(std::move(o));
    ControlHandlers h = AppControlHandlers(*app_, [] {});
    h.token = kToken;
    auto server = StartControlServer("127.0.0.1:0", NewControlRouter(std::move(h)));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    port_ = static_cast<std::uint16_t>(std::stoi(server_->Address().substr(10)));
    config_path_ = home_ / ".korvalune" / "config.json";
  }
  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(2s));
    }
    app_.reset();
  }

  test::RawResponse Call(std::string_view method, std::string_view path,
                         std::string_view body = {}) {
    auto r = test::RawExchange(port_, test::RawRequest(method, path,
                                                       {"X-Korvalune-Runtime-Token: " + kToken,
                                                        "Content-Type: application/json"},
                                                       body));
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(test::RawResponse{});
  }
  std::vector<std::string> Built() {
    std::lock_guard lock(mu_);
    return built_languages_;
  }
  base::Json Json(const test::RawResponse& r) {
    auto j = base::DecodeJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j.value_or(base::Json());
  }
  // The v2 patch of the first key's click to one of its other allowed actions.
  base::Json PatchFor(const base::Json& snapshot) {
    const base::Json& click = snapshot["buttons"][0]["gestures"]["click"];
    std::string action;
    for (const auto& a : click["allowedActionIds"]) {
      if (a != click["currentActionId"]) action = a.get<std::string>();
    }
    EXPECT_FALSE(action.empty()) << snapshot.dump();
    return {{"schemaVersion", 1},
            {"contractId", snapshot["contractId"]},
            {"contractVersion", snapshot["contractVersion"]},
            {"expectedConfigRevision", snapshot["configRevision"]},
            {"buttonId", snapshot["buttons"][0]["id"]},
            {"gesture", "click"},
            {"actionId", action}};
  }
  // Makes every later save fail: the file's place is taken by a folder.
  // The configuration's folder becomes a loop of links: nothing there can be read, kept aside
  // or written (even by root).
  void BreakSaving() {
    const fs::path dir = config_path_.parent_path();
    fs::rename(dir, fs::path(dir.string() + ".moved"));
    fs::create_symlink(dir.filename(), dir);
  }

  test::HermeticHome home_dir_{"korvalune-routes"};
  const fs::path home_ = home_dir_.Path();
  fs::path config_path_;
  test::FakeClock clock_;
  // The seams run on the server's workers; socket traffic is no ordering the race checker sees.
  std::mutex mu_;
  std::vector<std::string> built_languages_;  // guarded by mu_
  std::atomic<int> warmups_{0};
  std::string export_error_;  // guarded by mu_
  std::shared_ptr<core::App> app_;
  std::unique_ptr<ControlServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RuntimeRoutes, FirstVersionUpdateSavesRebuildsTheSpeechClientAndRebindsTheKeys) {
  const std::uint64_t bindings = app_->Keys().Generation();
  auto r = Call("PUT", "/mouse/config", R"({"stt":{"language":"fr"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json(r)["stt"]["language"], "fr");
  EXPECT_NE(Read(config_path_).find("\"fr\""), std::string::npos);
  ASSERT_EQ(Built().size(), 2u);  // construction, then the update
  EXPECT_EQ(Built()[1], "fr");
  EXPECT_TRUE(test::WaitUntil([&] { return warmups_.load() == 1; }, "the new client's warm-up"));
  EXPECT_EQ(app_->Keys().Generation(), bindings + 1);
  EXPECT_EQ(Json(Call("GET", "/mouse/config"))["stt"]["language"], "fr");

  // An update the configuration layer refuses: nothing saved, nothing rebuilt.
  const std::string saved = Read(config_path_);
  r = Call("PUT", "/mouse/config", R"({"translation":{"targetLanguage":"xx-none"}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Read(config_path_), saved);
  EXPECT_EQ(Built().size(), 2u);
  EXPECT_EQ(app_->Keys().Generation(), bindings + 1);
}

// A warm-up that crashes is logged under its name and ends only its worker.
TEST_F(RuntimeRoutes, ACrashingWarmupAfterAnUpdateIsContained) {
  test::LogCapture log;
  warmups_.store(-100);  // the fake throws while the count is negative
  auto r = Call("PUT", "/mouse/config", R"({"stt":{"language":"de"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("STT 预热 发生 panic: warm-up exploded"); },
                              "the warm-up's panic line"));
  EXPECT_EQ(Call("GET", "/mouse/config").status, 200);
}

TEST_F(RuntimeRoutes, FailedSavesLeaveTheLiveSettingsAsTheyWere) {
  const std::string before_v1 = Call("GET", "/mouse/config").body;
  const base::Json before_v2 = Json(Call("GET", "/mouse/config/v2"));
  const std::uint64_t bindings = app_->Keys().Generation();
  BreakSaving();

  auto r = Call("PUT", "/mouse/config", R"({"stt":{"language":"fr"}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Call("GET", "/mouse/config").body, before_v1);

  r = Call("PATCH", "/mouse/config/v2", PatchFor(before_v2).dump());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Json(r)["code"], "device_config_internal_error");
  r = Call("POST", "/mouse/config/v2/reset",
           R"({"schemaVersion":1,"contractId":"command_ble_0601_three_key","contractVersion":1,)"
           R"("expectedConfigRevision":)" +
               before_v2["configRevision"].dump() + "}");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Json(Call("GET", "/mouse/config/v2")), before_v2);

  EXPECT_EQ(Built().size(), 1u);
  EXPECT_EQ(app_->Keys().Generation(), bindings);
}

TEST_F(RuntimeRoutes, SecondVersionEditsTheActiveContractByRevision) {
  // The first read stores the contract's defaults and saves them; the next saves nothing.
  auto first = Call("GET", "/mouse/config/v2");
  ASSERT_EQ(first.status, 200) << first.body;
  const base::Json snapshot = Json(first);
  EXPECT_EQ(snapshot["contractId"], "command_ble_0601_three_key");
  EXPECT_EQ(snapshot["configRevision"], 1);
  EXPECT_NE(Read(config_path_).find("command_ble_0601_three_key"), std::string::npos);
  const std::string stored = Read(config_path_);
  std::ofstream(config_path_, std::ios::trunc) << stored << "\n";  // a marker a save would drop
  EXPECT_EQ(Json(Call("GET", "/mouse/config/v2")), snapshot);
  EXPECT_EQ(Read(config_path_), stored + "\n");

  const std::uint64_t bindings = app_->Keys().Generation();
  const base::Json patch = PatchFor(snapshot);
  auto r = Call("PATCH", "/mouse/config/v2", patch.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json(r)["configRevision"], 2);
  EXPECT_EQ(Json(r)["buttons"][0]["gestures"]["click"]["currentActionId"], patch["actionId"]);
  EXPECT_EQ(app_->Keys().Generation(), bindings + 1);

  // The same expected revision again is stale: refused, nothing changed or rebound.
  const std::string saved = Read(config_path_);
  r = Call("PATCH", "/mouse/config/v2", patch.dump());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Json(r)["code"], "config_revision_conflict");
  EXPECT_EQ(Read(config_path_), saved);
  EXPECT_EQ(app_->Keys().Generation(), bindings + 1);

  // Reset at the current revision goes back to the defaults with the revision raised again.
  r = Call("POST", "/mouse/config/v2/reset",
           R"({"schemaVersion":1,"contractId":"command_ble_0601_three_key","contractVersion":1,)"
           R"("expectedConfigRevision":2})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json(r)["configRevision"], 3);
  EXPECT_EQ(Json(r)["buttons"], snapshot["buttons"]);
  EXPECT_EQ(app_->Keys().Generation(), bindings + 2);
  // The speech client is not rebuilt by the second version.
  EXPECT_EQ(Built().size(), 1u);
}

TEST_F(RuntimeRoutes, TheMouseProfileChoosesTheContract) {
  struct Case {
    const char* profile;  // nullptr: no mouse
    int status;
    const char* contract_or_code;
  };
  for (const Case& c : {Case{nullptr, 200, "command_ble_0601_three_key"},
                        Case{"command_ble_0601_v1", 200, "command_ble_0601_three_key"},
                        Case{"dongle_24g_v1", 200, "dongle_24g_three_key"},
                        Case{"future_profile_v9", 422, "unsupported_device_contract"}}) {
    SCOPED_TRACE(c.profile ? c.profile : "no mouse");
    app_->Devices().SetCurrent(c.profile ? ProfileMouse(c.profile) : nullptr);
    auto r = Call("GET", "/mouse/config/v2");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Json(r)[c.status == 200 ? "contractId" : "code"], c.contract_or_code);
    if (c.status != 200) {
      EXPECT_EQ(Json(r)["message"], "active device contract is not supported");
      for (auto [method, path] :
           {std::pair{"PATCH", "/mouse/config/v2"}, std::pair{"POST", "/mouse/config/v2/reset"}}) {
        auto refused = Call(method, path, R"({"schemaVersion":1})");
        EXPECT_EQ(refused.status, 422) << path;
        EXPECT_EQ(Json(refused)["code"], "unsupported_device_contract") << path;
      }
    }
  }
}

TEST_F(RuntimeRoutes, DiagnosticsExportReportsTheFileOrTheFailure) {
  test::LogCapture log;
  auto r = Call("POST", "/mouse/diagnostics/export");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"filePath":")" + (home_ / "feedback.txt").string() + "\"}\n");
  EXPECT_TRUE(log.Contains("控制面诊断已导出: " + (home_ / "feedback.txt").string()));

  // A failed log export still leaves the device and companion diagnostics in the log.
  test::LogCapture failed;
  {
    std::lock_guard lock(mu_);
    export_error_ = "disk full";
  }
  r = Call("POST", "/mouse/diagnostics/export");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":false,\"message\":\"disk full\"}\n");
  EXPECT_TRUE(failed.Contains("设备诊断快照开始: Mavlin 控制面导出诊断")) << failed.Text();
  EXPECT_TRUE(failed.Contains("启动诊断快照开始: Mavlin 控制面导出诊断")) << failed.Text();
  EXPECT_TRUE(failed.Contains("控制面导出诊断失败: disk full"));
}

}  // namespace
}  // namespace korvalune::cmd
