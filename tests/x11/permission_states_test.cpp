// The permission states of the built program on an X11 desktop without a privacy
// configuration: Accessibility needs XTEST and the accessibility bus, Screen Recording the
// display; a request answers what it finds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_session.h"

namespace korvalune {
namespace {

TEST(X11PermissionStatesTest, AccessibilityNeedsXTestAndTheAccessibilityBus) {
  struct Row {
    const char* name;
    bool xtest;
    bool accessibility;
  };
  const Row rows[] = {{"XTEST and the accessibility bus", true, true},
                      {"a server without XTEST", false, false}};
  const std::string token = "x11-states-token-8Hs2Kd9Lq";
  const std::string auth = "X-Korvalune-Runtime-Token: " + token;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::X11Session session(test::X11SessionOptions{.xtest = row.xtest});
    ASSERT_TRUE(session.Ready()) << session.Error();
    std::string home;
    for (const std::string& e : session.Env()) {
      if (e.starts_with("HOME=")) home = e.substr(5);
    }
    auto proc =
        session.Start({KORVALUNE_EXE, "start", "--embedded"}, false,
                      {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0", "KORVALUNE_RUNTIME_TOKEN=" + token,
                       "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/korvalune-bus"});
    ASSERT_TRUE(proc.has_value());
    const std::filesystem::path log = std::filesystem::path(home) / ".korvalune" / "korvalune.log";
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
    EXPECT_EQ(states["accessibility"]["granted"], row.accessibility) << status->body;
    EXPECT_EQ(states["screen_recording"]["granted"], true) << status->body;
    auto asked = test::RawExchange(
        port, test::RawRequest("POST", "/permissions/accessibility/request", {auth}, {}, true));
    ASSERT_TRUE(asked);
    auto answer = base::DecodeJSON(asked->body);
    ASSERT_TRUE(answer.has_value()) << asked->body;
    EXPECT_EQ((*answer)["granted"], row.accessibility) << asked->body;

    ASSERT_TRUE(
        test::RawExchange(port, test::RawRequest("POST", "/runtime/quit", {auth}, {}, true)));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto ended = (*proc)->Wait(ctx);
    cancel();
    EXPECT_TRUE(ended.has_value() && ended->code == 0);
  }
}

}  // namespace
}  // namespace korvalune
