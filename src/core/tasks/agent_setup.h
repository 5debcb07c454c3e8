// The agents of the runtime at construction: the companion bring-up, the list of agents to
// register, their creation and binding to task slots, and the default agent. The same creation,
// binding and preference rules serve the agent runtime's discovery and health loops.
//
// Threads: construction runs on the constructing thread; CreateAgent and ConfigureTaskSlotAgent
// also run on the discovery worker and inside the manager's factories.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/manager.h"
#include "agent/session_store.h"
#include "base/error.h"
#include "base/hook.h"
#include "config/config.h"

namespace korvalune::core {

using AgentInfo = agent::AgentInfo;

// Opens (or shows) the companion's workspace for the bring-up at construction.
extern base::Hook<base::Error()> CompanionWorkspaceOpenerHook;

struct AgentSeams {
  // The installed agents; by default agent::Discover.
  std::function<std::vector<AgentInfo>()> discover;
  // An agent for one discovered entry bound to a task slot ("" for the shared instance);
  // nullptr when it cannot talk now. By default CreateAgent then ConfigureTaskSlotAgent.
  std::function<std::shared_ptr<agent::Agent>(const AgentInfo&, const std::string& slot_id)> create;
  // Whether the companion is to be brought up and registered; by default
  // ShouldEnsureMavlinCompanion.
  std::function<bool(const config::Config&)> should_ensure_companion;
  // Brings the companion up (may wait up to 20 s); by default EnsurePreferredMavlinCompanion.
  std::function<void(const config::Config&)> ensure_companion;
  // The catalog: whether a distribution offers an agent, and its menu order.
  std::function<bool(std::string_view distribution, std::string_view id)> supported;
  std::function<std::vector<std::string>(std::string_view distribution)> menu_order;
};

// The seams with every empty one set to its default; the session store is what the default
// `create` binds Codex instances to.
AgentSeams WithDefaults(AgentSeams seams, std::shared_ptr<agent::SessionStore> store);

// True for the managed edition when the catalog offers the companion in the distribution.
bool ShouldEnsureMavlinCompanion(const config::Config& cfg);
bool ShouldEnsureMavlinCompanionFor(std::string_view edition, const config::Config& cfg);
// Opens the companion's workspace and waits up to wait_limit for its bridge; only logs.
void EnsurePreferredMavlinCompanion(const config::Config& cfg,
                                    base::Duration wait_limit = std::chrono::seconds(20));

// "codex" gives the Codex agent, "mavlin" the companion's chat agent (looking the bridge up
// when the entry lacks its endpoint or token); anything else, or a companion whose bridge
// cannot be found, gives nullptr.
std::shared_ptr<agent::Agent> CreateAgent(const AgentInfo& info);
// Binds an instance to one task slot: the companion's headers, or the Codex thread stored
// under "codex" (slot "") or "codex:<slot>". Other agents are left as they are.
void ConfigureTaskSlotAgent(agent::Agent* instance, const std::string& name,
                            const std::string& slot_id,
                            const std::shared_ptr<agent::SessionStore>& store);

// The configured associated list without "selvane" (any case, any surrounding white space);
// the other entries unchanged and in order.
std::vector<std::string> RuntimeAssociatedAgents(const std::vector<std::string>& associated);
// The list with id appended when ensure holds and no entry equals it (trimmed, any case).
std::vector<std::string> EnsureRuntimeAssociatedAgent(std::vector<std::string> list,
                                                      std::string_view id, bool ensure);

// The default agent: the configured one when registered, else the first registered of the
// menu order, else the first registered discovered agent; "" when none.
std::string SelectDefaultAgent(const std::vector<std::string>& menu_order,
                               const std::string& configured,
                               const std::vector<AgentInfo>& discovered,
                               const std::function<bool(const std::string&)>& registered);
// True when target comes before current in the menu order; false when target is not in it.
bool ShouldPreferForDistribution(const std::vector<std::string>& menu_order,
                                 std::string_view target, std::string_view current);

// Construction steps 9 to 12: discovers, registers and picks the default, with their log
// lines. The seams must be complete (WithDefaults).
void RegisterAgents(const config::Config& cfg, const AgentSeams& seams, agent::Manager& manager);

// Registers one created instance under its name with a factory for per-slot instances.
void RegisterAgentWithFactory(agent::Manager& manager, const AgentSeams& seams,
                              const AgentInfo& info, std::shared_ptr<agent::Agent> instance);

}  // namespace korvalune::core
