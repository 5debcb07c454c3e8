// The agents of the runtime at construction: discovery, the list of agents to register, their
// creation and the default agent. The companion start, the discovery and health loops and the
// slot binding are added to this component; its seams let tests and later parts supply them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/manager.h"
#include "config/config.h"

namespace korvalune::core {

struct AgentInfo {
  std::string Name;
  std::string Type;  // "cli" or "http"
  std::string Command;
  std::string Endpoint;
  std::string APIKey;
};

struct AgentSeams {
  // The installed agents; by default none.
  std::function<std::vector<AgentInfo>()> discover;
  // An agent for one discovered entry bound to a task slot ("" for the runtime's own); nullptr
  // when it cannot talk now. By default none can.
  std::function<std::shared_ptr<agent::Agent>(const AgentInfo&, const std::string& slot_id)> create;
  // Whether the companion is to be brought up and registered; by default not.
  std::function<bool(const config::Config&)> should_ensure_companion;
  // Brings the companion up (may wait up to 20 s); by default nothing.
  std::function<void(const config::Config&)> ensure_companion;
};

// The agent ids to register: the associated list (trimmed, lower-cased, without repeats); when
// that is empty, the discovered agents the distribution supports, in discovery order; then the
// companion "mavlin" added when `ensure_companion` holds and it is missing.
std::vector<std::string> AgentIdsToRegister(const config::Config& cfg,
                                            const std::vector<AgentInfo>& discovered,
                                            bool ensure_companion);

// The default agent: the configured one when registered, else the first registered of the
// distribution's menu order, else the first registered discovered agent; "" when none.
std::string SelectDefaultAgent(const std::string& distribution, const std::string& configured,
                               const std::vector<AgentInfo>& discovered,
                               const std::function<bool(const std::string&)>& registered);

// Construction steps 9 to 12: discovers, registers and picks the default, with their log lines.
void RegisterAgents(const config::Config& cfg, const AgentSeams& seams, agent::Manager& manager);

}  // namespace korvalune::core
