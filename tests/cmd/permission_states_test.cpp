// The permission states of the built program where no privacy configuration is given: what
// /status reports and what an Accessibility request answers, with no display and a system bus
// of the test's own (BlueZ answering, refused by the bus's policy, absent, or no bus at all).
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/testing/fake_bluez.h"
#include "platform/testing/private_bus.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

constexpr const char* kStatesToken = "states-test-token-4Jd8Wq2Lx7";

struct StatesRow {
  const char* name;
  bool bus;
  bool bluez;
  const char* policy;
  const char* bluetooth;  // the status word
  bool bluetooth_granted;
};

TEST(PermissionStatesProcess, TheDesktopsOwnStatesWithoutAnyDisplay) {
  const StatesRow rows[] = {
      {"BlueZ answers", true, true, "", "authorized", true},
      {"the bus refuses its calls", true, true,
       R"(<policy context="default"><deny send_destination="org.bluez"/></policy>)", "restricted",
       false},
      {"no BlueZ", true, false, "", "unavailable", false},
      {"no system bus", false, false, "", "unavailable", false},
  };
  for (const StatesRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<platform::PrivateBus> bus;
    std::unique_ptr<platform::FakeBluez> bluez;
    std::string address = "unix:path=/nonexistent/korvalune-system-bus";
    if (row.bus) {
      auto started = platform::PrivateBus::Start(row.policy);
      ASSERT_TRUE(started) << started.error().Message();
      bus = std::move(*started);
      address = bus->Address();
    }
    if (row.bluez) {
      auto started = platform::FakeBluez::Start(address);
      ASSERT_TRUE(started) << started.error().Message();
      bluez = std::move(*started);
    }
    test::TempDir home("korvalune-states");
    base::ProcessOptions o;
    o.argv = {KORVALUNE_EXE, "start", "--embedded"};
    // No DISPLAY, no session bus, no privacy configuration.
    o.env = std::vector<std::string>{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                     "KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0",
                                     std::string("KORVALUNE_RUNTIME_TOKEN=") + kStatesToken,
                                     "DBUS_SYSTEM_BUS_ADDRESS=" + address};
    auto proc = base::Process::Start(std::move(o));
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    const std::filesystem::path log = home.path() / ".korvalune" / "korvalune.log";
    std::uint16_t port = 0;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          const std::string text = test::ReadAll(log);
          const std::string prefix = "embedded runtime HTTP 服务已启动: 127.0.0.1:";
          const auto at = text.find(prefix);
          if (at == std::string::npos) return false;
          port = static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
          return true;
        },
        "the control API's address"));

    auto status = test::RawExchange(port, test::RawRequest("GET", "/status", {}, {}, true));
    ASSERT_TRUE(status);
    auto json = base::DecodeJSON(status->body);
    ASSERT_TRUE(json.has_value()) << status->body;
    const base::Json& states = (*json)["details"]["permissionStates"];
    EXPECT_EQ(states["accessibility"]["granted"], false) << status->body;
    EXPECT_EQ(states["screen_recording"]["granted"], false) << status->body;
    EXPECT_EQ(states["input_monitoring"]["granted"], true) << "no receiver: " << status->body;
    EXPECT_EQ(states["microphone"]["granted"], true) << status->body;
    EXPECT_EQ(states["bluetooth"]["status"], row.bluetooth) << status->body;
    EXPECT_EQ(states["bluetooth"]["granted"], row.bluetooth_granted) << status->body;

    const std::string auth = std::string("X-Korvalune-Runtime-Token: ") + kStatesToken;
    auto asked = test::RawExchange(
        port, test::RawRequest("POST", "/permissions/accessibility/request", {auth}, {}, true));
    ASSERT_TRUE(asked);
    auto answer = base::DecodeJSON(asked->body);
    ASSERT_TRUE(answer.has_value()) << asked->body;
    EXPECT_EQ((*answer)["granted"], false) << "a request never grants: " << asked->body;

    auto quit =
        test::RawExchange(port, test::RawRequest("POST", "/runtime/quit", {auth}, {}, true));
    ASSERT_TRUE(quit);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto ended = (*proc)->Wait(ctx);
    cancel();
    if (!ended) (*proc)->Kill();
    EXPECT_TRUE(ended.has_value() && ended->code == 0);
  }
}

}  // namespace
}  // namespace korvalune::cmd
