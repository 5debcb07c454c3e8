// The permission states of the built program on an X11 desktop without a privacy
// configuration: the rows of the shared table with a display (Accessibility needs XTEST and the
// accessibility bus, Screen Recording the display; a request answers what it finds).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/permission_state_table.h"
#include "support/x11_session.h"

namespace korvalune {
namespace {

TEST(X11PermissionStatesTest, AccessibilityNeedsXTestAndTheAccessibilityBus) {
  const std::string token = "x11-states-token-8Hs2Kd9Lq";
  for (const test::PermissionStatesCase& row : test::kPermissionStatesCases) {
    if (!row.display) continue;  // tests/cmd
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.bus) << "a display row runs without a system bus";
    test::X11Session session(test::X11SessionOptions{.xtest = row.xtest});
    ASSERT_TRUE(session.Ready()) << session.Error();
    auto proc =
        session.Start({KORVALUNE_EXE, "start", "--embedded"}, false,
                      {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0", "KORVALUNE_RUNTIME_TOKEN=" + token,
                       "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/korvalune-bus"});
    ASSERT_TRUE(proc.has_value());
    const std::uint16_t port =
        test::WaitForControlPort(session.Home() / ".korvalune" / "korvalune.log");
    ASSERT_NE(port, 0);
    ASSERT_NO_FATAL_FAILURE(test::ExpectPermissionStates(**proc, port, token, row));
  }
}

}  // namespace
}  // namespace korvalune
