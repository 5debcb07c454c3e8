// The agent runtime: which agent a spoken task goes to and in which task slot, kept current
// while the process runs. It registers the agents at construction, answers the tray (agents
// online, task slots), carries out the user's choices (switch agent, new, switch or end a
// slot), watches the companion bridge and the Codex desktop application (the health loop) and
// registers agents that appear later (the discovery loop), switching the default agent away from
// one that stops answering and back to one that returns. Task cards are its TaskCards.
//
// Threads: tray operations on the tray's callback workers, SendToAgent on the voice worker, the
// loops as two repeating tasks (started by StartAgentDiscoveryLoop, stopped by StopLoops), each
// on a sequence of its own (on the runtime's clock) whose thread runs its checks: a slow check
// of one loop never holds up the other, and a tick wakes one thread.
// Locks: notice_mu_ is a leaf; the App's configuration lock is taken only through the
// calls of AgentSettings, never while another lock of this object is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/manager.h"
#include "agent/session_store.h"
#include "base/blocking_repeating_task.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sequence.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "core/shared/card_service.h"
#include "core/shared/lock_order.h"
#include "core/shared/tray_service.h"
#include "core/tasks/agent_setup.h"
#include "core/tasks/task_cards.h"
#include "systray/tray.h"

namespace korvalune::core {

// The live configuration as the agent runtime reads and changes it. Called on the tray's
// callback workers, the voice worker and the loops' workers, never while a lock of the runtime
// is held.
class AgentSettings {
 public:
  // A copy of the live configuration, read under the App's configuration lock.
  virtual config::Config Current() const = 0;
  // Runs fn on the live configuration under the App's configuration lock (write side).
  virtual void Update(const std::function<void(config::Config&)>& fn) = 0;
  // Writes the configuration to its file; called from inside Update.
  virtual base::Error Save(const config::Config& cfg) = 0;
  // Recognised text as the log may show it (redacted when the diagnostics settings say so).
  virtual std::string RedactForLog(std::string_view text) const = 0;

 protected:
  ~AgentSettings() = default;
};

// The companion bridge's health check: whether the bridge at endpoint answers (one bounded
// request). Called by the health loop, the tray's status and the voice worker.
class CompanionBridgeProbe {
 public:
  virtual bool Reachable(std::string_view endpoint) const = 0;

 protected:
  ~CompanionBridgeProbe() = default;
};

class AgentRuntime final : public TaskCardsHost {
 public:
  struct Deps {
    base::Clock* clock = nullptr;  // the real clock when null
    agent::Manager* manager = nullptr;
    std::shared_ptr<agent::SessionStore> store;
    AgentSeams seams;              // completed with WithDefaults
    CardService* cards = nullptr;  // DefaultCardService when null
    TrayService* tray = nullptr;   // DefaultTrayService when null
    // Whether the Codex desktop application runs (up to 500 ms); agent::CodexDesktopRunning
    // when empty.
    std::function<bool()> codex_desktop_running;

    base::Duration health_period = std::chrono::seconds(3);
    base::Duration discovery_fast_period = std::chrono::seconds(3);
    base::Duration discovery_slow_period = std::chrono::seconds(30);
    base::Duration discovery_fast_window = std::chrono::seconds(60);
  };

  // The health loop's own state: the last recorded status of the companion and of Codex, and
  // the consecutive failed companion checks.
  struct HealthState {
    std::map<std::string, bool, std::less<>> recorded;
    int failures = 0;
  };

  // settings and bridge outlive the runtime.
  AgentRuntime(Deps deps, AgentSettings& settings, CompanionBridgeProbe& bridge);
  // Stops the loops and the result cards.
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  // Construction: the companion bring-up (not embedded), discovery, registration, the default.
  void RegisterAtConstruction(const config::Config& cfg, bool embedded);
  // The manager's callbacks: the tray's slot list and the task cards, then the extra ones.
  void InstallHandlers(agent::Manager::SessionsCallback extra_slots,
                       agent::Manager::TaskCallback extra_task);

  // The tray.
  std::map<std::string, bool> GetAgentStatus() const;
  std::vector<systray::TaskSlotState> GetTaskSlots() const;
  base::Error NewTaskSlot();
  bool SwitchTaskSlot(const std::string& id);
  bool ArchiveTaskSlot(const std::string& id);
  void SwitchAgent(const std::string& name);
  bool TrySwitchAgent(const std::string& name);

  // Makes the slot active and its agent the default (saving a changed default); false for an
  // unknown or archived slot. The task cards call it before a result card.
  bool ActivateTaskSlot(const std::string& id) override;
  // The task cards' locale and log redaction: the configuration's.
  std::string Locale() const override;
  std::string RedactForLog(std::string_view text) const override;
  // Switches the default to the first usable other agent of the menu order, with a card;
  // without one, the no-agent card once until a later switch succeeds.
  bool SwitchToFallbackAgent(const std::string& unavailable);

  // A spoken task: the status-question card, a Codex new-task prefix, the thinking card, the
  // fallback when the companion's bridge does not answer, then the manager.
  void SendToAgent(std::string_view text);
  // The action that opens the active slot's Codex thread.
  void OpenLatestCodexTask();
  TaskCards& Cards() { return task_cards_; }

  // The loops; StopLoops ends both and waits for a check that has started. Both safe to call
  // more than once; RequestStop only asks (no check starts after it). A start after StopLoops
  // starts them again.
  void StartAgentDiscoveryLoop();
  void RequestStop();
  void StopLoops();

  // The steps of the loops and the rules behind them.
  void HealthTick(HealthState& state);
  std::vector<std::string> ScanAndRegisterDiscoveredAgents(const std::vector<AgentInfo>& found);
  void SyncCodexDesktopPresence(HealthState& state, const std::string& current);
  bool AgentOnline(const std::string& name) const;
  bool ShouldAutoSwitchTo(const std::string& target, const std::string& current) const;
  void SwitchDefaultToOnlineAgent(const std::string& name, bool show_card);
  std::string FallbackAgentFor(const std::string& unavailable) const;

 private:
  product::CopySet Texts() const;
  void SaveDefaultAgent(const std::string& name, bool user_selected, bool only_when_changed,
                        const std::string& previous);
  bool CompanionReachable(const std::string& name) const;

  Deps deps_;
  AgentSettings& settings_;
  CompanionBridgeProbe& bridge_;
  base::Clock& clock_;
  agent::Manager& manager_;
  CardService& cards_;
  TrayService& tray_;
  TaskCards task_cards_;

  mutable base::Mutex notice_mu_{base::LockRank::kLeaf, "AgentRuntime::notice_mu_"};
  bool no_agent_notified_ KORVALUNE_GUARDED_BY(notice_mu_) = false;

  // The loops: taken only by Start and Stop, held while Stop waits for them. The tasks are
  // declared after the sequences they run on, so they stop before those go.
  base::Mutex loops_mu_{base::LockRank::kAgentLoops, "AgentRuntime::loops_mu_"};
  base::Sequence health_sequence_{"agent-health", clock_};
  base::Sequence discovery_sequence_{"agent-discover", clock_};
  bool loops_started_ KORVALUNE_GUARDED_BY(loops_mu_) = false;
  base::BlockingRepeatingTask health_ KORVALUNE_GUARDED_BY(loops_mu_);
  base::BlockingRepeatingTask discovery_ KORVALUNE_GUARDED_BY(loops_mu_);
};

}  // namespace korvalune::core
