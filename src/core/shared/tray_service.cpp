/*
 * Forwards each TrayService call straight to the matching systray function, keeping no state of
 * its own.
 */
#include "core/shared/tray_service.h"

namespace korvalune::core {

namespace {

class StatusBarMenu final : public TrayService {
 public:
  void UpdateAgent(const std::string& name) override { systray::UpdateTrayAgent(name); }
  void UpdateAgentStatus(const std::string& name, bool online) override {
    systray::UpdateTrayAgentStatus(name, online);
  }
  void AddAgentWithStatus(const std::string& name, bool online) override {
    systray::AddTrayAgentWithStatus(name, online);
  }
  void UpdateTaskSlots(const std::vector<systray::TaskSlotState>& slots,
                       const std::string& active_id) override {
    systray::UpdateTrayTaskSlots(slots, active_id);
  }
};

}  // namespace

TrayService& DefaultTrayService() {
  // Built on first use, with initialisation that is thread-safe by the language; callers share
  // this one object and must not delete it.
  static StatusBarMenu menu;
  return menu;
}

}  // namespace korvalune::core
