// The tray menu: the mouse's readiness, the current agent, the agents to switch to, the task
// slots, settings, start at login, feedback export and quit, built on the status-bar host.
// The runtime keeps it current through the update operations; every user action is reported
// through one of the callbacks.
//
// Threads: StartTray on the process main thread (it runs the main loop). The update
// operations from any worker at any time, also before and while the menu is built: they wait
// on mu_ until the build is complete, and each menu change waits for the main loop.
// Callbacks: switch agent and switch slot on the clicked item's own watcher; new slot, end
// slot, start at login and Quit on the event-loop worker, awaited; settings, feedback and open
// on a new worker per click; the refresh before the menu shows on a host worker. A click while
// its worker is busy is lost.
//
// Locks: mu_ guards the tray's fields and is never held while a callback runs; the pending
// readiness has its own lock, never held together with mu_.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "systray/host.h"

namespace korvalune::systray {

struct TaskSlotState {
  std::string id;
  std::string agent;
  std::string title;
  std::string status;
};

struct TrayState {
  std::string default_agent;
  std::vector<std::string> agents;
  std::map<std::string, bool> agent_status;
  std::vector<std::string> hidden_agents;
  std::string distribution;
  std::vector<TaskSlotState> task_slots;
  std::string active_task_slot_id;
  bool connected = false;
  std::string readiness;
  bool auto_start = false;
  std::string version;
  std::string locale;
};

struct TrayCallbacks {
  std::function<void(const std::string& agent)> on_switch_agent;
  std::function<void()> on_new_task_slot;
  std::function<void(const std::string& id)> on_switch_task_slot;
  std::function<void(const std::string& id)> on_archive_task_slot;
  std::function<void()> on_settings;
  std::function<bool(bool enabled)> on_auto_start;
  std::function<void()> on_feedback;
  std::function<void()> on_open_mavlin;
  std::function<void()> on_quit;
  // Whether a click on the status item and the Dock's reopen run on_open_mavlin too. Without a
  // workspace to open they do not: the click opens the menu, whose Open item still answers.
  bool click_opens_companion = true;
  // The start-at-login setting in force, read where it is kept: the menu reads it again just
  // before it shows, as the desktop's own session settings may change it behind the menu. A
  // click asks on_auto_start for the opposite of the mark shown, whatever the setting has
  // become since. Absent: the mark changes only through clicks. Runs on a host worker.
  std::function<bool()> auto_start_enabled;
};

// The latest readiness report, kept also before the menu exists.
class PendingReadiness {
 public:
  void Set(const std::string& readiness, const std::string& agent);
  struct Value {
    bool set = false;
    bool connected = false;
    std::string readiness;
    std::string agent;
  };
  Value Get() const;

 private:
  friend class Tray;
  mutable base::Mutex mu_;  // a leaf lock
  Value value_ KORVALUNE_GUARDED_BY(mu_);
};

// The build's facts the menu depends on; tests give both editions from one build.
struct TrayEnvironment {
  bool managed_edition = false;  // the edition that bundles the companion (the Open item)
  std::string distribution;      // the build's distribution
  std::string app_name;
};
TrayEnvironment CurrentTrayEnvironment();

class Tray {
 public:
  Tray(Host& host, PendingReadiness& pending, TrayEnvironment env, const TrayState& state,
       TrayCallbacks callbacks);
  ~Tray();  // closes the host's click waits and joins the tray's workers (tests)
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The ready action: builds the menu and starts the event loop and the watchers.
  void SetUp();

  void UpdateConnectionReadiness(const std::string& readiness, const std::string& agent);
  void AddAgentWithStatus(const std::string& name, bool online);
  void UpdateAgent(const std::string& name);
  void UpdateAgentStatus(const std::string& name, bool online);
  void UpdateTaskSlots(const std::vector<TaskSlotState>& slots, const std::string& active_id);
  // Reads again what the menu mirrors from outside the program (start at login) and shows it;
  // the host runs it just before the desktop shows the menu. Any worker.
  void RefreshFromOutside();

  // Items, for tests.
  MenuItem* quit_item() const {
    base::MutexLock lock(mu_);
    return m_quit_;
  }

 private:
  std::string AgentTitleLocked(const std::string& id) const KORVALUNE_REQUIRES(mu_);
  std::string TooltipFor(const std::string& readiness, const std::string& agent) const;
  void SetCurrentAgentLocked(const std::string& id) KORVALUNE_REQUIRES(mu_);
  void UpdateTaskSlotsLocked(const std::vector<TaskSlotState>& slots, const std::string& active)
      KORVALUNE_REQUIRES(mu_);
  void EventLoop();
  // The start-at-login item's click, awaited on the event loop.
  void ToggleAutoStart(MenuItem& item);
  // The end-task item's click: ends the active slot, if any, awaited on the event loop.
  void EndActiveTask();
  void AgentWatcher(size_t index);
  void SlotWatcher(size_t index);
  void StartWorker(std::function<void()> fn);
  // The start-at-login setting as auto_start_enabled reads it; none without that callback or
  // when it crashed.
  std::optional<bool> ReadAutoStart() const;
  void SetAutoStartMarkLocked(bool on) KORVALUNE_REQUIRES(mu_);

  Host& host_;
  PendingReadiness& pending_;
  const TrayEnvironment env_;
  const TrayState state_;
  const TrayCallbacks callbacks_;
  const std::string locale_;

  // Held while the menu changes: taken before the readiness report's lock and the host's.
  mutable base::Mutex mu_ KORVALUNE_ACQUIRED_BEFORE(pending_.mu_, host_.registry_mu_);
  MenuItem* m_status_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  MenuItem* m_open_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  MenuItem* m_agent_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  MenuItem* m_switch_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  std::vector<MenuItem*> agent_items_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<std::string> agent_names_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::string, bool> agent_status_ KORVALUNE_GUARDED_BY(mu_);
  MenuItem* m_task_slots_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  MenuItem* m_new_task_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  MenuItem* m_archive_task_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  std::vector<MenuItem*> task_items_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<std::string> task_ids_ KORVALUNE_GUARDED_BY(mu_);
  std::string active_task_id_ KORVALUNE_GUARDED_BY(mu_);
  MenuItem* m_settings_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  MenuItem* m_auto_start_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  // Counts the marks a click set, so a refresh that read the file before a click's change does
  // not put its older reading over the click's.
  uint64_t auto_start_clicks_ KORVALUNE_GUARDED_BY(mu_) = 0;
  MenuItem* m_feedback_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  MenuItem* m_quit_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  std::string readiness_ KORVALUNE_GUARDED_BY(mu_);
};

// The menu's pure rules.
std::string NormalizeReadiness(const std::string& readiness);
std::vector<std::string> TrayMenuAgents(const std::string& distribution,
                                        const std::vector<std::string>& agents,
                                        const std::vector<std::string>& hidden);
std::string TaskSlotMenuTitle(const TaskSlotState& slot, bool active, const std::string& locale);

// The process's tray. StartTray runs the main loop on the calling thread (the process main
// thread) and returns at once when the user-interface gate is off; the update operations
// act on the tray it made.
void StartTray(const TrayState& state, TrayCallbacks callbacks);
void UpdateTrayConnectionReadiness(const std::string& readiness, const std::string& agent);
void AddTrayAgentWithStatus(const std::string& name, bool online);
void UpdateTrayAgent(const std::string& name);
void UpdateTrayAgentStatus(const std::string& name, bool online);
void UpdateTrayTaskSlots(const std::vector<TaskSlotState>& slots, const std::string& active_id);

// The process's status-bar host, on the process main loop.
Host& ProcessHost();
// systray.Quit of the process's host: once; later calls do nothing.
void Quit();
// The start command's ending (control-API stop, quality-ledger stop). It runs once: in the
// terminate sequence before the process ends, or through RunProcessEnding when the loop
// returns.
void SetProcessEnding(std::function<void()> ending);
void RunProcessEnding();

// The tray icon artwork: a 1000 x 1000 RGBA PNG.
std::string_view TrayIcon();

}  // namespace korvalune::systray
