// The status-bar menu as the agent runtime uses it: an interface whose default forwards to the
// status-bar menu, so the runtime's logic runs and is tested without it.
//
// Threads: any; every call returns without waiting.
#pragma once

#include <string>
#include <vector>

#include "systray/tray.h"

namespace korvalune::core {

class TrayService {
 public:
  virtual ~TrayService() = default;
  virtual void UpdateAgent(const std::string& name) = 0;
  virtual void UpdateAgentStatus(const std::string& name, bool online) = 0;
  virtual void AddAgentWithStatus(const std::string& name, bool online) = 0;
  virtual void UpdateTaskSlots(const std::vector<systray::TaskSlotState>& slots,
                               const std::string& active_id) = 0;
};

// The status-bar menu (systray/tray.h).
TrayService& DefaultTrayService();

}  // namespace korvalune::core
