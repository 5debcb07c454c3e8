/*
 * Runs the bridge client functions against a FakeBridge on this machine, whose address and token
 * the fixture writes into the configuration file of a temporary home. A test sets how the fake
 * answers, calls a client function, and then compares the result and the request the fake
 * recorded. The environment lookup reports each name as unset, so the file alone decides where the
 * client goes. Rewriting that file sends later calls to another bridge.
 */
#include "agent/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/paths.h"
#include "support/fake_bridge.h"
#include "support/temp_dir.h"

namespace korvalune::agent {
namespace {

using namespace std::chrono_literals;
using korvalune::test::FakeBridge;
using ::testing::StartsWith;

// A bridge on this machine, found through ~/.mavlin/mavlin-bridge.json in a private home.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : home_(config::UserHomeHook.Replace([this] { return dir_.path(); })),
        env_(BridgeEnvHook.Replace([](std::string_view) { return std::optional<std::string>(); })),
        // Answers may take their time on a loaded machine; only a hanging bridge meets the
        // short limit, in the case that waits for it.
        quick_(BridgeQuickTimeoutHook.Replace([] { return base::Duration(30s); })) {
    // Members are built before this body runs, so bridge_ already has the address and token that
    // go into the file.
    WriteBridgeFile(bridge_.Base(), bridge_.Token());
  }

  void WriteBridgeFile(std::string_view addr, std::string_view token) {
    std::filesystem::create_directories(dir_.path() / ".mavlin");
    // Both values are put between the quotes without escaping, so they must hold no quote or
    // backslash.
    std::ofstream(dir_.path() / ".mavlin" / "mavlin-bridge.json")
        << R"({"addr":")" << addr << R"(","token":")" << token << R"("})";
  }

  test::TempDir dir_;
  FakeBridge bridge_;
  base::Hook<std::optional<std::filesystem::path>()>::Override home_;
  base::Hook<std::optional<std::string>(std::string_view)>::Override env_;
  base::Hook<base::Duration()>::Override quick_;
};

TEST_F(BridgeTest, HealthCountsOnlySuccessStatusesInTime) {
  struct Case {
    int status;
    bool hangs;
    bool want;
  };
  // The last row has the same status as the first and differs only in hanging, so the time limit
  // alone can make it false.
  const Case cases[] = {{200, false, true},
                        {204, false, true},
                        {404, false, false},
                        {500, false, false},
                        {200, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    bridge_.SetHealthStatus(c.status);
    bridge_.SetHealthHangs(c.hangs);
    // Declared outside the if so that the short limit is still in force when the call is made. It
    // ends with the iteration, and rows that do not hang keep the 30 s limit.
    std::optional<base::Hook<base::Duration()>::Override> short_limit;
    if (c.hangs) short_limit.emplace(BridgeQuickTimeoutHook.Replace([] { return 300ms; }));
    EXPECT_EQ(MavlinEndpointReachable(bridge_.ChatEndpoint()), c.want);
  }
  // The calls above passed the chat endpoint, yet the recorded target is /health: the client cuts
  // the endpoint down to its base before adding the health path.
  const auto reqs = bridge_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/health");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer " + bridge_.Token());

  bridge_.SetHealthHangs(false);
  bridge_.SetHealthStatus(200);
  // A health URL is reduced to its base first; a wrong token is refused by the bridge.
  EXPECT_TRUE(MavlinEndpointReachableWithToken(bridge_.Base() + "/v1/health", bridge_.Token()));
  EXPECT_FALSE(MavlinEndpointReachableWithToken(bridge_.Base(), "wrong"));
  // With an empty token the request is still sent, but without an authorization header, as the
  // check of the last request shows.
  EXPECT_FALSE(MavlinEndpointReachableWithToken(bridge_.Base(), ""));
  EXPECT_EQ(bridge_.Requests().back().headers.count("authorization"), 0u);
}

TEST_F(BridgeTest, FindingTheEndpointNeedsAnAnsweringBridge) {
  auto found = FindMavlinEndpoint();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->endpoint, bridge_.ChatEndpoint());
  EXPECT_EQ(found->token, bridge_.Token());

  // A bridge that answers with an error status is reported like one that does not answer, and the
  // message names the base address and not the chat endpoint.
  bridge_.SetHealthStatus(503);
  found = FindMavlinEndpoint();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "Mavlin bridge 不可达: " + bridge_.Base());
}

TEST_F(BridgeTest, ShowWindowPostsWithTheTokenAsGiven) {
  // The function returns an error that is false when nothing went wrong, so EXPECT_FALSE means
  // success here.
  EXPECT_FALSE(ShowMavlinWindow(bridge_.ChatEndpoint(), bridge_.Token()));
  auto last = bridge_.Requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.target, "/v1/ui/show");
  EXPECT_EQ(last.body, "");

  bridge_.SetShowStatus(500);
  EXPECT_EQ(ShowMavlinWindow(bridge_.Base(), bridge_.Token()).Message(),
            "Mavlin bridge 显示工作台失败: status=500");
  // The token is sent unchanged, so a padded one is refused.
  bridge_.SetShowStatus(200);
  EXPECT_EQ(ShowMavlinWindow(bridge_.Base(), " " + bridge_.Token()).Message(),
            "Mavlin bridge 显示工作台失败: status=401");
}

TEST_F(BridgeTest, RealtimeCredentialsAreCheckedBeforeUse) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  // Only status 200 is accepted: 201 fails although its body is complete, and 401 has a message of
  // its own although its body is complete too. A tenantId of the wrong type makes the whole answer
  // unparsable, while a blank tenantId or a missing streamUrl makes it incomplete.
  const Case cases[] = {
      {"without access token", 200, R"({"tenantId":"t1","streamUrl":"wss://s/x"})", ""},
      {"not signed in", 401, R"({"tenantId":"t1","streamUrl":"wss://s/x"})", "Mavlin 未登录会员"},
      {"other status", 503, "", "Mavlin bridge 实时凭据请求失败: status=503"},
      {"created is not ok", 201, R"({"tenantId":"t1","streamUrl":"s"})",
       "Mavlin bridge 实时凭据请求失败: status=201"},
      {"not JSON", 200, "<html>", "Mavlin bridge 实时凭据响应无法解析"},
      {"wrong type", 200, R"({"tenantId":1,"streamUrl":"s"})",
       "Mavlin bridge 实时凭据响应无法解析"},
      {"blank tenant", 200, R"({"tenantId":" ","streamUrl":"s"})", "Mavlin bridge 实时凭据不完整"},
      {"missing stream", 200, R"({"tenantId":"t"})", "Mavlin bridge 实时凭据不完整"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_.SetCredentialsReply(c.status, c.body);
    auto creds = FetchMavlinRealtimeCredentials(base::Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(creds) << creds.error().Message();
      // The access token is optional, and its absence gives an empty string and no error.
      EXPECT_EQ(creds->access_token, "");
      EXPECT_EQ(creds->tenant_id, "t1");
      EXPECT_EQ(creds->stream_url, "wss://s/x");
    } else {
      ASSERT_FALSE(creds);
      EXPECT_EQ(creds.error().Message(), c.error);
    }
  }
  // The check for blanks does not change the values: a tenantId of " " was refused above, while "
  // t " passes and keeps its spaces.
  bridge_.SetCredentialsReply(200, R"({"accessToken":" a ","tenantId":" t ","streamUrl":"u"})");
  auto creds = FetchMavlinRealtimeCredentials(base::Context::Background());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_token, " a ");  // as received
  EXPECT_EQ(creds->tenant_id, " t ");
  const auto last = bridge_.Requests().back();
  EXPECT_EQ(last.target, "/v1/voice/realtime-credentials");
  EXPECT_EQ(last.headers.at("authorization"), "Bearer " + bridge_.Token());

  // The caller's deadline ends a fetch from a bridge that is gone.
  std::string dead;
  {
    // The fake is destroyed at the closing brace and only its address outlives it, so the fetch
    // below goes to an address this fake no longer serves.
    FakeBridge gone;
    dead = gone.Base();
  }
  WriteBridgeFile(dead, "t");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  creds = FetchMavlinRealtimeCredentials(ctx);
  ASSERT_FALSE(creds);
  EXPECT_THAT(creds.error().Message(), StartsWith("Mavlin bridge 不可达: "));
}

}  // namespace
}  // namespace korvalune::agent
