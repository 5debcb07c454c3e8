#include "systray/host.h"

#include <algorithm>

#include "base/format.h"
#include "base/stacktrace.h"
#include "base/thread.h"
#include "log/crash_guard.h"
#include "log/plain.h"
#include "systray/app_delegate.h"

namespace korvalune::systray {

namespace {

// A menu change waits for the main loop as long as it takes.
constexpr auto kForever = std::chrono::hours(24 * 365);
// How long the desktop's request to show the menu waits for the menu to be brought up to date
// (as long as the desktop's item waits for the main loop to read the menu).
constexpr auto kMenuRefreshWait = std::chrono::seconds(1);

// Runs body; a throw is logged as the tray's recovered panic and gives fallback.
template <class T>
T Guarded(const char* name, T fallback, const std::function<T()>& body) {
  try {
    return body();
  } catch (...) {
    log::Print(base::Sprintf("Mavlin tray lifecycle: recovered panic in %s: %v\n%s", name,
                             log::CurrentExceptionText(), base::CurrentStack()));
    return fallback;
  }
}

}  // namespace

// ---- ClickHub ----

bool ClickHub::TrySend(uint32_t id) {
  base::MutexLock lock(mu_);
  for (Waiter* w : waiters_) {
    if (w->fired == 0 && std::find(w->ids.begin(), w->ids.end(), id) != w->ids.end()) {
      w->fired = id;
      cv_.NotifyAll();
      return true;
    }
  }
  return false;
}

uint32_t ClickHub::Wait(const std::vector<uint32_t>& ids) {
  base::MutexLock lock(mu_);
  Waiter w{ids};
  waiters_.push_back(&w);
  cv_.NotifyAll();  // a receiver is parked (WaitForReceiver)
  while (w.fired == 0 && !closed_) cv_.Wait(mu_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  return w.fired;
}

void ClickHub::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

bool ClickHub::WaitForReceiver(uint32_t id, base::Duration d) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, d, [&]() KORVALUNE_REQUIRES(mu_) {
    return std::any_of(waiters_.begin(), waiters_.end(), [&](Waiter* w) {
      return w->fired == 0 && std::find(w->ids.begin(), w->ids.end(), id) != w->ids.end();
    });
  });
}

// ---- MenuItem ----

bool MenuItem::WaitClick() { return host_->clicks_.Wait({id_}) != 0; }

void MenuItem::SetTitle(std::string title) {
  title_ = std::move(title);
  Update();
}
void MenuItem::SetTooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  Update();
}
void MenuItem::Check() {
  checked_ = true;
  Update();
}
void MenuItem::Uncheck() {
  checked_ = false;
  Update();
}
void MenuItem::Enable() {
  disabled_ = false;
  Update();
}
void MenuItem::Disable() {
  disabled_ = true;
  Update();
}

MenuItem* MenuItem::AddSubMenuItem(std::string title, std::string tooltip) {
  return host_->NewItem(this, std::move(title), std::move(tooltip), false, false);
}

void MenuItem::Update() { host_->Apply(*this); }

// ---- Host ----

Host::Host(platform::Application& app)
    : app_(app), delegate_(std::make_unique<AppDelegate>(*this, app)) {
  std::tie(closing_, close_) = base::WithCancel(base::Context::Background());
  app_.SetMenuAboutToShow([this] { NativeMenuAboutToShow(); });
}

Host::~Host() {
  app_.SetMenuAboutToShow(nullptr);  // waits for a run under way
  Shutdown();
  if (app_.delegate() == delegate_.get()) app_.SetDelegate(nullptr);
}

void Host::Shutdown() {
  close_();
  clicks_.Close();
  workers_.Join();
}

void Host::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  Register(std::move(on_ready), std::move(on_exit));
  app_.Run();
}

void Host::Register(std::function<void()> on_ready, std::function<void()> on_exit) {
  auto ready = std::make_shared<base::OneShotEvent>();
  {
    base::MutexLock lock(actions_mu_);
    ready_ = ready;
    on_exit_ = on_exit ? std::move(on_exit) : [] {};
    exit_done_ = false;
  }
  if (on_ready) {
    workers_.Post([ready, on_ready = std::move(on_ready), this] {
      // Ends without running when the host goes away before the loop started.
      if (ready->Wait(closing_)) on_ready();
    });
  }
  app_.SetDelegate(delegate_.get());
}

void Host::Quit() {
  // Without a running main loop there is no application to terminate, and waiting for one
  // would never end: the caller ends the process itself (the start command does when the loop
  // returned).
  if (!app_.loop().Running()) return;
  std::call_once(quit_once_, [this] { OnMain([this] { delegate_->Quit(); }); });
}

void Host::SetOnClick(std::function<void()> f) {
  const bool opens_menu = !f;
  {
    base::WriterLock lock(on_click_.mu);
    on_click_.fn = std::move(f);
  }
  // Without a handler a click opens the menu: the desktop's item says so.
  platform::Application* app = &app_;
  app_.loop().Post([app, opens_menu] { app->SetStatusItemOpensMenu(opens_menu); });
}
void Host::SetOnReopen(std::function<void()> f) {
  base::WriterLock lock(on_reopen_.mu);
  on_reopen_.fn = std::move(f);
}
void Host::SetOnExternalQuit(std::function<void()> f) {
  base::WriterLock lock(on_external_quit_.mu);
  on_external_quit_.fn = std::move(f);
}
void Host::SetOnMenuAboutToShow(std::function<void()> f) {
  base::WriterLock lock(on_menu_about_to_show_.mu);
  on_menu_about_to_show_.fn = std::move(f);
}

MenuItem* Host::NewItem(MenuItem* parent, std::string title, std::string tooltip, bool checkable,
                        bool checked) {
  const uint32_t id = ++next_id_;
  MenuItem* item;
  {
    base::WriterLock lock(registry_mu_);
    item = (items_[id] = std::unique_ptr<MenuItem>(new MenuItem(this, id, parent))).get();
  }
  item->title_ = std::move(title);
  item->tooltip_ = std::move(tooltip);
  item->checkable_ = checkable;
  item->checked_ = checked;
  item->Update();
  return item;
}

MenuItem* Host::AddMenuItem(std::string title, std::string tooltip) {
  return NewItem(nullptr, std::move(title), std::move(tooltip), false, false);
}

MenuItem* Host::AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked) {
  return NewItem(nullptr, std::move(title), std::move(tooltip), true, checked);
}

void Host::AddSeparator() {
  const uint32_t id = ++next_id_;
  OnMain([this, id] { delegate_->AddSeparator(id, 0); });
}

void Host::Apply(const MenuItem& item) {
  NativeItemUpdate u;
  {
    base::WriterLock lock(registry_mu_);
    u.menu_id = item.id_;
    u.parent_menu_id = item.parent_ ? item.parent_->id_ : 0;
    u.title = item.title_;
    u.tooltip = item.tooltip_;
    u.disabled = item.disabled_ ? 1 : 0;
    u.checked = item.checked_ ? 1 : 0;
    u.checkable = item.checkable_;
  }
  OnMain([this, &u] { delegate_->AddOrUpdateMenuItem(u); });
}

void Host::SetIcon(std::string_view png) {
  if (png.empty()) return;
  std::string bytes(png);
  OnMain([this, &bytes] { delegate_->SetIcon(bytes, false); });
}

void Host::SetTooltip(std::string text) {
  OnMain([this, &text] { delegate_->SetTooltip(text); });
}

void Host::DisableAutoTermination() {
  OnMain([this] { delegate_->DisableAutoTermination(); });
}

void Host::OnMain(const std::function<void()>& fn) {
  if (app_.loop().IsLoopThread()) {
    fn();
    return;
  }
  app_.loop().PostAndWait(fn, kForever);
}

MenuItem* Host::WaitAnyClick(const std::vector<MenuItem*>& items) {
  std::vector<uint32_t> ids;
  for (MenuItem* item : items) ids.push_back(item->id());
  const uint32_t id = clicks_.Wait(ids);
  for (MenuItem* item : items) {
    if (item->id() == id) return item;
  }
  return nullptr;
}

void Host::SetEnding(std::function<void()> ending) {
  base::MutexLock lock(ending_mu_);
  ending_ = std::move(ending);
}

void Host::RunEnding() {
  std::function<void()> ending;
  {
    base::MutexLock lock(ending_mu_);
    if (ending_state_ == EndingState::kRunning && ending_thread_ == std::this_thread::get_id()) {
      return;  // the ending itself asked for the ending
    }
    // A second caller returns once the ending is complete.
    while (ending_state_ == EndingState::kRunning) ending_cv_.Wait(ending_mu_);
    if (ending_state_ == EndingState::kDone) return;
    ending_state_ = EndingState::kRunning;
    ending_thread_ = std::this_thread::get_id();
    ending = std::move(ending_);
  }
  if (ending) log::RunGuarded("tray ending", ending);
  base::MutexLock lock(ending_mu_);
  ending_state_ = EndingState::kDone;
  ending_cv_.NotifyAll();
}

void Host::RunEndingFromMainLoop() {
  // The ending runs on a worker while this thread keeps serving the main loop, so an ending
  // that waits for work needing the main loop (a menu change, a card) cannot dead-lock.
  auto done = std::make_shared<base::OneShotEvent>();
  platform::MainLoop& loop = app_.loop();
  base::NamedThread worker("tray-ending", [this, done, &loop] {
    RunEnding();
    done->Set();
    loop.Post([] {});  // wakes the pump below
  });
  while (!done->IsSet()) loop.PumpOnce();
  worker.Join();
}

// ---- Native entry points ----

void Host::NativeReady() {
  Guarded<bool>("ready", false, [this] {
    std::shared_ptr<base::OneShotEvent> ready;
    {
      base::MutexLock lock(actions_mu_);
      ready = ready_;
    }
    if (ready) ready->Set();
    return true;
  });
}

void Host::NativeOnExit() {
  Guarded<bool>("on_exit", false, [this] {
    std::function<void()> action;
    {
      base::MutexLock lock(actions_mu_);
      if (exit_done_) return false;
      exit_done_ = true;
      action = on_exit_;
    }
    if (action) action();
    return true;
  });
}

void Host::NativeMenuItemSelected(int64_t id) {
  Guarded<bool>("menu_item_selected", false, [this, id] {
    bool known;
    {
      base::ReaderLock lock(registry_mu_);
      known = id > 0 && items_.count(static_cast<uint32_t>(id)) > 0;
    }
    if (!known) {
      log::Print(base::Sprintf("systray error: no menu item with ID %d\n", id));
      return false;
    }
    return clicks_.TrySend(static_cast<uint32_t>(id));
  });
}

bool Host::StartHandler(Handler& h, const char* name) {
  return Guarded<bool>(name, false, [&] {
    std::function<void()> fn;
    {
      base::ReaderLock lock(h.mu);
      fn = h.fn;
    }
    if (!fn) return false;
    // The handler's own crash ends only its worker.
    workers_.Post([fn = std::move(fn), name] { log::RunGuarded(name, fn); }, "tray-worker");
    return true;
  });
}

bool Host::NativeIconClicked() { return StartHandler(on_click_, "icon_clicked"); }
bool Host::NativeDockReopen() { return StartHandler(on_reopen_, "dock_reopen"); }
bool Host::NativeExternalQuitRequested() {
  return StartHandler(on_external_quit_, "external_quit_requested");
}

void Host::NativeMenuAboutToShow() {
  Guarded<bool>("menu_about_to_show", false, [this] {
    std::function<void()> fn;
    {
      base::ReaderLock lock(on_menu_about_to_show_.mu);
      fn = on_menu_about_to_show_.fn;
    }
    if (!fn) return false;
    auto done = std::make_shared<base::OneShotEvent>();
    workers_.Post(
        [fn = std::move(fn), done] {
          log::RunGuarded("menu_about_to_show", fn);
          done->Set();
        },
        "tray-worker");
    // On the loop thread the change could not be applied while this waits: it goes on behind
    // and the desktop hears of it as a menu change.
    if (!app_.loop().IsLoopThread()) static_cast<void>(done->WaitFor(kMenuRefreshWait));
    return true;
  });
}

void Host::NativeLifecycleEvent(const char* text) {
  Guarded<bool>("lifecycle_event", false, [text] {
    if (text) log::Print(base::Sprintf("Mavlin tray lifecycle: %s", text));
    return true;
  });
}

}  // namespace korvalune::systray
