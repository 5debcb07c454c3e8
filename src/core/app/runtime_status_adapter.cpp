/*
 * Each query goes to the App when it is made and nothing is kept here. A snapshot built from
 * several calls can therefore mix moments if the App changes in between. Of the three optional
 * answers, Config and Agents are always filled; VoiceTarget alone can be empty.
 */
#include "core/app/runtime_status_adapter.h"

#include <map>

#include "core/app/app.h"
#include "core/text/owned_range.h"
#include "stt/cloud_device_id.h"

namespace korvalune::core {

std::shared_ptr<device::MouseDevice> RuntimeStatusAdapter::CurrentDevice() const {
  return app_.Devices().Current();
}

std::string RuntimeStatusAdapter::NoDeviceReadiness() const {
  return app_.Devices().TrayReadinessForDevice(nullptr);
}

std::optional<RuntimeStatusSource::ConfigFacts> RuntimeStatusAdapter::Config() const {
  ConfigFacts facts;
  app_.ReadConfig([&](const config::Config& cfg) {
    facts = ConfigFacts{cfg.distribution, cfg.ui.locale};
  });
  return facts;
}

std::optional<RuntimeStatusSource::AgentFacts> RuntimeStatusAdapter::Agents() const {
  return AgentFacts{app_.GetDefaultAgent(), app_.GetRegisteredAgents(), app_.GetActiveTaskSlotID()};
}

PermissionRegistry* RuntimeStatusAdapter::Permissions() const { return &app_.Permissions(); }

base::Json RuntimeStatusAdapter::DeviceIssues() const { return app_.DeviceIssues().IssuesJson(); }

std::optional<base::Json> RuntimeStatusAdapter::VoiceTarget() const {
  std::optional<std::map<std::string, std::string>> status = text::SnapshotDictationTargetStatus();
  // No status gives nullopt, while a status without entries gives an empty object, since j starts
  // as an object rather than null.
  if (!status) return std::nullopt;
  base::Json j = base::Json::object();
  for (const auto& [key, value] : *status) j[key] = value;
  return j;
}

std::string RuntimeStatusAdapter::RedactId(std::string_view id) const {
  return stt::RedactCloudDeviceID(id);
}

}  // namespace korvalune::core
