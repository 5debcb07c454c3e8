// The permission states of the built program where no privacy configuration is given, with no
// display and a system bus of the test's own (BlueZ answering, refused by the bus's policy,
// absent, or no bus at all): the rows of the shared table without a display.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "platform/dbus/testing/fake_bluez.h"
#include "platform/dbus/testing/private_bus.h"
#include "support/permission_state_table.h"
#include "support/temp_dir.h"

namespace korvalune::cmd {
namespace {

constexpr const char* kStatesToken = "states-test-token-4Jd8Wq2Lx7";

TEST(PermissionStatesProcess, TheDesktopsOwnStatesWithoutAnyDisplay) {
  for (const test::PermissionStatesCase& row : test::kPermissionStatesCases) {
    if (row.display) continue;  // tests/x11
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
    const std::uint16_t port =
        test::WaitForControlPort(home.path() / ".korvalune" / "korvalune.log");
    ASSERT_NE(port, 0);
    ASSERT_NO_FATAL_FAILURE(test::ExpectPermissionStates(**proc, port, kStatesToken, row));
  }
}

}  // namespace
}  // namespace korvalune::cmd
