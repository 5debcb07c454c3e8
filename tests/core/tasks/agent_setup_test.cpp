/*
 * Checks how the list of agents is put together, which agent becomes the default, and how one
 * agent is made and bound to a task slot. The list and preference tests are plain calls that
 * compare returned values. The companion tests run the bring-up and creation code against a fake
 * bridge, found through a replaced environment lookup, and read the outcome from captured log
 * lines or from the agent returned. The last test stores Codex threads in a session file and shows
 * that the slot id alone picks which of them an agent gets.
 */
#include "core/tasks/agent_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "agent/bridge.h"
#include "agent/codex_agent.h"
#include "agent/http_agent.h"
#include "product/identity.h"
#include "support/fake_bridge.h"
#include "support/log_capture.h"

namespace korvalune::core {
namespace {

using Strings = std::vector<std::string>;

// The bridge's environment pointing at a fake bridge (or at nothing).
class BridgeEnv {
 public:
  // A name missing from the map reads as unset, so a variable set on the machine running the tests
  // does not come through this hook. The lookup holds a pointer to this object, which therefore
  // has to stay where it was built while the hook is replaced.
  explicit BridgeEnv(std::map<std::string, std::string> vars)
      : vars_(std::move(vars)), hook_(agent::BridgeEnvHook.Replace([this](std::string_view name) {
          auto it = vars_.find(std::string(name));
          return it == vars_.end() ? std::nullopt : std::optional(it->second);
        })) {}

 private:
  // Declared before the hook so that it is built first and destroyed last; the lookup never reads
  // a dead map.
  std::map<std::string, std::string> vars_;
  base::Hook<std::optional<std::string>(std::string_view)>::Override hook_;
};

// Names are compared without case or surrounding blanks, and each match goes, not just the first.
// The entries that stay keep their order and exact spelling, as the leading blank of " Mavlin"
// shows.
TEST(AgentSetupTest, AssociatedListDropsOnlyTheRetiredAgent) {
  EXPECT_EQ(RuntimeAssociatedAgents({" Selvane ", "codex", "SELVANE", " Mavlin", "x"}),
            (Strings{"codex", " Mavlin", "x"}));
  EXPECT_EQ(RuntimeAssociatedAgents({}), Strings{});
}

// The companion is appended at the end, and only when asked for. " MAVLIN " already counts as
// naming it, so that list comes back untouched, blanks and capitals included.
TEST(AgentSetupTest, EnsuredCompanionIsAddedOnlyWhenNoEntryNamesIt) {
  struct Case {
    Strings list;
    bool ensure;
    Strings want;
  };
  const std::vector<Case> cases = {
      {{"codex"}, true, {"codex", "mavlin"}},
      {{"codex"}, false, {"codex"}},
      {{" MAVLIN "}, true, {" MAVLIN "}},
      {{}, true, {"mavlin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list));
    EXPECT_EQ(EnsureRuntimeAssociatedAgent(c.list, "mavlin", c.ensure), c.want);
  }
}

// A configured name counts only if it is registered. With "gone" configured the choice moves on to
// the menu, where "mavlin" is not registered and "codex" is. In the third row discovery lists
// "zed" first, yet "codex" wins because the menu is tried before discovery. With nothing
// registered the answer is an empty string, even for a configured name.
TEST(AgentSetupTest, DefaultAgentPrefersConfiguredThenMenuOrderThenDiscovery) {
  const Strings menu = {"mavlin", "codex"};
  const std::vector<AgentInfo> discovered = {{"zed", "cli", "", "", ""},
                                             {"codex", "cli", "", "", ""}};
  struct Case {
    std::string name;
    std::string configured;
    Strings registered;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"configured and registered wins late in the menu", "codex", {"mavlin", "codex"}, "codex"},
      {"configured but not registered", "gone", {"codex"}, "codex"},
      {"menu order before discovery order", "", {"zed", "codex"}, "codex"},
      {"only discovery knows it", "", {"zed"}, "zed"},
      {"nothing registered", "codex", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registered = [&](const std::string& n) {
      return std::find(c.registered.begin(), c.registered.end(), n) != c.registered.end();
    };
    EXPECT_EQ(SelectDefaultAgent(menu, c.configured, discovered, registered), c.want);
  }
}

TEST(AgentSetupTest, PreferenceFollowsTheMenuOrder) {
  const Strings menu = {"mavlin", "codex"};
  // The second argument is the challenger and the third the agent it is measured against. "mavlin"
  // stands at index 0 and "codex" at 1, so the first call holds and the swapped one does not.
  EXPECT_TRUE(ShouldPreferForDistribution(menu, "mavlin", "codex"));
  EXPECT_FALSE(ShouldPreferForDistribution(menu, "codex", "mavlin"));
  // An agent in the menu beats one outside it, whatever its own position.
  EXPECT_TRUE(ShouldPreferForDistribution(menu, "codex", "other"));
  // A target outside the menu never wins, not even over another outsider.
  EXPECT_FALSE(ShouldPreferForDistribution(menu, "other", "stranger"));
}

TEST(AgentSetupTest, CompanionIsEnsuredOnlyInTheManagedEditionWhereOffered) {
  const config::Config global = config::DefaultConfigFor("global");
  // Both calls get the same configuration, so the edition alone makes the difference here.
  EXPECT_TRUE(ShouldEnsureMavlinCompanionFor(product::kEditionManaged, global));
  EXPECT_FALSE(ShouldEnsureMavlinCompanionFor(product::kEditionStandalone, global));
}

TEST(AgentSetupTest, CompanionBringUpOnlyLogs) {
  if (!ShouldEnsureMavlinCompanion(config::DefaultConfigFor("global"))) {
    GTEST_SKIP() << "this build's edition does not bring the companion up";
  }
  test::FakeBridge bridge;
  BridgeEnv env({{"MAVLIN_BRIDGE_ADDR", bridge.Base()}, {"MAVLIN_BRIDGE_TOKEN", bridge.Token()}});
  struct Case {
    std::string name;
    // A default-constructed error stands for a workspace that opened.
    base::Error open_error;
    int health;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"workspace cannot open",
       base::Error("no bundle"),
       200,
       {"Mavlin workspace 自恢复未完成: no bundle"}},
      {"bridge answers",
       {},
       200,
       {"Mavlin workspace 已拉起", "Mavlin bridge 已可用: " + bridge.ChatEndpoint()}},
      {"bridge stays down", {}, 503, {"Mavlin workspace 已拉起", "Mavlin companion 自恢复未完成"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced anew for each row because the opener refers to that row's error; the override ends
    // with the iteration.
    auto opener = CompanionWorkspaceOpenerHook.Replace([&] { return c.open_error; });
    bridge.SetHealthStatus(c.health);
    // A fresh capture for each row, so a line logged by an earlier row cannot satisfy a later one.
    test::LogCapture logs;
    EnsurePreferredMavlinCompanion(config::DefaultConfigFor("global"),
                                   std::chrono::milliseconds(1));
    for (const std::string& line : c.logs) EXPECT_TRUE(logs.Contains(line)) << logs.Text();
  }
}

TEST(AgentSetupTest, CompanionAgentTakesAMissingEndpointFromTheBridge) {
  test::FakeBridge bridge;
  struct Case {
    std::string name;
    AgentInfo info;
    int health;
    std::string want_endpoint;  // "" for no agent
  };
  const std::vector<Case> cases = {
      {"given endpoint and token",
       {"mavlin", "http", "", "http://given/v1/chat/completions", "k"},
       503,
       "http://given/v1/chat/completions"},
      {"missing token, bridge up",
       {"mavlin", "http", "", "http://given/v1", ""},
       200,
       bridge.ChatEndpoint()},
      {"missing both, bridge up", {"mavlin", "http", "", "", ""}, 200, bridge.ChatEndpoint()},
      {"missing both, bridge down", {"mavlin", "http", "", "", ""}, 503, ""},
      {"unsupported id", {"zed", "cli", "/bin/zed", "", ""}, 200, ""},
  };
  BridgeEnv env({{"MAVLIN_BRIDGE_ADDR", bridge.Base()}, {"MAVLIN_BRIDGE_TOKEN", bridge.Token()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    bridge.SetHealthStatus(c.health);
    std::shared_ptr<agent::Agent> made = CreateAgent(c.info);
    // Two different causes end in a null agent, a bridge that is down and an id that is not
    // supported, so the log line is what tells them apart.
    if (c.want_endpoint.empty()) {
      EXPECT_EQ(made, nullptr);
      EXPECT_TRUE(logs.Contains(c.info.name == "mavlin"
                                    ? "Mavlin 本地 bridge 不可用，请先启动 Mavlin"
                                    : "不支持的智能体: zed"))
          << logs.Text();
      continue;
    }
    auto* http = dynamic_cast<agent::HTTPAgent*>(made.get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->Name(), "mavlin");
    EXPECT_EQ(http->Endpoint(), c.want_endpoint);
    // Creation alone sets no session header; it comes with the binding to a slot.
    EXPECT_EQ(http->ExtraHeader("x-mavlin-session"), std::nullopt);
  }
}

TEST(AgentSetupTest, SlotBindingPicksTheStoredCodexThreadAndTheCompanionSessionHeader) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("korvalune-setup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = std::make_shared<agent::SessionStore>(dir / "sessions.json");
  // The empty slot reads the plain "codex" key and slot "s1" reads "codex:s1". Slot "s2" has no
  // entry and must start with no thread, not borrow the shared one, or two tasks would write into
  // the same thread.
  store->Save("codex", {"thread-shared", 2});
  store->Save("codex:s1", {"thread-s1", 5});

  struct Case {
    std::string slot;
    std::pair<std::string, std::int64_t> want;
  };
  for (const Case& c :
       std::vector<Case>{{"", {"thread-shared", 2}}, {"s1", {"thread-s1", 5}}, {"s2", {"", 0}}}) {
    SCOPED_TRACE(c.slot);
    // A new agent for each row, so no session is carried over from the slot before.
    auto codex = CreateAgent({"codex", "cli", "/bin/false", "", ""});
    ASSERT_NE(dynamic_cast<agent::CodexAgent*>(codex.get()), nullptr);
    ConfigureTaskSlotAgent(codex.get(), "codex", c.slot, store);
    EXPECT_EQ(static_cast<agent::CodexAgent*>(codex.get())->GetSession(), c.want);
  }

  auto companion = agent::NewMavlinKorvaluneAgent("http://b/v1/chat/completions", "k", "");
  ConfigureTaskSlotAgent(companion.get(), "mavlin", "s1", store);
  EXPECT_EQ(companion->ExtraHeader("x-mavlin-session"), "korvalune:s1");
  // Binding the same agent to the empty slot has to remove the header set just above, or later
  // requests would still go out under "korvalune:s1".
  ConfigureTaskSlotAgent(companion.get(), "mavlin", "", store);
  EXPECT_EQ(companion->ExtraHeader("x-mavlin-session"), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalune::core
