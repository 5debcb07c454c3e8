/*
 * Passes the agent runtime's calls on to the App, except saving and the bridge check, which
 * injected functions can replace.
 */
#include "core/app/agent_runtime_adapter.h"

#include "agent/bridge.h"
#include "core/app/app.h"

namespace korvalune::core {

config::Config AgentRuntimeAdapter::Current() const { return app_.GetConfig(); }

void AgentRuntimeAdapter::Update(const std::function<void(config::Config&)>& fn) {
  // fn runs under the configuration write lock, so it must not call Current, which takes the same
  // lock.
  app_.UpdateConfig(fn);
}

base::Error AgentRuntimeAdapter::Save(const config::Config& cfg) {
  // Saves the caller's cfg, not the live configuration.
  return save_ ? save_(cfg) : cfg.Save();
}

std::string AgentRuntimeAdapter::RedactForLog(std::string_view text) const {
  return app_.RedactText(text);
}

bool AgentRuntimeAdapter::Reachable(std::string_view endpoint) const {
  return reachable_ ? reachable_(endpoint) : agent::MavlinEndpointReachable(endpoint);
}

}  // namespace korvalune::core
