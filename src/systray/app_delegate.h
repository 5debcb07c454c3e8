// The native side of the status-bar host: the application delegate on the main loop. It keeps
// the process resident (termination guards refreshed every 5 s), routes status-item clicks,
// Dock reopen and termination requests to the host, and applies menu changes.
//
// Threads: every method runs on the main loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/service/status_menu.h"

namespace korvalune::systray {

class Host;

struct NativeItemUpdate {
  int64_t menu_id = 0;
  int64_t parent_menu_id = 0;
  std::string title;
  std::string tooltip;
  int16_t disabled = 0;
  int16_t checked = 0;
  bool checkable = false;
};

class AppDelegate final : public platform::ApplicationDelegate {
 public:
  AppDelegate(Host& host, platform::Application& app);

  void DidFinishLaunching() override;
  bool ShouldTerminate() override;
  void WillTerminate() override;
  bool ShouldHandleReopen() override;
  void MenuWillOpen() override;
  void MenuDidClose() override;
  void StatusItemClicked() override;
  void MenuItemSelected(const platform::NativeMenuItem& item) override;

  void AddOrUpdateMenuItem(const NativeItemUpdate& update);
  void AddSeparator(int64_t id, int64_t parent_id);
  void SetIcon(std::string_view bytes, bool template_image);
  void SetTooltip(const std::string& text);
  void Quit();
  void DisableAutoTermination();

  // The menu the status item pops up; a parent that is never found keeps its items in
  // hidden_, a menu that is never shown.
  const platform::NativeMenu& menu() const { return *menu_; }

 private:
  void InstallResidentGuard();
  void ReleaseResidentGuardForQuit();
  bool ShouldRouteClick() const;

  Host& host_;
  platform::Application& app_;
  platform::StatusButton* status_ = nullptr;
  std::shared_ptr<platform::NativeMenu> menu_ = std::make_shared<platform::NativeMenu>();
  std::shared_ptr<platform::NativeMenu> hidden_ = std::make_shared<platform::NativeMenu>();
  bool allow_terminate_ = false;
  bool resident_guard_logged_ = false;
  std::optional<size_t> activity_;
  std::shared_ptr<platform::LoopTimer> lifecycle_timer_;
  std::optional<size_t> auto_termination_activity_;
};

}  // namespace korvalune::systray
