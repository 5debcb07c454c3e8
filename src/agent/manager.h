// The registry of agents and owner of the task slots. It picks the slot a spoken text goes
// to (or steers the running turn), runs each task on a worker of its own, keeps the slot list
// in the session store and reports every change through two callbacks, always after
// releasing its lock.
//
// Agent calls and callbacks run without the manager's lock; a factory runs under it and must
// not call the manager. An archive cancels the task's context under the lock, so what an agent
// registers on that context must be short and must not call the manager either.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/session_store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/blocking_pool.h"

namespace korvalune::agent {

// The most slots listed and stored.
inline constexpr std::size_t kMaxListedSessions = 8;

class Manager {
 public:
  using TaskCallback = std::function<void(const std::shared_ptr<Task>&)>;
  using SessionsCallback =
      std::function<void(const std::string& active_id, const std::vector<TaskSession>& slots)>;

  struct ActivatedSession {
    TaskSession session;
    bool created = false;
  };

  // The clock gives slot ids and time stamps; it must outlive the manager.
  explicit Manager(base::Clock& clock = base::RealClock());
  // Cancels the tasks still running and waits for every worker.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Register(const std::string& id, std::shared_ptr<Agent> agent);
  void RegisterFactory(const std::string& id, AgentFactory factory);
  bool HasAgent(std::string_view id) const;
  std::shared_ptr<Agent> GetAgent(std::string_view id) const;
  // Registered ids in byte order.
  std::vector<std::string> GetRegisteredNames() const;
  // The instance that serves a slot, or null before its first task and after archiving.
  std::shared_ptr<Agent> SessionRunner(std::string_view slot_id) const;

  void SetDefault(std::string id);
  std::string GetDefault() const;
  std::string GetActiveSessionID() const;
  // The newest slots that are not archived, newest first, at most eight.
  std::vector<TaskSession> ListSessions() const;
  // The running task of the active slot, else the task started last (may be null).
  std::shared_ptr<Task> GetCurrentTask() const;

  base::Result<ActivatedSession> SetDefaultAndActivateSession(const std::string& id);
  bool SetActiveSession(const std::string& slot_id);
  base::Result<TaskSession> StartNewSession(const std::string& id);
  bool ArchiveSession(const std::string& slot_id);

  // Hands a text to the default agent: steers the running turn of the active slot when its
  // agent can take it, otherwise starts a task in the chosen slot.
  base::Result<std::shared_ptr<Task>> SendTask(const base::Context& ctx, std::string_view text);

  void OnTaskUpdate(TaskCallback callback);
  // Installs the slot-list callback and calls it once at once with the current list.
  void OnSessionsUpdate(SessionsCallback callback);

  // Attaches the store and restores the slots it holds (replacing any made before).
  void SetSessionStore(std::shared_ptr<SessionStore> store);

  // Warms the registered shared instance on a background worker.
  void WarmupAgent(const std::string& id);
  // Cancels every running task and closes every instance.
  void CloseAll();

 private:
  struct RunningTask {
    std::shared_ptr<Task> task;
    base::CancelFunc cancel;
    std::shared_ptr<Agent> agent;
  };
  // A text that came while the slot's turn could not take it (not started yet, or just
  // ended): its task waits to run as the slot's next turn.
  struct FollowUp {
    std::shared_ptr<Task> task;
    base::Context ctx;
  };
  struct SessionsReport {
    SessionsCallback callback;
    std::string active_id;
    std::vector<TaskSession> slots;
    void Deliver() const {
      if (callback) callback(active_id, slots);
    }
  };

  bool HasAgentLocked(std::string_view id) const KORVALUNE_REQUIRES_SHARED(mu_);
  std::vector<TaskSession> SessionSnapshotsLocked() const KORVALUNE_REQUIRES_SHARED(mu_);
  SessionsReport SessionsReportLocked() const KORVALUNE_REQUIRES_SHARED(mu_);
  void SyncDefaultToActiveSessionLocked() KORVALUNE_REQUIRES(mu_);
  std::string PickNewestSessionLocked() const KORVALUNE_REQUIRES_SHARED(mu_);
  TaskSession* PickNewestSessionForAgentLocked(std::string_view agent) KORVALUNE_REQUIRES(mu_);
  TaskSession& CreateSessionLocked(const std::string& agent, std::string_view text)
      KORVALUNE_REQUIRES(mu_);
  base::Result<TaskSession*> SelectSessionForSendLocked(std::string_view text)
      KORVALUNE_REQUIRES(mu_);
  base::Result<std::shared_ptr<Agent>> AgentForSessionLocked(const std::string& slot_id,
                                                             const std::string& agent)
      KORVALUNE_REQUIRES(mu_);
  void PersistSessionsLocked() KORVALUNE_REQUIRES(mu_);

  void ExecuteTask(const base::Context& ctx, const std::shared_ptr<Task>& task,
                   const std::shared_ptr<Agent>& agent) KORVALUNE_EXCLUDES(mu_);
  base::Error MarkStreamUpdate(const base::Context& ctx, const std::shared_ptr<Task>& task,
                               const StreamUpdate& update) KORVALUNE_EXCLUDES(mu_);
  void FinishTask(const std::shared_ptr<Task>& task, TaskStatus status, std::string response)
      KORVALUNE_EXCLUDES(mu_);

  base::Clock& clock_;
  std::shared_ptr<SessionStore> store_ KORVALUNE_GUARDED_BY(mu_);
  // Taken before the session store's lock and a task's lock (the manager saves slots and sets
  // task results while it holds its own).
  mutable base::SharedMutex mu_ KORVALUNE_ACQUIRED_BEFORE(store_->mu_, current_task_->mu_);
  std::map<std::string, std::shared_ptr<Agent>, std::less<>> agents_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::string, AgentFactory, std::less<>> factories_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Agent>, std::less<>> session_runners_
      KORVALUNE_GUARDED_BY(mu_);
  std::map<std::string, TaskSession, std::less<>> sessions_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::string, RunningTask, std::less<>> running_tasks_ KORVALUNE_GUARDED_BY(mu_);
  // Texts waiting for their slot's turn, by slot id.
  std::map<std::string, std::deque<FollowUp>, std::less<>> follow_ups_ KORVALUNE_GUARDED_BY(mu_);
  std::string default_agent_ KORVALUNE_GUARDED_BY(mu_);
  std::string active_session_id_ KORVALUNE_GUARDED_BY(mu_);
  std::shared_ptr<Task> current_task_ KORVALUNE_GUARDED_BY(mu_);
  std::atomic<std::int64_t> task_seq_{0};
  std::atomic<std::int64_t> session_seq_{0};
  TaskCallback on_task_update_ KORVALUNE_GUARDED_BY(mu_);
  SessionsCallback on_sessions_update_ KORVALUNE_GUARDED_BY(mu_);

  // Last member: destroyed first, so workers end while everything they use still exists.
  base::BlockingPool workers_;
};

}  // namespace korvalune::agent
