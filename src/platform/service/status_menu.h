// The status item and its menu as an in-process model on the main loop, the way a menu-bar
// program sees its desktop: the application with its delegate and current event, the one
// status item and its button, the menus, and the process's termination settings. Nothing here
// talks to the desktop: the desktop's item (on Linux a StatusNotifierItem on the session bus,
// platform/dbus/status_notifier.h) is made through the factory the application is given, reads
// this model and injects the desktop's events into it. Everything is recorded so tests and
// people can look at it (DumpMenu), and the desktop's events can be injected.
//
// Threads: the objects belong to the loop thread; the Inject* calls may come from any thread
// and are posted to the loop. Run and Terminate run on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/service/main_loop.h"

namespace korvalune::platform {

struct NativeMenu;

struct NativeMenuItem {
  bool separator = false;
  std::string title;
  std::string tooltip;
  int64_t tag = 0;
  std::optional<int64_t> represented;  // the object carried to the selection action
  bool enabled = true;
  bool checked = false;
  bool checkable = false;   // a check box: drawn as one also while off
  bool has_action = false;  // the selection goes to the delegate
  std::shared_ptr<NativeMenu> submenu;
};

struct NativeMenu {
  std::vector<std::shared_ptr<NativeMenuItem>> items;
  bool autoenables_items = true;
};

// One line per item, submenus indented by two spaces: "✓ " for a checked item, "---" for a
// separator, " [disabled]" for a disabled one, " (tooltip)" when there is one.
std::string DumpMenu(const NativeMenu& menu);

enum class ImagePosition { kNoImage, kImageLeft, kImageOnly };

struct StatusButton {
  std::string image;     // PNG bytes
  int image_points = 0;  // shown width and height in points
  int image_pixel_width = 0, image_pixel_height = 0;
  bool template_image = false;
  std::string title;
  std::string tooltip;
  ImagePosition image_position = ImagePosition::kNoImage;
  int send_action_mask = 0;
};

// The width and height in a PNG's header; nothing when the bytes are no PNG.
std::optional<std::pair<int, int>> PngSize(std::string_view bytes);

// What the program asked of the process's termination settings. The resident guard repeats
// its requests every 5 s for the life of the process, so each is counted, never listed.
struct ProcessControl {
  int64_t automatic_termination_support_disabled = 0;
  int64_t sudden_termination_disabled = 0;
  // How often automatic termination was disabled, by reason.
  std::map<std::string, int64_t, std::less<>> automatic_termination_disabled_reasons;
  struct Activity {
    uint64_t options;
    std::string reason;
    bool ended = false;
  };
  std::vector<Activity> activities;  // the token is the index
};

inline constexpr int kLeftMouseDown = 1, kLeftMouseUp = 2, kRightMouseDown = 3, kRightMouseUp = 4;
inline constexpr uint64_t kControlKeyMask = 0x40000;

struct AppEvent {
  int type = kLeftMouseDown;
  uint64_t modifier_flags = 0;
};

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void DidFinishLaunching() = 0;
  virtual bool ShouldTerminate() = 0;  // true: terminate now; false: cancel
  virtual void WillTerminate() = 0;
  virtual bool ShouldHandleReopen() = 0;
  virtual void MenuWillOpen() = 0;
  virtual void MenuDidClose() = 0;
  virtual void StatusItemClicked() = 0;
  virtual void MenuItemSelected(const NativeMenuItem& item) = 0;
};

class Application;

// The status item as the desktop shows it, outside the process. The model tells it what
// changed; it reads the model on the loop thread. Each call may come from any thread.
class DesktopStatusItem {
 public:
  virtual ~DesktopStatusItem() = default;
  // The menu changed: the desktop reads it again.
  virtual void MenuChanged() = 0;
  // The item's picture, PNG bytes.
  virtual void SetIcon(std::string_view png) = 0;
  virtual void SetToolTip(std::string_view text) = 0;
  // Whether a left click on the item only opens its menu.
  virtual void SetItemIsMenu(bool menu) = 0;
  // The process is about to end without destroying the item: what it keeps on disk goes.
  virtual void RemoveFiles() = 0;
};

// Makes the desktop's item for an application when the application creates its status item;
// it may return null (no desktop to show it on).
using DesktopStatusItemFactory = std::function<std::unique_ptr<DesktopStatusItem>(Application&)>;

class Application {
 public:
  // desktop_item: what shows the status item on the desktop once it is created; without one
  // the item lives only in this model.
  explicit Application(MainLoop& loop, DesktopStatusItemFactory desktop_item = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  MainLoop& loop() { return loop_; }
  // The program's name as the desktop shows it beside its status item; set before Run.
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }
  void SetDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }

  // Runs the loop on the calling thread; the delegate hears it has launched first.
  void Run();
  // Asks the delegate; when it agrees, will-terminate runs and then the exit hook, which in
  // the program ends the process.
  void Terminate();
  // What ends the process after will-terminate (tests record and stop the loop instead).
  void SetExitHook(std::function<void()> hook) { exit_hook_ = std::move(hook); }

  const std::optional<AppEvent>& CurrentEvent() const { return current_event_; }
  StatusButton& CreateStatusItem();
  StatusButton* status_button() { return status_.get(); }
  ProcessControl& process() { return process_; }
  void PopUpMenu(const NativeMenu& menu);
  int menu_pop_ups() const { return pop_ups_; }
  // The menu the delegate registered as its own, for dumps and selection.
  void SetMenu(std::shared_ptr<NativeMenu> menu) { menu_ = std::move(menu); }
  std::shared_ptr<NativeMenu> menu() const { return menu_; }

  // The desktop's events, posted to the loop.
  void InjectStatusItemMouseDown(std::optional<AppEvent> event);
  // Selects the item with this tag, found depth-first in the menu; false when none is there.
  bool InjectMenuSelection(int64_t tag);
  // The same on the loop thread.
  bool SelectMenuItem(int64_t tag);
  // The menu or the status item's picture changed (the loop thread): the desktop's status item
  // follows.
  void MenuChanged();
  void StatusImageChanged();
  void StatusTooltipChanged();
  // Whether a click on the status item only opens its menu (no click handler takes it); by
  // default it does. The loop thread.
  void SetStatusItemOpensMenu(bool menu);
  bool status_item_opens_menu() const { return opens_menu_; }
  void InjectDockReopen();
  void InjectTerminationRequest();  // the Dock's Quit, a logout, another program
  void InjectMenuOpened();
  void InjectMenuClosed();
  // What the program does just before the desktop shows the menu: read again the states the
  // menu mirrors from outside the program, so the menu the desktop then reads is current. The
  // desktop's item runs it on its own thread (never the loop thread) before it reads the menu;
  // the hook must come back in a bounded time. Any thread; setting the hook waits for a run
  // of the old one to end, so the hook must not set it.
  void SetMenuAboutToShow(std::function<void()> hook);
  void MenuAboutToShow();

 private:
  MainLoop& loop_;
  ApplicationDelegate* delegate_ = nullptr;
  std::function<void()> exit_hook_;
  std::optional<AppEvent> current_event_;
  std::unique_ptr<StatusButton> status_;
  std::shared_ptr<NativeMenu> menu_;
  DesktopStatusItemFactory new_desktop_item_;
  std::unique_ptr<DesktopStatusItem> desktop_item_;
  ProcessControl process_;
  int pop_ups_ = 0;
  bool terminating_ = false;
  std::string name_;
  bool opens_menu_ = true;
  base::SharedMutex about_to_show_mu_;  // a leaf lock, held while the hook runs
  std::function<void()> about_to_show_ KORVALUNE_GUARDED_BY(about_to_show_mu_);
};

// Depth-first lookup by tag: the menu's own items first, then each submenu in order.
std::shared_ptr<NativeMenuItem> FindMenuItem(const NativeMenu& menu, int64_t tag);

}  // namespace korvalune::platform
