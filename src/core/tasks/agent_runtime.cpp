/*
 * Decides which agent receives the user's tasks and keeps the tray, cards and saved settings in
 * step with that choice. Two background loops drive the automatic side: health checks follow the
 * companion bridge and the Codex desktop app, and discovery registers new agents. Both reach the
 * manager through SwitchDefaultToOnlineAgent or SwitchToFallbackAgent. User choices enter through
 * TrySwitchAgent and SwitchTaskSlot and are saved by SaveDefaultAgent. SendToAgent handles a
 * spoken task, moving to a fallback first when the companion cannot be reached.
 */
#include "core/tasks/agent_runtime.h"

#include <utility>

#include "agent/codex_agent.h"
#include "agent/codex_desktop.h"
#include "agent/http_agent.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/tasks/codex_task.h"
#include "log/crash_guard.h"
#include "log/plain.h"
#include "log/vlog.h"

namespace korvalune::core {

namespace {

constexpr const char* kCompanionID = "mavlin";
constexpr const char* kCodexID = "codex";
// Consecutive failed health checks of the default companion before the runtime leaves it.
constexpr int kCompanionFailuresToSwitch = 3;

// Fills the gaps before deps_ is initialised, so later code can call the seams and
// codex_desktop_running without testing for empty functions.
AgentRuntime::Deps Completed(AgentRuntime::Deps d) {
  d.seams = WithDefaults(std::move(d.seams), d.store);
  if (!d.codex_desktop_running) {
    d.codex_desktop_running = [] { return agent::CodexDesktopRunning(); };
  }
  return d;
}

std::vector<systray::TaskSlotState> TraySlots(const std::vector<agent::TaskSession>& slots) {
  std::vector<systray::TaskSlotState> out;
  out.reserve(slots.size());
  for (const agent::TaskSession& s : slots) {
    out.push_back({s.id, s.agent, s.title, std::string(agent::ToString(s.status))});
  }
  return out;
}

}  // namespace

// deps.manager must not be null, since it is dereferenced here. The clock, card and tray
// references may point to objects named in deps_, so deps_ has to be declared before them: members
// are initialised in declaration order. A null clock, cards or tray selects the process-wide
// default.
AgentRuntime::AgentRuntime(Deps deps, AgentSettings& settings, CompanionBridgeProbe& bridge)
    : deps_(Completed(std::move(deps))),
      settings_(settings),
      bridge_(bridge),
      clock_(deps_.clock ? *deps_.clock : base::RealClock()),
      manager_(*deps_.manager),
      cards_(deps_.cards ? *deps_.cards : DefaultCardService()),
      tray_(deps_.tray ? *deps_.tray : DefaultTrayService()),
      task_cards_(manager_, cards_, *this) {}

AgentRuntime::~AgentRuntime() {
  // The loops go first because their ticks use this object and can still raise cards.
  StopLoops();
  task_cards_.Stop();
}

product::CopySet AgentRuntime::Texts() const { return product::Copy(Locale()); }

std::string AgentRuntime::Locale() const { return settings_.Current().ui.locale; }

std::string AgentRuntime::RedactForLog(std::string_view text) const {
  return settings_.RedactForLog(text);
}

// ---- construction ----

void AgentRuntime::RegisterAtConstruction(const config::Config& cfg, bool embedded) {
  const AgentSeams& seams = deps_.seams;
  // An embedded runtime never tries to set up the companion. Otherwise this comes before
  // registration, so agents are registered after the attempt.
  if (!embedded && seams.should_ensure_companion(cfg)) seams.ensure_companion(cfg);
  RegisterAgents(cfg, seams, manager_);
}

void AgentRuntime::InstallHandlers(agent::Manager::SessionsCallback extra_slots,
                                   agent::Manager::TaskCallback extra_task) {
  // Both handlers capture this, so the manager must not deliver updates after this object is
  // destroyed. The tray and the task cards are updated before the optional extra callback runs.
  manager_.OnSessionsUpdate(
      [this, extra = std::move(extra_slots)](const std::string& active,
                                             const std::vector<agent::TaskSession>& slots) {
        tray_.UpdateTaskSlots(TraySlots(slots), active);
        if (extra) extra(active, slots);
      });
  manager_.OnTaskUpdate(
      [this, extra = std::move(extra_task)](const std::shared_ptr<agent::Task>& task) {
        task_cards_.OnTaskUpdate(task);
        if (extra) extra(task);
      });
}

// ---- liveness ----

bool AgentRuntime::CompanionReachable(const std::string& name) const {
  // An unregistered name gives a null agent, and dynamic_cast keeps it null, so the answer is
  // false. AgentOnline answers true for the same name.
  auto* http = dynamic_cast<agent::HTTPAgent*>(manager_.GetAgent(name).get());
  return http != nullptr && bridge_.Reachable(http->Endpoint());
}

bool AgentRuntime::AgentOnline(const std::string& name) const {
  std::shared_ptr<agent::Agent> a = manager_.GetAgent(name);
  // Unknown agents, and kinds with no way to be probed, count as online. Callers that need the
  // agent to exist must ask HasAgent separately, as TrySwitchAgent does.
  if (!a) return true;
  if (auto* http = dynamic_cast<agent::HTTPAgent*>(a.get())) {
    return bridge_.Reachable(http->Endpoint());
  }
  if (dynamic_cast<agent::CodexAgent*>(a.get()) != nullptr) return deps_.codex_desktop_running();
  return true;
}

std::map<std::string, bool> AgentRuntime::GetAgentStatus() const {
  std::map<std::string, bool> out;
  // The agents are probed one after another, so the call takes as long as the probes together.
  for (const std::string& name : manager_.GetRegisteredNames()) out[name] = AgentOnline(name);
  return out;
}

std::vector<systray::TaskSlotState> AgentRuntime::GetTaskSlots() const {
  return TraySlots(manager_.ListSessions());
}

// ---- the user's choices ----

base::Error AgentRuntime::NewTaskSlot() {
  auto slot = manager_.StartNewSession("");
  if (!slot) return slot.error();
  log::Printf("新建任务: session=%s agent=%s", slot->id, slot->agent);
  return {};
}

bool AgentRuntime::SwitchTaskSlot(const std::string& id) {
  std::string agent_name;
  for (const agent::TaskSession& s : manager_.ListSessions()) {
    if (s.id == id) {
      agent_name = s.agent;
      break;
    }
  }
  // An unknown id leaves agent_name empty and skips this test; SetActiveSession then decides
  // whether the switch succeeds.
  if (!agent_name.empty() && !AgentOnline(agent_name)) {
    log::Printf("切换任务失败: %s 未运行 session=%s", agent_name, id);
    const product::CopySet copy = Texts();
    cards_.ShowAsync(notification::SimpleCard(
        copy.switch_failed_title, copy.AgentNotRunningBody(agent::DisplayName(agent_name)),
        notification::kCardError, 3));
    return false;
  }
  const bool ok = ActivateTaskSlot(id);
  if (ok) log::Printf("切换任务: session=%s agent=%s", id, manager_.GetDefault());
  return ok;
}

// Changes and saves the configuration inside one settings_.Update, so the comparison and the write
// see the same config. user_selected can only set the flag; passing false leaves an earlier user
// choice marked as such. previous matters only with only_when_changed.
void AgentRuntime::SaveDefaultAgent(const std::string& name, bool user_selected,
                                    bool only_when_changed, const std::string& previous) {
  base::Error err;
  bool saved = false;
  settings_.Update([&](config::Config& cfg) {
    // With previous "codex" and name "mavlin" the save goes ahead, unless the config already says
    // "mavlin". When name equals previous the slot switch did not move the default, so nothing is
    // written.
    if (only_when_changed && (name == previous || name == cfg.default_agent)) return;
    cfg.default_agent = name;
    if (user_selected) cfg.default_agent_user_selected = true;
    err = settings_.Save(cfg);
    saved = true;
  });
  // The choice stays in effect for this run; only its persistence failed.
  if (saved && err) log::Printf("保存默认智能体失败: %v", err);
}

bool AgentRuntime::ActivateTaskSlot(const std::string& id) {
  // Read before activation, because SetActiveSession can change the default and SaveDefaultAgent
  // needs the old value to notice that.
  const std::string before = manager_.GetDefault();
  if (!manager_.SetActiveSession(id)) return false;
  const std::string now = manager_.GetDefault();
  // The slot is active even without a default agent; there is just nothing to save or show in the
  // tray.
  if (now.empty()) return true;
  SaveDefaultAgent(now, false, true, before);
  tray_.UpdateAgent(now);
  return true;
}

bool AgentRuntime::ArchiveTaskSlot(const std::string& id) {
  const bool done = manager_.ArchiveSession(id);
  if (done) log::Printf("结束任务: session=%s", id);
  return done;
}

void AgentRuntime::SwitchAgent(const std::string& name) {
  auto activated = manager_.SetDefaultAndActivateSession(name);
  if (!activated) {
    log::Printf("切换智能体任务槽失败: %v", activated.error());
    // Without a usable session the default still moves, so the user's choice holds even though no
    // slot was activated.
    manager_.SetDefault(name);
  } else if (activated->created) {
    log::Printf("默认智能体已切换为 %s，并新建任务槽: %s", name, activated->session.id);
  } else {
    log::Printf("默认智能体已切换为 %s，并切换到任务槽: %s", name, activated->session.id);
  }
  // Marks the choice as the user's own, which later restricts ShouldAutoSwitchTo while the current
  // agent is online.
  SaveDefaultAgent(name, true, false, "");
}

bool AgentRuntime::TrySwitchAgent(const std::string& name) {
  const product::CopySet copy = Texts();
  // Must come before the liveness test, because AgentOnline reports true for an agent that is not
  // registered.
  if (!manager_.HasAgent(name)) {
    log::Printf("切换失败: %s 未安装", name);
    cards_.ShowAsync(notification::SimpleCard(copy.switch_failed_title,
                                              copy.AgentNotInstalledBody(agent::DisplayName(name)),
                                              notification::kCardError, 3));
    return false;
  }
  if (!AgentOnline(name)) {
    log::Printf("切换失败: %s 未运行", name);
    cards_.ShowAsync(notification::SimpleCard(copy.switch_failed_title,
                                              copy.AgentNotRunningBody(agent::DisplayName(name)),
                                              notification::kCardError, 3));
    return false;
  }
  SwitchAgent(name);
  log::Printf("默认智能体已切换为: %s", name);
  return true;
}

// ---- automatic switching ----

bool AgentRuntime::ShouldAutoSwitchTo(const std::string& target, const std::string& current) const {
  // The rules apply in order. An offline current agent gives way to any target, even one the user
  // did not pick. Otherwise a user's choice admits only that agent, and without one the
  // distribution's menu order decides. For example, if the user chose codex and mavlin is current
  // and online, a third agent is refused but a returning codex is accepted.
  if (target == current) return false;
  if (!current.empty() && !AgentOnline(current)) return true;
  const config::Config cfg = settings_.Current();
  if (cfg.default_agent_user_selected && !cfg.default_agent.empty()) {
    return target == cfg.default_agent;
  }
  return ShouldPreferForDistribution(deps_.seams.menu_order(cfg.distribution), target, current);
}

void AgentRuntime::SwitchDefaultToOnlineAgent(const std::string& name, bool show_card) {
  manager_.SetDefault(name);
  settings_.Update([&](config::Config& cfg) {
    // A default the user picked is left in the settings, so ShouldAutoSwitchTo can return to it
    // once that agent is back.
    if (!cfg.default_agent_user_selected) cfg.default_agent = name;
  });
  {
    base::MutexLock lock(notice_mu_);
    // Re-arms the "no agent" card for the next time nothing is available.
    no_agent_notified_ = false;
  }
  log::Printf("默认智能体已自动切换为: %s", name);
  if (show_card) {
    const product::CopySet copy = Texts();
    const std::string shown = agent::DisplayName(name);
    cards_.ShowAsync(notification::SimpleCard(
        copy.agent_switched_title,
        shown + (copy.IsEnglish() ? " is online. Switched automatically." : " 已上线，自动切换"),
        notification::kCardSuccess, 3));
  }
  tray_.UpdateAgent(name);
}

// Returns the first usable agent in the distribution's menu order, or "" when there is none. If
// the order is codex, mavlin and codex is unavailable, mavlin is chosen provided its bridge
// answers.
std::string AgentRuntime::FallbackAgentFor(const std::string& unavailable) const {
  for (const std::string& id : deps_.seams.menu_order(settings_.Current().distribution)) {
    if (id == unavailable || !manager_.HasAgent(id)) continue;
    if (id == kCompanionID) {
      auto a = manager_.GetAgent(id);
      auto* http = dynamic_cast<agent::HTTPAgent*>(a.get());
      // A companion that is not an HTTP agent has no endpoint to probe and is accepted as it is.
      // Agents other than the companion and Codex are taken without a liveness test.
      if (http != nullptr && !bridge_.Reachable(http->Endpoint())) continue;
    } else if (id == kCodexID && !deps_.codex_desktop_running()) {
      continue;
    }
    return id;
  }
  return "";
}

bool AgentRuntime::SwitchToFallbackAgent(const std::string& unavailable) {
  const std::string fallback = FallbackAgentFor(unavailable);
  const product::CopySet copy = Texts();
  if (!fallback.empty()) {
    // The settings are not touched: a fallback is temporary, and the saved default stays the one
    // to come back to.
    manager_.SetDefault(fallback);
    log::Printf("已切换到 %s", fallback);
    {
      base::MutexLock lock(notice_mu_);
      no_agent_notified_ = false;
    }
    cards_.ShowAsync(notification::SimpleCard(
        copy.agent_switched_title,
        copy.FallbackAgentBody(agent::DisplayName(unavailable), agent::DisplayName(fallback)),
        notification::kCardNeutral, 3));
    tray_.UpdateAgent(fallback);
    return true;
  }
  log::Print("无可用智能体可切换");
  bool notified;
  {
    base::MutexLock lock(notice_mu_);
    // Reading and setting the flag in one locked step lets just one of several concurrent callers
    // show the card. It stays quiet until a successful switch resets the flag.
    notified = std::exchange(no_agent_notified_, true);
  }
  if (!notified) {
    cards_.ShowAsync(notification::SimpleCard(copy.no_agent_title, copy.no_agent_body,
                                              notification::kCardError, 5));
  }
  return false;
}

void AgentRuntime::SyncCodexDesktopPresence(HealthState& state, const std::string& current) {
  const bool running = deps_.codex_desktop_running();
  auto it = state.recorded.find(kCodexID);
  // A missing entry counts as running. On the first tick a running app is therefore no news, while
  // a closed one is handled as if it had just closed, which starts the fallback at once.
  const bool before = it == state.recorded.end() || it->second;
  state.recorded[kCodexID] = running;
  // Sent on every tick, while the switching below happens only when the state changes.
  tray_.UpdateAgentStatus(kCodexID, running);
  if (running && !before) {
    log::Print("Codex 桌面端已打开");
    if (ShouldAutoSwitchTo(kCodexID, current)) SwitchDefaultToOnlineAgent(kCodexID, true);
  } else if (!running && before) {
    log::Print("Codex 桌面端未运行");
    if (current == kCodexID) {
      // Asked first so that having no candidate ends in a log line and not in the "no agent" card.
      // An agent coming online later takes over through ShouldAutoSwitchTo, because the current
      // one is then offline.
      if (!FallbackAgentFor(kCodexID).empty()) {
        SwitchToFallbackAgent(kCodexID);
      } else {
        log::Print("Codex 桌面端未运行，暂无其他可用智能体，等其他智能体上线");
      }
    }
  }
}

std::vector<std::string> AgentRuntime::ScanAndRegisterDiscoveredAgents(
    const std::vector<AgentInfo>& found) {
  std::vector<std::string> added;
  const std::string distribution = settings_.Current().distribution;
  for (const AgentInfo& info : found) {
    if (!deps_.seams.supported(distribution, info.name) || manager_.HasAgent(info.name)) continue;
    std::shared_ptr<agent::Agent> made = deps_.seams.create(info, "");
    // Checked again after creation, since the agent's own name can differ from the discovered one
    // and may already be registered.
    if (!made || made->Name().empty() || manager_.HasAgent(made->Name())) continue;
    // Copied before made is moved into the registration call.
    const std::string name = made->Name();
    RegisterAgentWithFactory(manager_, deps_.seams, info, std::move(made));
    added.push_back(name);
    log::Printf("动态发现并注册智能体: %s", name);
    tray_.AddAgentWithStatus(name, true);
    // Read anew for each agent, because an earlier one in the same pass may already have become
    // the default.
    const std::string current = manager_.GetDefault();
    if (current.empty()) {
      // The first agent ever becomes the default without a card, since nothing was switched away
      // from.
      SwitchDefaultToOnlineAgent(name, false);
    } else if (ShouldAutoSwitchTo(name, current)) {
      SwitchDefaultToOnlineAgent(name, true);
    }
  }
  return added;
}

// One health pass. An unreachable companion gets a grace period only when it is the default and
// was last recorded online; otherwise it is marked offline at once. state belongs to the health
// loop and carries the recorded presence and the failure count between ticks.
void AgentRuntime::HealthTick(HealthState& state) {
  const std::string current = manager_.GetDefault();
  if (manager_.HasAgent(kCompanionID)) {
    std::shared_ptr<agent::Agent> a = manager_.GetAgent(kCompanionID);
    auto* http = dynamic_cast<agent::HTTPAgent*>(a.get());
    const bool online = http != nullptr && bridge_.Reachable(http->Endpoint());
    auto it = state.recorded.find(kCompanionID);
    // Unlike Codex, a missing entry counts as offline, so the first successful probe is treated as
    // the companion coming online and may switch to it.
    const bool before = it != state.recorded.end() && it->second;
    if (online) {
      if (state.failures > 0) {
        log::Printf("Mavlin bridge 已恢复，忽略短暂不可达: transient_failures=%d", state.failures);
        state.failures = 0;
      }
      tray_.UpdateAgentStatus(kCompanionID, true);
      if (!before) {
        log::Printf("Mavlin bridge 上线: %s", http->Endpoint());
        if (ShouldAutoSwitchTo(kCompanionID, current)) {
          SwitchDefaultToOnlineAgent(kCompanionID, true);
        }
      }
      state.recorded[kCompanionID] = true;
    } else if (!before || current != kCompanionID) {
      // Nobody depends on the companion here, so no retries are needed before showing it offline.
      tray_.UpdateAgentStatus(kCompanionID, false);
      state.recorded[kCompanionID] = false;
    } else {
      std::shared_ptr<agent::Task> task = manager_.GetCurrentTask();
      const agent::TaskStatus status = task ? task->Snapshot().first : agent::TaskStatus::kPending;
      // A task in progress is taken as a sign of life: the failure is not counted and the record
      // stays online. The return also skips the Codex check for this tick.
      if (status == agent::TaskStatus::kRunning || status == agent::TaskStatus::kStreaming) {
        tray_.UpdateAgentStatus(kCompanionID, true);
        log::Print("Mavlin bridge 暂时无响应，但有任务执行中，跳过切换");
        return;
      }
      ++state.failures;
      // With a limit of 3, failures 1 and 2 keep the tray online and return; failure 3 falls
      // through and switches. One reachable tick in between sets the count back to 0.
      if (state.failures < kCompanionFailuresToSwitch) {
        tray_.UpdateAgentStatus(kCompanionID, true);
        log::Printf("Mavlin bridge 暂时无响应，等待重试: consecutive_failures=%d/%d",
                    state.failures, kCompanionFailuresToSwitch);
        return;
      }
      tray_.UpdateAgentStatus(kCompanionID, false);
      log::Printf("Mavlin bridge 连续 %d 次不可达，自动切换", state.failures);
      SwitchToFallbackAgent(kCompanionID);
      state.failures = 0;
      // Recorded as offline whether or not a fallback was found, so following ticks do not count
      // failures again and the next success is seen as a return.
      state.recorded[kCompanionID] = false;
    }
  }
  if (manager_.HasAgent(kCodexID)) SyncCodexDesktopPresence(state, current);
}

// ---- the loops ----

void AgentRuntime::StartAgentDiscoveryLoop() {
  base::MutexLock lock(loops_mu_);
  // A second start does nothing until StopLoops has reset the flag.
  if (loops_started_) return;
  loops_started_ = true;
  // Health: a check every period on the clock's grid from now; a slow check skips ticks.
  const base::Duration period = deps_.health_period;
  // state and next live inside the callback, so each start begins with empty records and a new
  // grid.
  health_.Start(
      health_sequence_, period,
      [this, state = HealthState{}, next = clock_.Now() + period,
       period]() mutable -> std::optional<base::Duration> {
        if (!log::RunGuarded("智能体健康检查循环", [&] { HealthTick(state); })) return std::nullopt;
        // Advances along the grid instead of adding a period to the finish time. With a 10 s
        // period, a tick due at 10 that ends at 34 moves next through 20 and 30 to 40 and waits 6
        // s. The loop's <= keeps the returned delay above zero.
        next += period;
        const base::SteadyTime now = clock_.Now();
        while (next <= now) next += period;
        return next - now;
      });
  // Discovery: a pass at once, then the fast period within the fast window, then the slow one.
  discovery_.Start(
      discovery_sequence_, base::Duration::zero(),
      [this, start = clock_.Now()]() -> std::optional<base::Duration> {
        if (!log::RunGuarded("智能体发现循环",
                             [&] { ScanAndRegisterDiscoveredAgents(deps_.seams.discover()); })) {
          return std::nullopt;
        }
        // start is captured when the loop is set up, so the fast window is measured from then and
        // not from the last agent found.
        return clock_.Now() - start < deps_.discovery_fast_window ? deps_.discovery_fast_period
                                                                  : deps_.discovery_slow_period;
      });
}

void AgentRuntime::RequestStop() {
  // Only asks the loops to stop. loops_started_ stays true, so they cannot be started again until
  // StopLoops has run.
  base::MutexLock lock(loops_mu_);
  health_.RequestStop();
  discovery_.RequestStop();
}

void AgentRuntime::StopLoops() {
  base::MutexLock lock(loops_mu_);
  health_.Stop();
  discovery_.Stop();
  // Reset under the same lock, which allows a later StartAgentDiscoveryLoop to start both loops
  // afresh.
  loops_started_ = false;
}

// ---- a spoken task ----

void AgentRuntime::SendToAgent(std::string_view spoken) {
  // An owned copy, because a "new task" phrase may replace it with just the body that follows.
  std::string text(spoken);
  task_cards_.ShowTaskStatusVoiceQueryHint(text);
  std::string current = manager_.GetDefault();
  if (current == kCodexID) {
    const CodexNewTask asked = CodexNewTaskText(text);
    if (asked.requested) {
      // If the new session cannot be made, text keeps the whole utterance and is still sent to the
      // current one, so the user's words are not lost.
      if (auto slot = manager_.StartNewSession(kCodexID); !slot) {
        log::Error("按「新任务」新建 Codex 任务失败", "err", slot.error());
      } else {
        log::Info("语音以「新任务」开头，已新建 Codex 任务", "bodyRunes",
                  base::RuneCount(asked.body));
        // The phrase was spoken alone: the empty task is ready, so confirm it and send nothing.
        if (asked.body.empty()) {
          const product::CopySet copy = Texts();
          cards_.ShowAsync(notification::SimpleCard(copy.new_task_created_title,
                                                    copy.new_task_created_body,
                                                    notification::kCardSuccess, 2));
          return;
        }
        text = asked.body;
      }
    }
  }
  // Shown before the reachability probe and the send, either of which may take time. From here on
  // each way out has to clear it.
  task_cards_.ShowPreTaskThinkingCardCompletingOwner(current, "");
  if (current == kCompanionID && manager_.HasAgent(kCompanionID) &&
      dynamic_cast<agent::HTTPAgent*>(manager_.GetAgent(kCompanionID).get()) != nullptr &&
      !CompanionReachable(kCompanionID)) {
    log::Warn("默认智能体的 bridge 不可达，尝试切换", "agent", current);
    if (!SwitchToFallbackAgent(kCompanionID)) {
      // No apology card is added here, since SwitchToFallbackAgent has already handled the "no
      // agent" notice.
      task_cards_.ClearPreShownThinkingCard();
      return;
    }
    // The fallback changed the default, so it is read again before a session is opened for it.
    // Failure to open one is only logged, and the task is sent anyway.
    current = manager_.GetDefault();
    if (auto slot = manager_.StartNewSession(current); !slot) {
      log::Error("切换 fallback 后新建任务失败", "agent", current, "err", slot.error());
    }
  }
  // Timed on the steady clock around SendTask alone; the probe and the fallback are not included.
  const base::SteadyTime start = clock_.Now();
  auto sent = manager_.SendTask(base::Context::Background(), text);
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start).count();
  // Cleared on success and failure alike, and before the error card goes up.
  task_cards_.ClearPreShownThinkingCard();
  if (!sent) {
    log::Error("发送任务失败", "err", sent.error(), "elapsedMs", elapsed_ms);
    const product::CopySet copy = Texts();
    cards_.ShowAsync(notification::SimpleCard(copy.send_failed_title, copy.send_failed_body,
                                              notification::kCardError, 5));
    return;
  }
  const std::shared_ptr<agent::Task>& task = *sent;
  log::Info("任务已提交", "id", task->id, "session", task->session_id, "agent", task->agent,
            "elapsedMs", elapsed_ms);
}

void AgentRuntime::OpenLatestCodexTask() {
  core::OpenLatestCodexTask(&manager_, deps_.store.get(), cards_);
}

}  // namespace korvalune::core
