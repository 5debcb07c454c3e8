// The runtime status record served on GET /status: whether a mouse is connected and usable,
// how, its readiness record, the fixed input pipeline and the details (build state,
// distribution, agents, permissions, device issues, dictation target).
//
// BuildRuntimeStatus runs on control API workers. Each source is called without any lock of
// this module; the sources take their own locks (device, configuration, agent manager,
// permission registry) and none may block on device work.
#pragma once

#include "core/link/device_health.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/shared/permission_registry.h"
#include "device/mouse_device.h"

namespace korvalune::core {

struct RuntimeStatus {
  bool running = false;
  bool connected = false;
  bool receiver_ready = false;
  std::string physical_link = "offline";
  std::string readiness = "disconnected";
  std::string connection_type = "none";
  bool supports_voice = false;
  std::string version;
  std::string last_seen_at;
  std::optional<base::Json> device_health;    // absent without a current device
  std::map<std::string, base::Json> details;  // written in key order; omitted when empty
};
// The compact JSON form (keys in the declared order).
base::Json ToJson(const RuntimeStatus& status);

// What the runtime offers the status record; an absent function is a part the runtime lacks.
struct RuntimeStatusSources {
  std::function<std::shared_ptr<device::MouseDevice>()> current_device;
  // The readiness word when there is no device ("permission_blocked" or "disconnected").
  std::function<std::string()> no_device_readiness;
  struct ConfigFacts {
    std::string distribution;
    std::string locale;
  };
  std::function<ConfigFacts()> config;
  struct AgentFacts {
    std::string default_agent;
    std::vector<std::string> registered;
    std::string active_task_slot_id;
  };
  std::function<AgentFacts()> agents;
  PermissionRegistry* permissions = nullptr;
  std::function<base::Json()> device_issues;  // a list; empty leaves the key out
  std::function<std::optional<base::Json>()> voice_target;
  // The masking of ids (the process-wide masking unless replaced).
  std::function<std::string(std::string_view)> redact_id;
};

// The snapshot; sources == nullptr stands for "no runtime". A zero last_seen_at means now.
RuntimeStatus BuildRuntimeStatus(const RuntimeStatusSources* sources, std::string_view version,
                                 base::WallTime last_seen_at,
                                 const base::Clock& clock = base::RealClock());

// The served form of a readiness record.
base::Json FormatRuntimeDeviceHealth(const device::DeviceHealth& health,
                                     const std::function<std::string(std::string_view)>& redact);
// UTC RFC 3339 with up to nine fraction digits; "" for the zero time.
std::string FormatRuntimeTime(base::WallTime t);
// "unidentified" (blank or "dev"), "dirty" (contains "dirty") or "identified".
std::string RuntimeBuildVersionState(std::string_view version);

}  // namespace korvalune::core
