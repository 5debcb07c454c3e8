/*
 * Drives a started program over its loopback HTTP API and compares its answers with one expected
 * row. WaitForControlPort takes the port from the log; ExpectPermissionStates then reads /status,
 * posts an Accessibility request and finally asks the program to quit. The runtime token goes with
 * the two POSTs, while /status is read without it.
 */
#include "support/permission_state_table.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "base/json.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::test {

std::uint16_t WaitForControlPort(const std::filesystem::path& log) {
  // Stays 0 when the line does not appear in time, and is returned as such.
  std::uint16_t port = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string text = ReadAll(log);
        const std::string prefix = "embedded runtime HTTP 服务已启动: 127.0.0.1:";
        const auto at = text.find(prefix);
        if (at == std::string::npos) return false;
        // stoi stops at the first character that is no digit, so log text after the port does not
        // matter.
        port = static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
        return true;
      },
      "the control API's address"));
  return port;
}

void ExpectPermissionStates(base::Process& proc, std::uint16_t port, const std::string& token,
                            const PermissionStatesCase& c) {
  // Only a row that expects true is polled; a row that expects false is judged on the single read
  // below.
  if (c.accessibility) {
    // On a loaded machine the accessibility bus may not answer the first look in time; the
    // program looks again a few seconds later, as the companion app asks again.
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto s = RawExchange(port, RawRequest("GET", "/status", {}, {}, true));
          if (!s) return false;
          auto j = base::DecodeJSON(s->body);
          return j.has_value() &&
                 (*j)["details"]["permissionStates"]["accessibility"]["granted"] == true;
        },
        "/status to report Accessibility granted"));
  }
  auto status = RawExchange(port, RawRequest("GET", "/status", {}, {}, true));
  // ASSERT leaves the function on failure, which keeps the lines below from dereferencing an empty
  // optional.
  ASSERT_TRUE(status);
  auto json = base::DecodeJSON(status->body);
  ASSERT_TRUE(json.has_value()) << status->body;
  const base::Json& states = (*json)["details"]["permissionStates"];
  EXPECT_EQ(states["accessibility"]["granted"], c.accessibility) << status->body;
  EXPECT_EQ(states["screen_recording"]["granted"], c.screen_recording) << status->body;
  // The optional says whether to check, its value what to expect: a row that holds false is still
  // compared.
  if (c.input_monitoring) {
    EXPECT_EQ(states["input_monitoring"]["granted"], *c.input_monitoring)
        << "no receiver: " << status->body;
  }
  if (c.microphone) {
    EXPECT_EQ(states["microphone"]["granted"], *c.microphone) << status->body;
  }
  if (c.bluetooth != nullptr) {
    EXPECT_EQ(states["bluetooth"]["status"], c.bluetooth) << status->body;
    EXPECT_EQ(states["bluetooth"]["granted"], c.bluetooth_granted) << status->body;
  }

  const std::string auth = "X-Korvalune-Runtime-Token: " + token;
  auto asked =
      RawExchange(port, RawRequest("POST", "/permissions/accessibility/request", {auth}, {}, true));
  ASSERT_TRUE(asked);
  auto answer = base::DecodeJSON(asked->body);
  ASSERT_TRUE(answer.has_value()) << asked->body;
  EXPECT_EQ((*answer)["granted"], c.accessibility)
      << "a request answers what it finds, and never grants: " << asked->body;

  ASSERT_TRUE(RawExchange(port, RawRequest("POST", "/runtime/quit", {auth}, {}, true)));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  auto ended = proc.Wait(ctx);
  cancel();
  // Without an exit within the minute ended is empty: the process is killed, and the check below
  // fails before it would read a code.
  if (!ended) proc.Kill();
  EXPECT_TRUE(ended.has_value() && ended->code == 0);
}

}  // namespace korvalune::test
