// The status item on a Linux desktop: a StatusNotifierItem (org.kde.StatusNotifierItem) whose
// menu is exported as com.canonical.dbusmenu, both on the session D-Bus, registered with the
// desktop's org.kde.StatusNotifierWatcher when one runs.
//
// The in-process model (platform/service/status_menu.h) stays the source of truth: the menu
// is read from it on its main loop when the desktop asks for it (GetLayout, AboutToShow), and
// the desktop's clicks go back to it as injected events (a menu item's selection, the item's
// activation, the menu opening and closing). Before a menu shows (AboutToShow,
// AboutToShowGroup, the root menu's "opened" event) the application's about-to-show hook runs
// on the bus thread, so the menu read next carries what the program read again. The bus work
// runs on the notifier's own bus thread. NewDesktopStatusItem is the factory the program's
// application model is given, so the model makes the item without knowing the bus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service/status_menu.h"

namespace korvalune::platform {

namespace dbus {
class Connection;
}

struct StatusNotifierOptions {
  std::string bus_address;  // empty: the session bus
  std::string id = "korvalune";
  std::string title = "Korvalune";
  // A folder holding `<icon_name>.png`, and the name (hosts look the icon up there).
  std::string icon_theme_path;
  std::string icon_name;
};

class StatusNotifier final : public DesktopStatusItem {
 public:
  // Exports the item and its menu and registers with the watcher. No watcher is not a failure:
  // the item waits on the bus (registered() stays false) and one line says so through log.
  static base::Result<std::unique_ptr<StatusNotifier>> Start(
      Application& app, StatusNotifierOptions options,
      std::function<void(const std::string& line)> log);
  ~StatusNotifier() override;

  // The unique bus name the item was registered under (empty when not registered).
  std::string RegisteredName() const;
  // The menu changed: the desktop hears a new layout revision. Any thread.
  void MenuChanged() override;
  // The item's picture (PNG bytes), kept in a private folder of this process for the desktop
  // to read, and given as pixels too (IconPixmap: 16, 22, 32 and 48 pixels square) for hosts
  // that read no files. Any thread.
  void SetIcon(std::string_view png) override;
  // The text shown when the pointer rests on the item (ToolTip, announced by NewToolTip). Any
  // thread.
  void SetToolTip(std::string_view text) override;
  // Whether the item only opens its menu (ItemIsMenu: hosts open the menu on a left click
  // instead of asking the program to activate). Any thread.
  void SetItemIsMenu(bool menu) override;
  // Removes the private folder of the item's pictures: the process is about to end (it ends
  // without destroying the item). Any thread.
  void RemoveFiles() override;

 private:
  struct Impl;
  explicit StatusNotifier(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The status item on this desktop, the factory an Application is given: a StatusNotifierItem on
// the session bus titled with the application's name; null, with one line on standard error,
// without a session bus.
std::unique_ptr<DesktopStatusItem> NewDesktopStatusItem(Application& app);

}  // namespace korvalune::platform
