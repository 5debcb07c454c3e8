/*
 * Turns desktop events into delegate calls on the loop thread and passes changes of the model on
 * to the desktop's item when there is one. The Inject functions post to the loop, and
 * InjectMenuSelection alone waits for its answer. The button, the menu and the current event have
 * no lock and rely on being used on the loop thread. The about-to-show hook has one because it
 * runs on another thread.
 */
#include "platform/service/status_menu.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvalune::platform {

namespace {

void DumpInto(const NativeMenu& menu, int depth, std::string& out) {
  for (const auto& item : menu.items) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    if (item->separator) {
      out += "---\n";
      continue;
    }
    if (item->checked) out += "✓ ";
    out += item->title;
    if (!item->enabled) out += " [disabled]";
    if (!item->tooltip.empty()) out += " (" + item->tooltip + ")";
    out += "\n";
    if (item->submenu) DumpInto(*item->submenu, depth + 1, out);
  }
}

// The caller must have checked that four bytes exist from at. The cast to uint8_t keeps a char
// above 0x7F from sign-extending into the higher bytes; 00 00 01 00 gives 256.
uint32_t BigEndian32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

}  // namespace

std::string DumpMenu(const NativeMenu& menu) {
  std::string out;
  DumpInto(menu, 0, out);
  return out;
}

std::optional<std::pair<int, int>> PngSize(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // The 24 bytes are the signature (8), the chunk length (4), the type at 12, the width at 16 and
  // the height at 20, so both reads below stay in range.
  if (bytes.size() < 24 || !bytes.starts_with(kSignature) || bytes.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  return std::pair<int, int>(static_cast<int>(BigEndian32(bytes, 16)),
                             static_cast<int>(BigEndian32(bytes, 20)));
}

std::shared_ptr<NativeMenuItem> FindMenuItem(const NativeMenu& menu, int64_t tag) {
  for (const auto& item : menu.items) {
    if (!item->separator && item->tag == tag) return item;
  }
  for (const auto& item : menu.items) {
    if (item->submenu) {
      if (auto found = FindMenuItem(*item->submenu, tag)) return found;
    }
  }
  return nullptr;
}

Application::Application(MainLoop& loop, DesktopStatusItemFactory desktop_item)
    : loop_(loop),
      exit_hook_([] {
        // _Exit runs no destructors or atexit handlers and need not flush stdio, so the streams
        // are flushed first.
        std::fflush(nullptr);
        std::_Exit(0);
      }),
      new_desktop_item_(std::move(desktop_item)) {}

void Application::Run() {
  // Queued before the loop starts, so it runs after tasks that were posted earlier.
  loop_.Post([this] {
    if (delegate_) delegate_->DidFinishLaunching();
  });
  loop_.Run();
}

void Application::Terminate() {
  if (terminating_) return;  // a request that arrives while the process is ending
  if (delegate_ && !delegate_->ShouldTerminate()) return;
  // Set before WillTerminate, so a request made from there or from the exit hook returns at once.
  // A refusal above leaves it clear, and a later request asks again.
  terminating_ = true;
  if (delegate_) delegate_->WillTerminate();
  if (desktop_item_) desktop_item_->RemoveFiles();  // the process ends without destroying it
  exit_hook_();
}

Application::~Application() = default;

StatusButton& Application::CreateStatusItem() {
  status_ = std::make_unique<StatusButton>();
  // A second call replaces the button, which ends references to the old one, but keeps the desktop
  // item. A factory that returned null is asked again.
  if (!desktop_item_ && new_desktop_item_) {
    desktop_item_ = new_desktop_item_(*this);
    if (desktop_item_) desktop_item_->SetItemIsMenu(opens_menu_);
  }
  return *status_;
}

void Application::MenuChanged() {
  if (desktop_item_) desktop_item_->MenuChanged();
}

void Application::StatusImageChanged() {
  if (desktop_item_ && status_ && !status_->image.empty()) desktop_item_->SetIcon(status_->image);
}

void Application::SetStatusItemOpensMenu(bool menu) {
  opens_menu_ = menu;
  if (desktop_item_) desktop_item_->SetItemIsMenu(menu);
}

void Application::StatusTooltipChanged() {
  if (desktop_item_ && status_) desktop_item_->SetToolTip(status_->tooltip);
}

void Application::PopUpMenu(const NativeMenu&) { ++pop_ups_; }

void Application::InjectStatusItemMouseDown(std::optional<AppEvent> event) {
  loop_.Post([this, event] {
    current_event_ = event;
    if (delegate_) delegate_->StatusItemClicked();
    current_event_.reset();
  });
}

bool Application::InjectMenuSelection(int64_t tag) {
  bool found = false;
  // The task may write to found on this stack because PostAndWait returns only once it has run or
  // when it never will.
  loop_.PostAndWait([&] { found = SelectMenuItem(tag); }, std::chrono::hours(1));
  return found;
}

bool Application::SelectMenuItem(int64_t tag) {
  std::shared_ptr<NativeMenuItem> item = menu_ ? FindMenuItem(*menu_, tag) : nullptr;
  // An item without an action answers false, like a missing tag.
  const bool found = item && item->has_action;
  if (found && delegate_) delegate_->MenuItemSelected(*item);
  return found;
}

void Application::InjectDockReopen() {
  loop_.Post([this] {
    if (delegate_) delegate_->ShouldHandleReopen();
  });
}

void Application::InjectTerminationRequest() {
  loop_.Post([this] { Terminate(); });
}

void Application::InjectMenuOpened() {
  loop_.Post([this] {
    if (delegate_) delegate_->MenuWillOpen();
  });
}

void Application::SetMenuAboutToShow(std::function<void()> hook) {
  base::WriterLock lock(about_to_show_mu_);
  about_to_show_ = std::move(hook);
}

void Application::MenuAboutToShow() {
  // Held through the run: whoever replaces the hook (its owner going away) waits for it.
  base::ReaderLock lock(about_to_show_mu_);
  if (about_to_show_) about_to_show_();
}

void Application::InjectMenuClosed() {
  loop_.Post([this] {
    if (delegate_) delegate_->MenuDidClose();
  });
}

}  // namespace korvalune::platform
