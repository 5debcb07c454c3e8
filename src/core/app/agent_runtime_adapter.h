// What the agent runtime uses of the App: the live configuration (read and changed under the
// configuration lock, saved to its file), the log redaction and the companion bridge's health
// check.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "core/tasks/agent_runtime.h"

namespace korvalune::core {

class App;

class AgentRuntimeAdapter final : public AgentSettings, public CompanionBridgeProbe {
 public:
  using SaveFunc = std::function<base::Error(const config::Config&)>;
  using ReachableFunc = std::function<bool(std::string_view endpoint)>;

  // app outlives the adapter. save and reachable are the App's options: an empty save writes
  // with Config::Save, an empty reachable asks agent::MavlinEndpointReachable.
  AgentRuntimeAdapter(App& app, SaveFunc save, ReachableFunc reachable)
      : app_(app), save_(std::move(save)), reachable_(std::move(reachable)) {}

  config::Config Current() const override;
  void Update(const std::function<void(config::Config&)>& fn) override;
  base::Error Save(const config::Config& cfg) override;
  std::string RedactForLog(std::string_view text) const override;
  bool Reachable(std::string_view endpoint) const override;

 private:
  App& app_;
  const SaveFunc save_;
  const ReachableFunc reachable_;
};

}  // namespace korvalune::core
