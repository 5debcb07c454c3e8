/*
 * Builds application options for tests that keep to a temporary home and a given configuration.
 * Speech recognition and mouse devices are null, agent discovery finds nothing, and the companion
 * is never started, while the clock is the real one.
 */
#include "core/testing/hermetic_app.h"

#include <memory>
#include <utility>
#include <vector>

#include "agent/bridge.h"
#include "agent/session_store.h"
#include "notification/feedback_export.h"

namespace korvalune::test {

bool IsLoopbackEndpoint(std::string_view endpoint) {
  constexpr std::string_view kPrefix = "http://127.0.0.1";
  if (!endpoint.starts_with(kPrefix)) return false;
  const std::string_view rest = endpoint.substr(kPrefix.size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

core::AppOptions HermeticAppOptions(const HermeticHome& home, config::Config cfg) {
  core::AppOptions o;
  o.embedded = false;
  o.configure = nullptr;
  o.remove_pid_file = [] {};
  o.clock = &base::RealClock();
  // Every load returns a copy of the captured configuration, so a save does not change what later
  // loads see.
  o.load_config = [cfg = std::move(cfg)] { return cfg; };
  o.save_config = [](const config::Config& c) { return c.Save(); };
  o.open_sessions = [path = home.ConfigHome() / "sessions.json"] {
    return std::make_shared<agent::SessionStore>(path);
  };
  o.build_stt = [](const config::STTConfig&, stt::DeviceIDResolver) {
    return std::shared_ptr<stt::STT>();
  };
  o.agents.discover = [] { return std::vector<core::AgentInfo>{}; };
  o.agents.should_ensure_companion = [](const config::Config&) { return false; };
  o.agents.ensure_companion = [](const config::Config&) {};
  o.bridge_reachable = [](std::string_view endpoint) {
    // The loopback test comes first, so an endpoint it refuses is never probed.
    return IsLoopbackEndpoint(endpoint) && agent::MavlinEndpointReachable(endpoint);
  };
  o.export_recent_log = [] { return notification::ExportRecentLog(); };
  o.devices.has_command_ble = [](const base::Context&) { return false; };
  o.devices.new_command_ble = [] { return std::shared_ptr<device::MouseDevice>(); };
  o.devices.has_dongle_24g = [] { return false; };
  o.devices.new_dongle_24g = [] { return std::shared_ptr<device::MouseDevice>(); };
  return o;
}

}  // namespace korvalune::test
