/*
 * Builds the status-bar menu and keeps its titles, marks and enabled states in step with the
 * program. StartTray publishes a Tray and runs the host's main loop; the ready action calls SetUp,
 * which creates the items under mu_ and then starts EventLoop on a worker. Clicks travel from the
 * host to EventLoop, AgentWatcher or SlotWatcher, which copy what they need under mu_ and run the
 * callbacks without it. State travels the other way: free functions find the current tray and
 * change its items under the same lock. Readiness reported before the menu exists waits in
 * PendingReadiness until SetUp reads it.
 */
#include "systray/tray.h"

#include <algorithm>
#include <atomic>

#include "agent/agent.h"
#include "log/crash_guard.h"
#include "notification/cards.h"
#include "platform/dbus/status_notifier.h"
#include "platform/process_loop.h"
#include "product/copy.h"
#include "product/identity.h"

namespace korvalune::systray {

std::optional<std::string_view> EmbeddedTrayResource(std::string_view name);

namespace {

// The slot entries are created once and then reused. With 3 slots, entries 0 to 2 show them and 3
// to 7 stay disabled placeholders; with 10 slots the last two are not shown.
constexpr size_t kSlotItems = 8;

bool KnownReadiness(const std::string& r) {
  return r == "ready" || r == "recovering" || r == "disconnected" || r == "permission_blocked";
}

// A known readiness wins over the flag: ("recovering", true) stays "recovering", while ("", true)
// gives "ready" and ("", false) gives "disconnected".
std::string NormalizeWithConnected(const std::string& r, bool connected) {
  if (KnownReadiness(r)) return r;
  return connected ? "ready" : "disconnected";
}

// The result refers into c, so c must outlive it. A readiness that matches no case gets the
// disconnected text.
const std::string& StatusText(const product::CopySet& c, const std::string& r) {
  if (r == "ready") return c.tray_status_ready;
  if (r == "recovering") return c.tray_status_recovering;
  if (r == "permission_blocked") return c.tray_status_permission_blocked;
  return c.tray_status_disconnected;
}

const std::string& TooltipText(const product::CopySet& c, const std::string& r) {
  if (r == "ready") return c.tray_tooltip_ready;
  if (r == "recovering") return c.tray_tooltip_recovering;
  if (r == "permission_blocked") return c.tray_tooltip_permission_blocked;
  return c.tray_tooltip_disconnected;
}

// An unset callback is skipped here, because calling an empty std::function throws.
void Call(const char* name, const std::function<void()>& fn) {
  if (fn) log::RunGuarded(name, fn);
}

}  // namespace

// With no connected flag to consult, unknown or empty text counts as "disconnected".
std::string NormalizeReadiness(const std::string& readiness) {
  return KnownReadiness(readiness) ? readiness : "disconnected";
}

// The product's own menu order comes first, then the remaining agents in the order given. With
// order [a, b], agents [b, c], hidden [a] and all of them supported, the result is [b, c]. An
// agent from the product order is listed even when agents does not name it.
std::vector<std::string> TrayMenuAgents(const std::string& distribution,
                                        const std::vector<std::string>& agents,
                                        const std::vector<std::string>& hidden) {
  const std::string dist = distribution.empty() ? product::CurrentDistribution() : distribution;
  std::vector<std::string> out;
  auto consider = [&](const std::string& id) {
    if (std::find(hidden.begin(), hidden.end(), id) != hidden.end()) return;
    // The result holds no duplicates, which lets UpdateAgentStatus stop at the first entry whose
    // name matches.
    if (std::find(out.begin(), out.end(), id) != out.end()) return;
    if (!product::AgentSupportedForDistribution(dist, id)) return;
    out.push_back(id);
  };
  for (const std::string& id : product::AgentMenuOrderFor(dist)) consider(id);
  for (const std::string& id : agents) consider(id);
  return out;
}

// Joins mark, agent, compacted title and an optional state. An active slot without an agent whose
// status is "失败" gives "✓ AI · ", the title, " · " and the error label. Waiting, running,
// streaming and finished slots get no state suffix.
std::string TaskSlotMenuTitle(const TaskSlotState& slot, bool active, const std::string& locale) {
  const product::CopySet copy = product::Copy(locale);
  std::string title = active ? "✓" : "○";
  title += " " + (slot.agent.empty() ? std::string("AI") : agent::DisplayName(slot.agent));
  title += " · " +
           agent::CompactTaskTitle(slot.title.empty() ? copy.task_slot_fallback_title : slot.title);
  const std::string status = slot.status.empty() ? "待发送" : slot.status;
  std::string state;
  if (status == "失败") {
    state = copy.task_slot_error_label;
  } else if (status == "已取消") {
    state = copy.task_slot_cancelled_label;
  } else if (status != "待发送" && status != "执行中" && status != "流式响应中" &&
             status != "已完成") {
    // A status outside the known set is shown as it came.
    state = status;
  }
  if (!state.empty()) title += " · " + state;
  return title;
}

// ---- PendingReadiness ----

void PendingReadiness::Set(const std::string& readiness, const std::string& agent) {
  // All fields are replaced under one lock, so Get never pairs the readiness of one report with
  // the agent of another.
  base::MutexLock lock(mu_);
  value_ = {true, readiness == "ready", readiness, agent};
}

PendingReadiness::Value PendingReadiness::Get() const {
  base::MutexLock lock(mu_);
  return value_;
}

TrayEnvironment CurrentTrayEnvironment() {
  return {product::BundlesMavlin(), product::CurrentDistribution(), product::AppName()};
}

// ---- Tray ----

Tray::Tray(Host& host, PendingReadiness& pending, TrayEnvironment env, const TrayState& state,
           TrayCallbacks callbacks)
    : host_(host),
      pending_(pending),
      env_(std::move(env)),
      state_(state),
      callbacks_(std::move(callbacks)),
      locale_(state.locale),
      agent_status_(state.agent_status) {}

// The host's workers run methods of this object, so they must be joined before its members go
// away. Shutdown ends their click waits, which makes EventLoop and the watchers return.
Tray::~Tray() {
  host_.SetOnMenuAboutToShow(nullptr);
  host_.Shutdown();
}

// The caller holds mu_, which guards agent_status_. An agent without a recorded status reads as
// offline.
std::string Tray::AgentTitleLocked(const std::string& id) const {
  const product::CopySet copy = product::CopyWithName(locale_, env_.app_name);
  auto it = agent_status_.find(id);
  const bool online = it != agent_status_.end() && it->second;
  return agent::DisplayName(id) + "  " +
         (online ? copy.agent_online_label : copy.agent_offline_label);
}

// Gives "name | readiness text | agent", without the last part when agent is empty. It reads only
// locale_ and env_, so SetUp can call it both with and without mu_.
std::string Tray::TooltipFor(const std::string& readiness, const std::string& agent) const {
  const product::CopySet copy = product::CopyWithName(locale_, env_.app_name);
  std::string tip = env_.app_name + " | " + TooltipText(copy, readiness);
  if (!agent.empty()) tip += " | " + agent::DisplayName(agent);
  return tip;
}

// The first call creates the item and later ones only retitle it, so the place of the call in
// SetUp fixes its position in the menu.
void Tray::SetCurrentAgentLocked(const std::string& id) {
  const product::CopySet copy = product::CopyWithName(locale_, env_.app_name);
  const std::string title = copy.tray_current_agent_prefix + AgentTitleLocked(id);
  if (!m_agent_) {
    m_agent_ = host_.AddMenuItem(title, "");
  } else {
    m_agent_->SetTitle(title);
  }
}

void Tray::SetUp() {
  std::string readiness = KnownReadiness(state_.readiness)
                              ? state_.readiness
                              : (state_.connected ? "ready" : "disconnected");
  std::string agent = state_.default_agent;
  // A report received before the menu existed overrides the starting state, but an empty agent in
  // it leaves the default agent in place.
  if (PendingReadiness::Value p = pending_.Get(); p.set) {
    readiness = NormalizeWithConnected(p.readiness, p.connected);
    if (!p.agent.empty()) agent = p.agent;
  }

  host_.DisableAutoTermination();
  host_.SetIcon(TrayIcon());
  if (env_.managed_edition && callbacks_.on_open_mavlin && callbacks_.click_opens_companion) {
    host_.SetOnClick(callbacks_.on_open_mavlin);
    host_.SetOnReopen(callbacks_.on_open_mavlin);
  } else {
    host_.SetOnClick(nullptr);
    host_.SetOnReopen(nullptr);
  }
  // The quit callback has to finish before Quit, since the process ends inside the terminate
  // sequence that Quit sets off.
  host_.SetOnExternalQuit([this] {
    Call("tray quit", callbacks_.on_quit);
    host_.Quit();
  });
  host_.SetTooltip(TooltipFor(readiness, agent));

  // The whole build holds mu_, so an update sees no item or a complete menu.
  std::vector<size_t> watchers;
  {
    // Menu calls made under this lock wait for the main loop, so code on the main loop thread must
    // never wait for mu_.
    base::MutexLock lock(mu_);
    const product::CopySet copy = product::CopyWithName(locale_, env_.app_name);
    m_status_ = host_.AddMenuItem(StatusText(copy, readiness), "");
    // Read again under the lock to catch a report that came after the first read.
    // UpdateConnectionReadiness stores its value before it takes mu_: a value stored earlier is
    // seen here, and the caller of a later one waits for the lock and then finds m_status_ set.
    if (PendingReadiness::Value p = pending_.Get(); p.set) {
      readiness = NormalizeWithConnected(p.readiness, p.connected);
      if (!p.agent.empty()) agent = p.agent;
    }
    readiness_ = readiness;
    m_status_->SetTitle(StatusText(copy, readiness));
    host_.SetTooltip(TooltipFor(readiness, agent));
    // In other editions m_open_ stays null, and EventLoop leaves it out of its wait.
    if (env_.managed_edition) {
      m_open_ = host_.AddMenuItem(copy.tray_open_companion, copy.tray_open_companion_tooltip);
    }
    SetCurrentAgentLocked(agent);
    host_.AddSeparator();

    m_switch_ = host_.AddMenuItem(copy.tray_switch_agent, "");
    const std::string dist = state_.distribution.empty() ? env_.distribution : state_.distribution;
    for (const std::string& id : TrayMenuAgents(dist, state_.agents, state_.hidden_agents)) {
      MenuItem* item = m_switch_->AddSubMenuItem(AgentTitleLocked(id), "");
      if (id == state_.default_agent) item->Check();
      auto it = agent_status_.find(id);
      // An agent that is offline or has no recorded status is listed but cannot be clicked.
      if (it == agent_status_.end() || !it->second) item->Disable();
      // agent_items_ and agent_names_ grow in step and nothing is removed, so an index held by an
      // AgentWatcher keeps naming the same agent.
      agent_items_.push_back(item);
      agent_names_.push_back(id);
    }
    host_.AddSeparator();

    m_task_slots_ = host_.AddMenuItem(copy.tray_tasks, "");
    m_new_task_ = m_task_slots_->AddSubMenuItem(copy.tray_new_task, "");
    m_archive_task_ = m_task_slots_->AddSubMenuItem(copy.tray_end_task, "");
    for (size_t i = 0; i < kSlotItems; ++i) {
      MenuItem* slot = m_task_slots_->AddSubMenuItem(copy.tray_no_tasks, "");
      slot->Disable();
      task_items_.push_back(slot);
      task_ids_.emplace_back();
    }
    // Needs m_archive_task_ and all kSlotItems entries in place, because it changes them without
    // checking.
    UpdateTaskSlotsLocked(state_.task_slots, state_.active_task_slot_id);

    m_settings_ = host_.AddMenuItem(copy.tray_settings, copy.tray_settings_tooltip);
    m_auto_start_ = host_.AddMenuItemCheckbox(copy.tray_start_at_login, "", state_.auto_start);
    host_.AddSeparator();
    m_feedback_ = host_.AddMenuItem(copy.tray_feedback, copy.tray_feedback_tooltip);
    host_.AddSeparator();
    m_quit_ = host_.AddMenuItem(copy.tray_quit, copy.tray_quit_tooltip);
  }
  // Set only after the build, so the refresh finds the start-at-login item. EventLoop likewise
  // copies the item pointers once, when it starts.
  host_.SetOnMenuAboutToShow([this] { RefreshFromOutside(); });
  host_.StartWorker([this] { EventLoop(); });
}

void Tray::EventLoop() {
  // The menu's fixed items do not change once built. Each item's action runs on this loop,
  // awaited (a click on any item meanwhile waits for it), or on a new worker per click.
  std::vector<MenuItem*> agent_items, task_items;
  std::vector<std::pair<MenuItem*, std::function<void()>>> actions;
  MenuItem* quit;
  {
    base::MutexLock lock(mu_);
    agent_items = agent_items_;
    task_items = task_items_;
    quit = m_quit_;
    MenuItem* auto_start = m_auto_start_;
    // The returned action keeps a reference to fn, not a copy. That holds for members of
    // callbacks_, which live as long as the tray; a temporary passed here would dangle.
    const auto on_worker = [this](const char* name, const std::function<void()>& fn) {
      return [this, name, &fn] {
        if (fn) host_.StartWorker([name, &fn] { Call(name, fn); });
      };
    };
    actions = {
        {m_feedback_, on_worker("tray feedback", callbacks_.on_feedback)},
        {auto_start, [this, auto_start] { ToggleAutoStart(*auto_start); }},
        {m_settings_, on_worker("tray settings", callbacks_.on_settings)},
        {m_open_, on_worker("tray open", callbacks_.on_open_mavlin)},
        {m_archive_task_, [this] { EndActiveTask(); }},
        {m_new_task_, [this] { Call("tray new task", callbacks_.on_new_task_slot); }},
    };
  }
  std::vector<MenuItem*> items = {quit};
  for (const auto& [item, action] : actions) {
    if (item) items.push_back(item);
  }
  // Agents and slots wait on workers apart from this loop, so a slow switch does not hold up the
  // fixed items.
  for (size_t i = 0; i < agent_items.size(); ++i) host_.StartWorker([this, i] { AgentWatcher(i); });
  for (size_t i = 0; i < task_items.size(); ++i) host_.StartWorker([this, i] { SlotWatcher(i); });

  for (;;) {
    MenuItem* clicked = host_.WaitAnyClick(items);
    // Null means the host is closed; returning lets Shutdown join this worker.
    if (!clicked) return;
    if (clicked == quit) {
      Call("tray quit", callbacks_.on_quit);
      host_.Quit();
      return;
    }
    for (const auto& [item, action] : actions) {
      if (item == clicked) action();
    }
  }
}

// If the mark is on, the callback is asked for false; when it answers true because the setting
// stayed on, the mark stays on. The callback runs without mu_, so it may call tray updates that
// take the lock.
void Tray::ToggleAutoStart(MenuItem& item) {
  if (!callbacks_.on_auto_start) return;
  // The click asks for the opposite of the mark the user saw. A change made behind the open
  // menu (the desktop's own session settings) came after what the user read and does not turn
  // the request around; the setting in force afterwards sets the mark.
  bool shown;
  {
    base::MutexLock lock(mu_);
    shown = item.Checked();
  }
  // Starts from the shown mark, so a callback that fails before answering leaves that value to be
  // set.
  bool now = shown;
  log::RunGuarded("tray start at login", [&] { now = callbacks_.on_auto_start(!shown); });
  base::MutexLock lock(mu_);
  // Counted even when the mark does not change, and in the same locked section as the mark, so
  // that RefreshFromOutside can tell that its reading is old.
  ++auto_start_clicks_;
  SetAutoStartMarkLocked(now);
}

// Acts on the slot that is active at the time of the click. The id is copied out so that the
// callback runs without mu_.
void Tray::EndActiveTask() {
  std::string id;
  {
    base::MutexLock lock(mu_);
    id = active_task_id_;
  }
  if (!id.empty() && callbacks_.on_archive_task_slot) {
    log::RunGuarded("tray end task", [&] { callbacks_.on_archive_task_slot(id); });
  }
}

void Tray::AgentWatcher(size_t index) {
  MenuItem* item;
  {
    base::MutexLock lock(mu_);
    item = agent_items_[index];
  }
  while (item->WaitClick()) {
    std::string id;
    {
      base::MutexLock lock(mu_);
      id = agent_names_[index];
      // Clearing the other entries keeps the mark on one agent, which UpdateAgentStatus relies on
      // to find the current one.
      for (size_t i = 0; i < agent_items_.size(); ++i) {
        if (i == index) {
          agent_items_[i]->Check();
        } else {
          agent_items_[i]->Uncheck();
        }
      }
      SetCurrentAgentLocked(id);
    }
    // While the callback runs this watcher is not parked, and clicks are not buffered, so a click
    // on its entry then does not reach it.
    if (callbacks_.on_switch_agent) {
      log::RunGuarded("tray switch agent", [&] { callbacks_.on_switch_agent(id); });
    }
  }
}

void Tray::SlotWatcher(size_t index) {
  MenuItem* item;
  {
    base::MutexLock lock(mu_);
    item = task_items_[index];
  }
  while (item->WaitClick()) {
    std::string id;
    {
      base::MutexLock lock(mu_);
      // Looked up for each click, because UpdateTaskSlotsLocked can give the entry to another task
      // between clicks. An empty id marks a placeholder and is ignored.
      id = task_ids_[index];
    }
    if (!id.empty() && callbacks_.on_switch_task_slot) {
      log::RunGuarded("tray switch task", [&] { callbacks_.on_switch_task_slot(id); });
    }
  }
}

// The caller holds mu_ and the menu is built. Entries past the end of slots go back to
// placeholders and lose their id, so an old task cannot be switched to through them.
void Tray::UpdateTaskSlotsLocked(const std::vector<TaskSlotState>& slots,
                                 const std::string& active) {
  const product::CopySet copy = product::CopyWithName(locale_, env_.app_name);
  // Kept apart from the entries, so the active task can be ended even when its slot lies beyond
  // the eighth and is not shown.
  active_task_id_ = active;
  if (active.empty()) {
    m_archive_task_->Disable();
  } else {
    m_archive_task_->Enable();
  }
  for (size_t i = 0; i < kSlotItems; ++i) {
    MenuItem* item = task_items_[i];
    if (i < slots.size()) {
      const bool is_active = slots[i].id == active;
      task_ids_[i] = slots[i].id;
      item->SetTitle(TaskSlotMenuTitle(slots[i], is_active, locale_));
      item->Enable();
      if (is_active) {
        item->Check();
      } else {
        item->Uncheck();
      }
    } else {
      item->SetTitle(copy.tray_no_tasks);
      item->Disable();
      item->Uncheck();
      task_ids_[i].clear();
    }
  }
}

// No value means the setting is unknown, with no callback or a failed read, which differs from
// off: RefreshFromOutside then leaves the mark alone.
std::optional<bool> Tray::ReadAutoStart() const {
  if (!callbacks_.auto_start_enabled) return std::nullopt;
  bool on = false;
  if (!log::RunGuarded("tray read start at login", [&] { on = callbacks_.auto_start_enabled(); })) {
    return std::nullopt;
  }
  return on;
}

void Tray::SetAutoStartMarkLocked(bool on) {
  // Skipping an equal mark saves a wait for the main loop.
  if (!m_auto_start_ || m_auto_start_->Checked() == on) return;
  if (on) {
    m_auto_start_->Check();
  } else {
    m_auto_start_->Uncheck();
  }
}

// Runs while the desktop holds back the menu, and reads the setting without mu_ so that a slow
// read blocks no update. If the click count was 4 before the read and 5 after it, the reading is
// dropped.
void Tray::RefreshFromOutside() {
  uint64_t clicks;
  {
    base::MutexLock lock(mu_);
    if (!m_auto_start_) return;
    clicks = auto_start_clicks_;
  }
  const std::optional<bool> on = ReadAutoStart();
  if (!on) return;
  base::MutexLock lock(mu_);
  // A click that set the mark meanwhile read the setting after this did.
  if (auto_start_clicks_ != clicks) return;
  SetAutoStartMarkLocked(*on);
}

void Tray::UpdateConnectionReadiness(const std::string& readiness, const std::string& agent) {
  const std::string r = NormalizeReadiness(readiness);
  // Must come before the lock. If the menu is not built yet this call stops at the null check
  // below, and SetUp takes the value from pending_ instead.
  pending_.Set(r, agent);
  base::MutexLock lock(mu_);
  if (!m_status_) return;
  // StatusText returns a reference into the copy set, but SetTitle takes its string by value, so
  // nothing refers to the set after this statement.
  m_status_->SetTitle(StatusText(product::CopyWithName(locale_, env_.app_name), r));
  readiness_ = r;
  host_.SetTooltip(TooltipFor(r, agent));
}

// Does nothing before the menu is built or when the name is already listed; the status of a listed
// agent changes through UpdateAgentStatus.
void Tray::AddAgentWithStatus(const std::string& name, bool online) {
  if (!product::AgentSupportedForDistribution(env_.distribution, name)) return;
  size_t index;
  {
    base::MutexLock lock(mu_);
    if (!m_switch_ ||
        std::find(agent_names_.begin(), agent_names_.end(), name) != agent_names_.end()) {
      return;
    }
    // Recorded first, because AgentTitleLocked reads it for the online label.
    agent_status_[name] = online;
    MenuItem* item = m_switch_->AddSubMenuItem(AgentTitleLocked(name), "");
    if (!online) item->Disable();
    agent_items_.push_back(item);
    agent_names_.push_back(name);
    // Taken under the lock, since another call may append an entry as soon as it is released.
    index = agent_items_.size() - 1;
  }
  host_.StartWorker([this, index] { AgentWatcher(index); });
}

// A name that has no entry still becomes the current-agent title, and then no entry is marked.
void Tray::UpdateAgent(const std::string& name) {
  base::MutexLock lock(mu_);
  if (!m_agent_) return;
  SetCurrentAgentLocked(name);
  for (size_t i = 0; i < agent_items_.size(); ++i) {
    if (agent_names_[i] == name) {
      agent_items_[i]->Check();
    } else {
      agent_items_[i]->Uncheck();
    }
  }
}

// An unrecorded agent counts as offline, so a first report of offline changes nothing. Before the
// menu is built the status is still recorded, and SetUp uses it for titles and enabled states.
void Tray::UpdateAgentStatus(const std::string& name, bool online) {
  base::MutexLock lock(mu_);
  auto it = agent_status_.find(name);
  const bool recorded = it != agent_status_.end() && it->second;
  if (recorded == online) return;
  agent_status_[name] = online;
  for (size_t i = 0; i < agent_items_.size(); ++i) {
    if (agent_names_[i] != name) continue;
    agent_items_[i]->SetTitle(AgentTitleLocked(name));
    if (online) {
      agent_items_[i]->Enable();
    } else {
      agent_items_[i]->Disable();
    }
    break;
  }
  // The current-agent line carries an online label too, so it is rebuilt from the marked entry.
  if (!m_agent_) return;
  for (size_t i = 0; i < agent_items_.size(); ++i) {
    if (agent_items_[i]->Checked()) {
      SetCurrentAgentLocked(agent_names_[i]);
      break;
    }
  }
}

void Tray::UpdateTaskSlots(const std::vector<TaskSlotState>& slots, const std::string& active_id) {
  base::MutexLock lock(mu_);
  // Until SetUp has created the entries there is nothing to change; the build itself starts from
  // the slots in state_.
  if (task_items_.size() != kSlotItems || !m_archive_task_) return;
  UpdateTaskSlotsLocked(slots, active_id);
}

// ---- The process's tray ----

namespace {

// Set before the menu is built, so the tray's update methods must cope with items that are still
// null.
std::atomic<Tray*> process_tray{nullptr};

// Never destroyed, so workers can still use it while the process ends.
PendingReadiness& ProcessPending() {
  static PendingReadiness* pending = new PendingReadiness();
  return *pending;
}

// Null when the UI is off or no tray has started; the callers then drop the update.
Tray* CurrentTray() { return notification::UIEnabled() ? process_tray.load() : nullptr; }

}  // namespace

Host& ProcessHost() {
  // Never destroyed: the process ends inside the terminate sequence while workers still run.
  static Host* host = [] {
    // The host keeps a reference to the application, so the application is created first and is
    // never destroyed either.
    static platform::Application* app = [] {
      auto* a =
          new platform::Application(platform::ProcessMainLoop(), platform::NewDesktopStatusItem);
      a->SetName(product::AppName());
      return a;
    }();
    return new Host(*app);
  }();
  return *host;
}

void Quit() { ProcessHost().Quit(); }
void SetProcessEnding(std::function<void()> ending) { ProcessHost().SetEnding(std::move(ending)); }
void RunProcessEnding() { ProcessHost().RunEnding(); }

// Blocks in Run, so it must be called on the main loop's thread. The tray is not deleted here,
// because handlers and workers refer to it until the process ends.
void StartTray(const TrayState& state, TrayCallbacks callbacks) {
  if (!notification::UIEnabled()) return;
  Host& host = ProcessHost();
  auto* tray =
      new Tray(host, ProcessPending(), CurrentTrayEnvironment(), state, std::move(callbacks));
  process_tray.store(tray);
  host.Run([tray] { tray->SetUp(); }, [] {});
}

// Unlike the other updates, a report that finds no tray is kept, for SetUp to read.
void UpdateTrayConnectionReadiness(const std::string& readiness, const std::string& agent) {
  if (!notification::UIEnabled()) return;
  if (Tray* tray = process_tray.load()) {
    tray->UpdateConnectionReadiness(readiness, agent);
  } else {
    ProcessPending().Set(NormalizeReadiness(readiness), agent);
  }
}

void AddTrayAgentWithStatus(const std::string& name, bool online) {
  if (Tray* tray = CurrentTray()) tray->AddAgentWithStatus(name, online);
}
void UpdateTrayAgent(const std::string& name) {
  if (Tray* tray = CurrentTray()) tray->UpdateAgent(name);
}
void UpdateTrayAgentStatus(const std::string& name, bool online) {
  if (Tray* tray = CurrentTray()) tray->UpdateAgentStatus(name, online);
}
void UpdateTrayTaskSlots(const std::vector<TaskSlotState>& slots, const std::string& active_id) {
  if (Tray* tray = CurrentTray()) tray->UpdateTaskSlots(slots, active_id);
}

// The lookup result is dereferenced unchecked, so a resource of this name must be embedded.
std::string_view TrayIcon() { return *EmbeddedTrayResource("tray-icon.png"); }

}  // namespace korvalune::systray
