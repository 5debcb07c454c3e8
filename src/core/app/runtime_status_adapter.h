// The App's side of the runtime status: the current mouse and its readiness word from the
// device session, the configured distribution and locale (read under the configuration lock),
// the agents, the permission registry, the device issues, the dictation target's status and
// the process-wide masking of ids.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/runtime_status.h"

namespace korvalune::core {

class App;

class RuntimeStatusAdapter final : public RuntimeStatusSource {
 public:
  // app outlives the adapter; its components are in place before the first snapshot.
  explicit RuntimeStatusAdapter(App& app) : app_(app) {}
  RuntimeStatusAdapter(const RuntimeStatusAdapter&) = delete;
  RuntimeStatusAdapter& operator=(const RuntimeStatusAdapter&) = delete;

  std::shared_ptr<device::MouseDevice> CurrentDevice() const override;
  std::string NoDeviceReadiness() const override;
  std::optional<ConfigFacts> Config() const override;
  std::optional<AgentFacts> Agents() const override;
  PermissionRegistry* Permissions() const override;
  base::Json DeviceIssues() const override;
  std::optional<base::Json> VoiceTarget() const override;
  std::string RedactId(std::string_view id) const override;

 private:
  App& app_;
};

}  // namespace korvalune::core
