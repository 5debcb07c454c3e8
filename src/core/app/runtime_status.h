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

// What the runtime offers the status record. BuildRuntimeStatus calls these on control API
// workers without any lock of this module; an implementation takes its own locks (device,
// configuration, agent manager, permission registry) and none may block on device work. A
// part the runtime lacks answers nothing (or nullptr), and its keys are left out.
class RuntimeStatusSource {
 public:
  struct ConfigFacts {
    std::string distribution;
    std::string locale;
  };
  struct AgentFacts {
    std::string default_agent;
    std::vector<std::string> registered;
    std::string active_task_slot_id;
  };

  // The current mouse; nullptr when there is none.
  virtual std::shared_ptr<device::MouseDevice> CurrentDevice() const = 0;
  // The readiness word when there is no device ("permission_blocked" or "disconnected").
  virtual std::string NoDeviceReadiness() const = 0;
  // Nothing for a runtime without a configuration.
  virtual std::optional<ConfigFacts> Config() const = 0;
  // Nothing for a runtime without an agent manager.
  virtual std::optional<AgentFacts> Agents() const = 0;
  // Reconciled first, then its states and issues are served; nullptr for a runtime without one.
  virtual PermissionRegistry* Permissions() const = 0;
  // The device issues, a list; an empty one leaves the key out.
  virtual base::Json DeviceIssues() const = 0;
  // The dictation target's status; nothing before the first one.
  virtual std::optional<base::Json> VoiceTarget() const = 0;
  // The masking of the ids in the readiness record.
  virtual std::string RedactId(std::string_view id) const = 0;

 protected:
  ~RuntimeStatusSource() = default;
};

// The snapshot; source == nullptr stands for "no runtime". A zero last_seen_at means now.
RuntimeStatus BuildRuntimeStatus(const RuntimeStatusSource* source, std::string_view version,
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
