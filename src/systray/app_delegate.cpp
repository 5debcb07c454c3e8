/*
 * Answers the platform's application callbacks for the tray and carries out the host's requests on
 * the native menu and status item. DidFinishLaunching creates the status item that the icon and
 * tooltip setters need, and ends by letting the host's ready action go. allow_terminate_ links the
 * rest: while it is false, termination requests are refused and a timer renews the resident guard;
 * Quit sets it, so that the termination it then asks for is accepted.
 */
#include "systray/app_delegate.h"

#include <algorithm>

#include "systray/host.h"

namespace korvalune::systray {

namespace {

constexpr uint64_t kActivityOptions = 0xC000;  // sudden and automatic termination disabled
constexpr const char* kResidentReason = "Mavlin tray host is resident";
constexpr const char* kBackgroundReason = "Mavlin tray host is a background service";
constexpr int kLeftAndRightMouseDown = 10;

// The reason is counted in place: the guard repeats this every 5 s for the life of the process.
void DisableAutomaticTermination(platform::ProcessControl& pc, std::string_view reason) {
  auto it = pc.automatic_termination_disabled_reasons.find(reason);
  if (it == pc.automatic_termination_disabled_reasons.end()) {
    // Starts at 0 because the increment below also counts this first call.
    it = pc.automatic_termination_disabled_reasons.emplace(std::string(reason), 0).first;
  }
  ++it->second;
}

}  // namespace

AppDelegate::AppDelegate(Host& host, platform::Application& app) : host_(host), app_(app) {}

void AppDelegate::DidFinishLaunching() {
  allow_terminate_ = false;
  resident_guard_logged_ = false;
  activity_.reset();
  lifecycle_timer_.reset();
  InstallResidentGuard();
  // Runs until Quit or WillTerminate invalidates it; the flag check keeps a tick from renewing the
  // guard once a quit is allowed.
  lifecycle_timer_ = app_.loop().AddTimer(std::chrono::seconds(5), true, [this] {
    if (!allow_terminate_) InstallResidentGuard();
  });
  status_ = &app_.CreateStatusItem();
  menu_->autoenables_items = false;
  app_.SetMenu(menu_);
  status_->send_action_mask = kLeftAndRightMouseDown;
  // Last, because it releases the worker that runs on_ready, whose icon and tooltip calls need
  // status_ to be set.
  host_.NativeReady();
}

// Safe to repeat: each call raises the counters, but the activity is added only while activity_ is
// empty and the refresh is logged once per launch.
void AppDelegate::InstallResidentGuard() {
  platform::ProcessControl& pc = app_.process();
  ++pc.automatic_termination_support_disabled;
  ++pc.sudden_termination_disabled;
  DisableAutomaticTermination(pc, kResidentReason);
  if (!activity_) {
    pc.activities.push_back({kActivityOptions, kResidentReason});
    activity_ = pc.activities.size() - 1;
    host_.NativeLifecycleEvent("resident activity started");
  }
  if (!resident_guard_logged_) {
    host_.NativeLifecycleEvent("resident automatic termination guard refreshed");
    resident_guard_logged_ = true;
  }
}

void AppDelegate::ReleaseResidentGuardForQuit() {
  if (lifecycle_timer_) {
    lifecycle_timer_->Invalidate();
    lifecycle_timer_.reset();
  }
  if (activity_) {
    // Marked ended, not erased: activity_ and auto_termination_activity_ are indexes into this
    // list. With the resident entry at 0 and the background one at 1, erasing 0 would leave the
    // second index pointing past its entry.
    app_.process().activities[*activity_].ended = true;
    activity_.reset();
  }
}

// Three outcomes: yes after Quit; no when an external-quit handler exists, which is started on a
// worker while the process lives on; otherwise no, with the guard renewed. Only Quit turns the
// answer to yes.
bool AppDelegate::ShouldTerminate() {
  if (allow_terminate_) {
    host_.NativeLifecycleEvent("allowing explicit user quit");
    return true;
  }
  if (host_.NativeExternalQuitRequested()) {
    host_.NativeLifecycleEvent("external terminate routed to graceful quit");
    return false;
  }
  InstallResidentGuard();
  host_.NativeLifecycleEvent("cancelled non-user termination");
  return false;
}

void AppDelegate::WillTerminate() {
  // Stopped before the ending, which keeps pumping the loop and could otherwise run further ticks.
  if (lifecycle_timer_) {
    lifecycle_timer_->Invalidate();
    lifecycle_timer_.reset();
  }
  host_.NativeOnExit();
  // The start command's ending (control API, quality ledger) must run before the process
  // ends here; the loop never returns to it.
  host_.RunEndingFromMainLoop();
}

bool AppDelegate::ShouldHandleReopen() {
  InstallResidentGuard();
  // True means a handler was found and queued on a worker, not that it has finished.
  if (host_.NativeDockReopen()) {
    host_.NativeLifecycleEvent("dock reopen opened Mavlin");
  } else {
    host_.NativeLifecycleEvent("dock reopen without handler; keeping default behavior");
  }
  return false;
}

void AppDelegate::MenuWillOpen() {
  InstallResidentGuard();
  host_.NativeLifecycleEvent("native tray menu opened");
}

void AppDelegate::MenuDidClose() {
  InstallResidentGuard();
  host_.NativeLifecycleEvent("native tray menu closed; resident guard refreshed");
}

// True only for a plain left click. A right click, a Control-click or a missing current event
// gives false, and StatusItemClicked then shows the menu.
bool AppDelegate::ShouldRouteClick() const {
  const std::optional<platform::AppEvent>& event = app_.CurrentEvent();
  if (!event) return false;
  if (event->type == platform::kRightMouseDown || event->type == platform::kRightMouseUp) {
    return false;
  }
  if (event->modifier_flags & platform::kControlKeyMask) return false;
  return event->type == platform::kLeftMouseDown || event->type == platform::kLeftMouseUp;
}

void AppDelegate::StatusItemClicked() {
  InstallResidentGuard();
  // The order matters: NativeIconClicked already starts the handler, so it must not be reached for
  // a click meant for the menu. It returns false when no handler is set, and a left click then
  // opens the menu too.
  if (ShouldRouteClick() && host_.NativeIconClicked()) {
    host_.NativeLifecycleEvent("left click opened Mavlin");
    return;
  }
  host_.NativeLifecycleEvent("manual tray menu requested");
  app_.PopUpMenu(*menu_);
}

void AppDelegate::MenuItemSelected(const platform::NativeMenuItem& item) {
  // An item without an id is passed on as 0, which the host logs as unknown and ignores.
  host_.NativeMenuItemSelected(item.represented.value_or(0));
}

// Creates the item on the first call for its id and overwrites its state on later ones, so the
// host sends the full state each time. A parent id of 0 means the top level.
void AppDelegate::AddOrUpdateMenuItem(const NativeItemUpdate& u) {
  std::shared_ptr<platform::NativeMenu> target = menu_;
  if (u.parent_menu_id > 0) {
    std::shared_ptr<platform::NativeMenuItem> parent =
        platform::FindMenuItem(*menu_, u.parent_menu_id);
    if (!parent) {
      // Keeps the item out of the visible menu instead of showing it at the wrong level.
      target = hidden_;
    } else {
      // A parent becomes a submenu only when its first child arrives.
      if (!parent->submenu) {
        parent->submenu = std::make_shared<platform::NativeMenu>();
        parent->submenu->autoenables_items = false;
      }
      target = parent->submenu;
    }
  }
  std::shared_ptr<platform::NativeMenuItem> item = platform::FindMenuItem(*target, u.menu_id);
  if (!item) {
    item = std::make_shared<platform::NativeMenuItem>();
    item->title = u.title;
    item->has_action = true;
    // Set once at creation; MenuItemSelected hands this id back to the host.
    item->represented = u.menu_id;
    target->items.push_back(item);
  }
  item->title = u.title;
  item->tag = u.menu_id;
  item->tooltip = u.tooltip;
  item->enabled = u.disabled != 1;
  item->checked = u.checked == 1;
  item->checkable = u.checkable;
  app_.MenuChanged();
}

void AppDelegate::AddSeparator(int64_t id, int64_t parent_id) {
  auto sep = std::make_shared<platform::NativeMenuItem>();
  sep->separator = true;
  sep->tag = id;  // separators take ids too: the desktop's menu knows each entry by it
  std::shared_ptr<platform::NativeMenuItem> parent =
      parent_id > 0 ? platform::FindMenuItem(*menu_, parent_id) : nullptr;
  if (parent && parent->submenu) {
    parent->submenu->items.push_back(sep);
  } else {
    // Also taken when the parent is unknown or has no submenu yet, unlike items, which go to
    // hidden_ when their parent is not found.
    menu_->items.push_back(sep);
  }
  app_.MenuChanged();
}

void AppDelegate::SetIcon(std::string_view bytes, bool template_image) {
  // Before launch has finished there is no status item, so the icon is dropped, not kept for
  // later.
  if (!status_) return;
  status_->image.assign(bytes);
  status_->image_points = 16;
  if (auto size = platform::PngSize(bytes)) {
    status_->image_pixel_width = size->first;
    status_->image_pixel_height = size->second;
  }
  status_->template_image = template_image;
  if (status_->image.empty()) {
    status_->image_position = platform::ImagePosition::kNoImage;
  } else if (!status_->title.empty()) {
    status_->image_position = platform::ImagePosition::kImageLeft;
  } else {
    status_->image_position = platform::ImagePosition::kImageOnly;
  }
  app_.StatusImageChanged();
}

void AppDelegate::SetTooltip(const std::string& text) {
  if (!status_) return;
  status_->tooltip = text;
  app_.StatusTooltipChanged();
}

void AppDelegate::Quit() {
  // Must precede Terminate: ShouldTerminate would otherwise refuse and put back the guard released
  // on the next line.
  allow_terminate_ = true;
  ReleaseResidentGuardForQuit();
  host_.NativeLifecycleEvent("explicit user quit requested");
  app_.Terminate();
}

// Separate from the resident guard, with its own reason and activity index, so
// ReleaseResidentGuardForQuit leaves this activity alone. Repeated calls raise the counters but
// add one activity.
void AppDelegate::DisableAutoTermination() {
  platform::ProcessControl& pc = app_.process();
  ++pc.automatic_termination_support_disabled;
  ++pc.sudden_termination_disabled;
  DisableAutomaticTermination(pc, kBackgroundReason);
  if (!auto_termination_activity_) {
    pc.activities.push_back({kActivityOptions, kBackgroundReason});
    auto_termination_activity_ = pc.activities.size() - 1;
  }
}

}  // namespace korvalune::systray
