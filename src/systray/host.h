// The status-bar host: the one status item with its menu on the desktop's main loop, the
// registry of menu items and their click delivery, the click, reopen and external-quit
// handlers, and the program's own quit.
//
// Threads: Run on the thread that runs the main loop (the process main thread). Menu
// operations may come from any thread and wait until the main loop has applied them, so a
// worker must never call one while the main loop waits for that worker. Handlers start on a
// new worker per event; the ready action runs on a worker of its own. Clicks are delivered only
// to a receiver waiting at that instant, never buffered.
//
// Locks (all leaves, never held while calling out): registry_mu_ guards items_;
// each handler slot has its own lock; ClickHub::mu_ guards the parked receivers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/blocking_pool.h"
#include "platform/service/status_menu.h"

namespace korvalune::systray {

class Host;
class AppDelegate;

// Click delivery without a buffer: a click reaches a receiver parked on its item at that
// instant, or nobody.
class ClickHub {
 public:
  // Delivers to one parked receiver of id; false (the click is lost) when none waits.
  bool TrySend(uint32_t id);
  // Parks until a click on one of ids arrives; the id clicked, or 0 once the hub is closed.
  uint32_t Wait(const std::vector<uint32_t>& ids);
  // Ends every wait, now and later.
  void Close();
  // For tests: waits until a receiver is parked on id; false when none came within d.
  bool WaitForReceiver(uint32_t id, base::Duration d);

 private:
  struct Waiter {
    std::vector<uint32_t> ids;
    uint32_t fired = 0;
  };
  base::Mutex mu_;  // a leaf lock
  base::CondVar cv_;
  std::vector<Waiter*> waiters_ KORVALUNE_GUARDED_BY(mu_);  // their fired too
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
};

class MenuItem {
 public:
  uint32_t id() const { return id_; }
  // Blocks until this item is clicked while waiting; false once the host is closed.
  bool WaitClick();

  // Each change is applied to the native menu before it returns. The item's owner serialises
  // its changes.
  void SetTitle(std::string title);
  void SetTooltip(std::string tooltip);
  void Check();
  void Uncheck();
  void Enable();
  void Disable();
  bool Checked() const { return checked_; }
  bool Disabled() const { return disabled_; }
  const std::string& Title() const { return title_; }
  MenuItem* AddSubMenuItem(std::string title, std::string tooltip);

 private:
  friend class Host;
  MenuItem(Host* host, uint32_t id, MenuItem* parent) : host_(host), id_(id), parent_(parent) {}
  void Update();

  Host* host_;
  uint32_t id_;
  std::string title_;
  std::string tooltip_;
  bool disabled_ = false;
  bool checked_ = false;
  bool checkable_ = false;
  MenuItem* parent_;
};

class Host {
 public:
  explicit Host(platform::Application& app);
  // Ends the click waits and joins every worker the host started (tests; the program's host
  // lives until the process ends).
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  platform::Application& app() { return app_; }
  // Ends the click waits and the ready wait, and joins every worker the host started. Call it
  // only when no worker waits for the main loop any more.
  void Shutdown();

  // Registers the actions and runs the main loop on the calling thread. After Quit the
  // process ends inside the terminate sequence, so this returns only when the loop is stopped
  // some other way.
  void Run(std::function<void()> on_ready, std::function<void()> on_exit);
  void Register(std::function<void()> on_ready, std::function<void()> on_exit);
  // The program's own quit, once per host; later calls do nothing, and so does a call while
  // no main loop runs.
  void Quit();

  void SetOnClick(std::function<void()> f);
  void SetOnReopen(std::function<void()> f);
  void SetOnExternalQuit(std::function<void()> f);
  // Runs just before the desktop shows the menu, on a worker, to bring the menu up to date;
  // the desktop's request waits up to a second for it (a menu change needs the main loop).
  void SetOnMenuAboutToShow(std::function<void()> f);

  MenuItem* AddMenuItem(std::string title, std::string tooltip);
  MenuItem* AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked);
  void AddSeparator();
  // PNG bytes shown at 16 x 16 points; empty bytes are ignored.
  void SetIcon(std::string_view png);
  void SetTooltip(std::string text);
  void DisableAutoTermination();

  // Parks until one of items is clicked; nullptr once the host is closed.
  MenuItem* WaitAnyClick(const std::vector<MenuItem*>& items);
  ClickHub& clicks() { return clicks_; }
  // Starts fn on a worker the host owns.
  void StartWorker(std::function<void()> fn) { workers_.Post(std::move(fn)); }

  // The ending of the program (stopping what the start command started: the control API,
  // the quality ledger). It runs at most once: inside the terminate sequence, after the exit
  // action and before the process ends, or through RunEnding when the loop returns.
  void SetEnding(std::function<void()> ending);
  void RunEnding();
  // RunEnding from the main loop thread (the terminate sequence): the loop keeps running
  // tasks until the ending is complete.
  void RunEndingFromMainLoop();

  // Entry points of the native side, called on the main loop thread, each crash-guarded.
  void NativeReady();
  void NativeOnExit();
  void NativeMenuItemSelected(int64_t id);
  bool NativeIconClicked();
  bool NativeDockReopen();
  bool NativeExternalQuitRequested();
  // The desktop is about to show the menu (called on the desktop item's thread).
  void NativeMenuAboutToShow();
  void NativeLifecycleEvent(const char* text);

 private:
  friend class MenuItem;
  friend class Tray;
  struct Handler {
    base::SharedMutex mu;
    std::function<void()> fn KORVALUNE_GUARDED_BY(mu);
  };
  MenuItem* NewItem(MenuItem* parent, std::string title, std::string tooltip, bool checkable,
                    bool checked);
  void Apply(const MenuItem& item);
  // Runs fn on the main loop thread and waits for it.
  void OnMain(const std::function<void()>& fn);
  bool StartHandler(Handler& h, const char* name);

  platform::Application& app_;
  std::unique_ptr<AppDelegate> delegate_;
  base::SharedMutex registry_mu_;
  std::map<uint32_t, std::unique_ptr<MenuItem>> items_ KORVALUNE_GUARDED_BY(registry_mu_);
  std::atomic<uint32_t> next_id_{0};
  Handler on_click_, on_reopen_, on_external_quit_, on_menu_about_to_show_;
  base::Mutex actions_mu_;  // a leaf lock
  std::shared_ptr<base::OneShotEvent> ready_ KORVALUNE_GUARDED_BY(actions_mu_);
  std::function<void()> on_exit_ KORVALUNE_GUARDED_BY(actions_mu_);
  bool exit_done_ KORVALUNE_GUARDED_BY(actions_mu_) = false;
  std::once_flag quit_once_;
  enum class EndingState { kIdle, kRunning, kDone };
  base::Mutex ending_mu_;  // a leaf lock
  base::CondVar ending_cv_;
  std::function<void()> ending_ KORVALUNE_GUARDED_BY(ending_mu_);
  EndingState ending_state_ KORVALUNE_GUARDED_BY(ending_mu_) = EndingState::kIdle;
  std::thread::id ending_thread_ KORVALUNE_GUARDED_BY(ending_mu_);
  ClickHub clicks_;
  base::Context closing_ = base::Context::Background();  // ends when the host goes away
  base::CancelFunc close_;
  base::BlockingPool workers_;
};

}  // namespace korvalune::systray
