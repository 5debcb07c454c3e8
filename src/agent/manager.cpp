/*
 * Keeps the task slots of the registered agents and runs the texts sent to them as turns on worker
 * threads. A sent text steers the running turn, waits behind it, or starts a turn in a slot chosen
 * for the default agent; ExecuteTask then drives the agent, and FinishTask records the outcome and
 * may start the next queued text. Slots, running turns, queues and callbacks are shared under mu_,
 * and the helpers whose names end in Locked expect the caller to hold it. State changes are
 * persisted under the lock, while callbacks and slot reports are copied there and delivered after
 * its release, so a callback can call back into the manager.
 */
#include "agent/manager.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/text.h"
#include "base/blocking_pool.h"
#include "log/crash_guard.h"
#include "log/plain.h"

namespace korvalune::agent {

namespace {

base::Error NoDefaultAgent() { return base::Error("未设置默认智能体"); }
base::Error NotRegistered(std::string_view id) { return base::Errorf("智能体 %s 未注册", id); }

std::int64_t UnixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The status is stored as its text code, which SetSessionStore turns back with TaskStatusFromCode
// when the slots are restored.
TaskSlotData ToSlotData(const TaskSession& s) {
  TaskSlotData d;
  d.id = s.id;
  d.agent = s.agent;
  d.title = s.title;
  d.status = std::string(TaskStatusCode(s.status));
  d.last_response = s.last_response;
  d.turns = s.turns;
  d.created_at = s.created_at;
  d.updated_at = s.updated_at;
  d.archived = s.archived;
  return d;
}

}  // namespace

Manager::Manager(base::Clock& clock) : clock_(clock) {}

// Workers capture a raw this, so the members must outlive them: the running turns are cancelled
// first to let the join end sooner. The cancel functions are copied out because a finishing worker
// needs mu_ for FinishTask and erases its own entry there.
Manager::~Manager() {
  std::vector<base::CancelFunc> cancels;
  {
    base::WriterLock lock(mu_);
    for (auto& [id, running] : running_tasks_) cancels.push_back(running.cancel);
  }
  for (auto& cancel : cancels) cancel();
  workers_.Join();
}

// ---- registry and getters ----

void Manager::Register(const std::string& id, std::shared_ptr<Agent> agent) {
  // Replaces an agent registered under the same id. A slot that already has a cached runner keeps
  // using that one until it is archived.
  base::WriterLock lock(mu_);
  agents_[id] = std::move(agent);
}

// A factory alone does not make an id known, since HasAgentLocked looks only in agents_. The id
// must be registered as well before slots can be made for it.
void Manager::RegisterFactory(const std::string& id, AgentFactory factory) {
  base::WriterLock lock(mu_);
  factories_[id] = std::move(factory);
}

bool Manager::HasAgentLocked(std::string_view id) const { return agents_.contains(id); }

bool Manager::HasAgent(std::string_view id) const {
  base::ReaderLock lock(mu_);
  return HasAgentLocked(id);
}

std::shared_ptr<Agent> Manager::GetAgent(std::string_view id) const {
  base::ReaderLock lock(mu_);
  auto it = agents_.find(id);
  return it == agents_.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::GetRegisteredNames() const {
  base::ReaderLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [id, agent] : agents_) names.push_back(id);  // std::map: byte order
  return names;
}

// Null until the slot's first turn is prepared, because AgentForSessionLocked fills the entry on
// demand.
std::shared_ptr<Agent> Manager::SessionRunner(std::string_view slot_id) const {
  base::ReaderLock lock(mu_);
  auto it = session_runners_.find(slot_id);
  return it == session_runners_.end() ? nullptr : it->second;
}

// The id is not checked here; an unknown one shows up as an error from SendTask. The active slot
// stays as it is, unlike in SetDefaultAndActivateSession.
void Manager::SetDefault(std::string id) {
  base::WriterLock lock(mu_);
  default_agent_ = std::move(id);
}

std::string Manager::GetDefault() const {
  base::ReaderLock lock(mu_);
  return default_agent_;
}

std::string Manager::GetActiveSessionID() const {
  base::ReaderLock lock(mu_);
  return active_session_id_;
}

std::vector<TaskSession> Manager::ListSessions() const {
  base::ReaderLock lock(mu_);
  return SessionSnapshotsLocked();
}

// Prefers the turn running in the active slot. Otherwise it returns the task started last, which
// may have ended or belong to another slot, and null when none was started.
std::shared_ptr<Task> Manager::GetCurrentTask() const {
  base::ReaderLock lock(mu_);
  if (auto it = running_tasks_.find(active_session_id_); it != running_tasks_.end()) {
    return it->second.task;
  }
  return current_task_;
}

// ---- derived values ----

std::vector<TaskSession> Manager::SessionSnapshotsLocked() const {
  // Copies the slots, so the result stays valid after the lock is released. The same list serves
  // the listeners and the store, so the cap below also limits what is persisted.
  std::vector<TaskSession> out;
  for (const auto& [id, s] : sessions_) {
    if (!s.archived) out.push_back(s);
  }
  std::sort(out.begin(), out.end(),
            [](const TaskSession& a, const TaskSession& b) { return a.updated_at > b.updated_at; });
  if (out.size() > kMaxListedSessions) out.resize(kMaxListedSessions);
  return out;
}

// Bundles the callback with the state it will be given, both taken under one lock, so that Deliver
// can run unlocked without reading the manager again.
Manager::SessionsReport Manager::SessionsReportLocked() const {
  return SessionsReport{on_sessions_update_, active_session_id_, SessionSnapshotsLocked()};
}

// Makes the default agent follow the active slot. The default is left alone when the slot is
// missing, archived, has no agent or names one that is not registered.
void Manager::SyncDefaultToActiveSessionLocked() {
  if (active_session_id_.empty()) return;
  auto it = sessions_.find(active_session_id_);
  if (it == sessions_.end()) return;
  const TaskSession& s = it->second;
  if (s.archived || s.agent.empty() || !HasAgentLocked(s.agent)) return;
  default_agent_ = s.agent;
}

std::string Manager::PickNewestSessionLocked() const {
  const TaskSession* newest = nullptr;
  for (const auto& [id, s] : sessions_) {
    if (s.archived) continue;
    // The strict comparison settles equal times in favour of the slot met first, which is the one
    // with the lower id in map order.
    if (!newest || s.updated_at > newest->updated_at) newest = &s;
  }
  return newest ? newest->id : std::string();
}

// May return a busy slot; a caller that wants to start a turn has to check that itself, as
// SelectSessionForSendLocked does. The pointer refers into sessions_ and is valid only while the
// lock is held.
TaskSession* Manager::PickNewestSessionForAgentLocked(std::string_view agent) {
  TaskSession* newest = nullptr;
  for (auto& [id, s] : sessions_) {
    if (s.archived || s.agent != agent) continue;
    if (!newest || s.updated_at > newest->updated_at) newest = &s;
  }
  return newest;
}

// ---- slots ----

TaskSession& Manager::CreateSessionLocked(const std::string& agent, std::string_view text) {
  // The counter feeds both the id and the title. For example, the third slot, made at
  // 1700000000000 ms, gets the id "slot_1700000000000_3"; the counter keeps slots made within the
  // same millisecond apart.
  const std::int64_t n = ++session_seq_;
  const base::WallTime now = clock_.WallNow();
  TaskSession s;
  s.id = base::Sprintf("slot_%d_%d", UnixMillis(now), n);
  s.agent = agent;
  s.title = SessionTitleFromText(text, n);
  s.created_at = now;
  s.updated_at = now;
  auto [it, inserted] = sessions_.insert_or_assign(s.id, std::move(s));
  return it->second;
}

// Tries the active slot, then the default agent's newest slot, then creates one. Only the newest
// is considered: when it is busy, a new slot is made even if an older one is idle. The chosen slot
// becomes the active one.
base::Result<TaskSession*> Manager::SelectSessionForSendLocked(std::string_view text) {
  auto retitle = [&](TaskSession& s) {
    // A slot opened without text has only a placeholder title, so the first text sent to it names
    // it. After the first turn a non-empty title stays.
    if (s.title.empty() || s.turns == 0) s.title = SessionTitleFromText(text, session_seq_.load());
  };
  if (auto it = sessions_.find(active_session_id_); it != sessions_.end()) {
    TaskSession& a = it->second;
    // Both the status and running_tasks_ are checked, so a slot gets a second turn only when
    // neither shows one in progress.
    if (a.agent == default_agent_ && !a.archived && !a.IsBusy() && !running_tasks_.contains(a.id) &&
        HasAgentLocked(a.agent)) {
      retitle(a);
      return &a;
    }
  }
  if (!HasAgentLocked(default_agent_)) return std::unexpected(NotRegistered(default_agent_));
  if (TaskSession* p = PickNewestSessionForAgentLocked(default_agent_);
      p && !p->IsBusy() && !running_tasks_.contains(p->id)) {
    retitle(*p);
    active_session_id_ = p->id;
    return p;
  }
  TaskSession& created = CreateSessionLocked(default_agent_, text);
  active_session_id_ = created.id;
  return &created;
}

// Gives a slot the same agent instance for all its turns, so a conversation held inside the agent
// carries on. A factory makes a separate instance per slot; without one, the slots share the
// registered agent. The factory runs with mu_ held.
base::Result<std::shared_ptr<Agent>> Manager::AgentForSessionLocked(const std::string& slot_id,
                                                                    const std::string& agent) {
  if (auto it = session_runners_.find(slot_id); it != session_runners_.end()) return it->second;
  if (auto it = factories_.find(agent); it != factories_.end()) {
    std::shared_ptr<Agent> instance = it->second ? it->second(slot_id) : nullptr;
    if (!instance) return std::unexpected(base::Errorf("智能体 %s 创建失败", agent));
    session_runners_[slot_id] = instance;
    return instance;
  }
  auto it = agents_.find(agent);
  if (it == agents_.end() || !it->second) return std::unexpected(NotRegistered(agent));
  session_runners_[slot_id] = it->second;
  return it->second;
}

void Manager::PersistSessionsLocked() {
  // Without a store the manager works in memory only.
  if (!store_) return;
  std::vector<TaskSlotData> slots;
  for (const TaskSession& s : SessionSnapshotsLocked()) slots.push_back(ToSlotData(s));
  store_->SaveTaskSlots(active_session_id_, std::move(slots));
}

base::Result<Manager::ActivatedSession> Manager::SetDefaultAndActivateSession(
    const std::string& id) {
  base::WriterLock lock(mu_);
  if (id.empty()) return std::unexpected(NoDefaultAgent());
  if (!HasAgentLocked(id)) return std::unexpected(NotRegistered(id));
  default_agent_ = id;
  bool created = false;
  // Reuses the agent's newest slot even if it is busy, since activating it starts no turn.
  TaskSession* slot = PickNewestSessionForAgentLocked(id);
  if (!slot) {
    slot = &CreateSessionLocked(id, "");
    created = true;
  }
  active_session_id_ = slot->id;
  PersistSessionsLocked();
  // The slot is copied while the lock is held, because another thread may change it as soon as the
  // lock is released.
  ActivatedSession result{*slot, created};
  SessionsReport report = SessionsReportLocked();
  lock.Unlock();
  report.Deliver();
  return result;
}

bool Manager::SetActiveSession(const std::string& slot_id) {
  base::WriterLock lock(mu_);
  auto it = sessions_.find(slot_id);
  if (it == sessions_.end() || it->second.archived) return false;
  active_session_id_ = slot_id;
  // Switching slots also switches the default agent, so the next text goes to the agent of the
  // slot just chosen.
  SyncDefaultToActiveSessionLocked();
  PersistSessionsLocked();
  SessionsReport report = SessionsReportLocked();
  lock.Unlock();
  report.Deliver();
  return true;
}

base::Result<TaskSession> Manager::StartNewSession(const std::string& id) {
  base::WriterLock lock(mu_);
  // An empty id means the default agent. It is copied, as default_agent_ may change later.
  const std::string agent = id.empty() ? default_agent_ : id;
  if (agent.empty()) return std::unexpected(NoDefaultAgent());
  if (!HasAgentLocked(agent)) return std::unexpected(NotRegistered(agent));
  TaskSession& slot = CreateSessionLocked(agent, "");
  active_session_id_ = slot.id;
  PersistSessionsLocked();
  TaskSession copy = slot;
  SessionsReport report = SessionsReportLocked();
  lock.Unlock();
  report.Deliver();
  return copy;
}

bool Manager::ArchiveSession(const std::string& slot_id) {
  base::WriterLock lock(mu_);
  auto it = sessions_.find(slot_id);
  if (it == sessions_.end()) return false;
  TaskSession& slot = it->second;

  std::optional<RunningTask> running;
  if (auto rt = running_tasks_.find(slot_id); rt != running_tasks_.end()) {
    // The task shows as cancelled at once, without waiting for the agent to return. Taking its
    // entry out of running_tasks_ also leaves FinishTask nothing to erase when the worker gets
    // there.
    rt->second.task->SetResult(TaskStatus::kCancelled, "");
    running = std::move(rt->second);
    running_tasks_.erase(rt);
  }
  std::deque<FollowUp> queued;
  if (auto fu = follow_ups_.find(slot_id); fu != follow_ups_.end()) {
    queued = std::move(fu->second);
    follow_ups_.erase(fu);
  }
  for (FollowUp& f : queued) f.task->SetResult(TaskStatus::kCancelled, "");
  // The slot is marked and kept in sessions_ rather than erased, because the worker's late
  // FinishTask looks it up and relies on the flag to end the task as cancelled.
  slot.archived = true;
  slot.status = TaskStatus::kCancelled;
  slot.updated_at = clock_.WallNow();

  std::shared_ptr<Agent> runner;
  if (auto r = session_runners_.find(slot_id); r != session_runners_.end()) {
    runner = std::move(r->second);
    session_runners_.erase(r);
  }
  if (store_) store_->Delete(slot.agent + ":" + slot_id);

  // Runs after the slot is marked archived, so the search cannot pick it again. With no other slot
  // left the active id becomes empty.
  if (active_session_id_ == slot_id) {
    active_session_id_ = PickNewestSessionLocked();
    SyncDefaultToActiveSessionLocked();
  }
  PersistSessionsLocked();
  SessionsReport report = SessionsReportLocked();
  // Cancelled before the lock is released: a worker whose turn returns now sees the cancelled
  // context and cannot report a reply for the archived slot.
  if (running) running->cancel();
  // Only the queued tasks are reported from here, since they never had a worker. The running task
  // is reported by its own worker through FinishTask.
  TaskCallback on_queued = queued.empty() ? nullptr : on_task_update_;
  lock.Unlock();

  // Called after the unlock, so an agent that is slow to react does not block other users of the
  // manager.
  if (running && running->agent) running->agent->Cancel().IgnoreError();
  if (runner) runner->Close().IgnoreError();
  if (on_queued) {
    for (FollowUp& f : queued) on_queued(f.task);
  }
  report.Deliver();
  return true;
}

// ---- tasks ----

base::Result<std::shared_ptr<Task>> Manager::SendTask(const base::Context& ctx,
                                                      std::string_view text) {
  base::WriterLock lock(mu_);
  if (default_agent_.empty()) return std::unexpected(NoDefaultAgent());

  // A turn that runs in the active slot on a steerable agent takes the text instead.
  if (auto it = running_tasks_.find(active_session_id_); it != running_tasks_.end()) {
    auto slot = sessions_.find(active_session_id_);
    auto steerable = std::dynamic_pointer_cast<SteerableAgent>(it->second.agent);
    if (slot != sessions_.end() && slot->second.agent == default_agent_ && steerable) {
      // Copied before the unlock, because the slot and the running entry may be gone by the time
      // Steer returns.
      std::shared_ptr<Task> task = it->second.task;
      const std::string slot_id = slot->first;
      const std::string slot_title = slot->second.title;
      lock.Unlock();
      base::Error err = steerable->Steer(ctx, text);
      // The text joined the running turn, so the caller gets that turn's task and no new one is
      // created.
      if (!err) return task;
      // Only the absence of a turn to steer leads on to queueing or a fresh start; other errors go
      // straight to the caller.
      if (!base::As<NoRunningTurn>(err)) return std::unexpected(err);
      // The state may have changed while unlocked, so the running entry and the default agent are
      // looked up again instead of relying on the iterators above.
      lock.Lock();
      // The turn is starting or ending: the text waits to run as the slot's next turn. When
      // the turn is already gone, it starts a turn right away below.
      if (running_tasks_.contains(slot_id)) {
        // The task stays pending with the caller's context beside it, and FinishTask starts it or
        // ends it when the current turn is over.
        auto queued =
            std::make_shared<Task>(base::Sprintf("task_%d", ++task_seq_), std::string(text),
                                   default_agent_, slot_id, slot_title, TaskStatus::kPending);
        follow_ups_[slot_id].push_back(FollowUp{queued, ctx});
        TaskCallback on_task = on_task_update_;
        lock.Unlock();
        if (on_task) on_task(queued);
        return queued;
      }
      if (default_agent_.empty()) return std::unexpected(NoDefaultAgent());
    }
  }

  auto selected = SelectSessionForSendLocked(text);
  if (!selected) return std::unexpected(selected.error());
  TaskSession& slot = **selected;
  auto instance = AgentForSessionLocked(slot.id, slot.agent);
  if (!instance) return std::unexpected(instance.error());

  const std::int64_t n = ++task_seq_;
  // A child context lets an archive or shutdown stop this turn alone, while a cancelled caller
  // still stops it too.
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  auto task = std::make_shared<Task>(base::Sprintf("task_%d", n), std::string(text), slot.agent,
                                     slot.id, slot.title, TaskStatus::kRunning);
  slot.status = TaskStatus::kRunning;
  slot.turns++;
  slot.updated_at = clock_.WallNow();
  // Entered before the lock is released, so a concurrent SendTask sees the slot as taken and
  // cannot start a second turn in it.
  running_tasks_[slot.id] = RunningTask{task, cancel, *instance};
  current_task_ = task;
  PersistSessionsLocked();
  TaskCallback on_task = on_task_update_;
  SessionsReport report = SessionsReportLocked();
  lock.Unlock();

  // The start is reported before the worker exists, so it always comes before the task's
  // updates and its end.
  if (on_task) on_task(task);
  report.Deliver();
  workers_.Post([this, task_ctx = task_ctx, cancel = cancel, task, agent = *instance] {
    ExecuteTask(task_ctx, task, agent);
    cancel();  // releases the context's link to the caller's
  });
  return task;
}

void Manager::ExecuteTask(const base::Context& ctx, const std::shared_ptr<Task>& task,
                          const std::shared_ptr<Agent>& agent) {
  // Set just before FinishTask is called. If FinishTask itself throws, for instance from a
  // callback, the handler then only logs and does not finish the task a second time.
  bool finishing = false;
  try {
    ChatResult result;
    if (auto streaming = std::dynamic_pointer_cast<ProgressStreamingAgent>(agent)) {
      // The callback returns the context's error once the turn is cancelled, which lets the agent
      // notice in the middle of a stream.
      result = streaming->ChatStreamUpdates(ctx, task->text, [&](const StreamUpdate& update) {
        return MarkStreamUpdate(ctx, task, update);
      });
    } else {
      result = agent->Chat(ctx, task->text);
    }
    TaskStatus status = TaskStatus::kCompleted;
    std::string response = std::move(result.reply);
    // Cancellation wins over whatever the agent returned, so even a complete reply is dropped when
    // the context has ended.
    if (ctx.Done()) {
      status = TaskStatus::kCancelled;
      response.clear();
    } else if (result.error) {
      // A reply cut short keeps what arrived, after the reason it ended.
      status = TaskStatus::kFailed;
      const std::string_view partial = base::TrimSpace(response);
      // With the error "timeout" and the partial reply " abc ", the response is "timeout", a blank
      // line and "abc". A partial of blanks alone leaves just "timeout".
      response = partial.empty() ? result.error.Message()
                                 : base::Sprintf("%s\n\n%s", result.error.Message(), partial);
    }
    finishing = true;
    FinishTask(task, status, std::move(response));
  } catch (...) {
    const std::string value = log::CurrentExceptionText();
    log::LogPanic(base::Sprintf("智能体任务执行 task=%s session=%s agent=%s", task->id,
                                task->session_id, task->agent),
                  value);
    if (!finishing) {
      // FinishTask may throw here as well, and the guard keeps that from escaping the worker.
      // Without this call the slot would stay busy and its queue would never move.
      log::RunGuarded(base::Sprintf("智能体任务执行 task=%s", task->id), [&] {
        FinishTask(task, TaskStatus::kFailed, base::Sprintf("智能体任务执行异常: %v", value));
      });
    }
  }
}

base::Error Manager::MarkStreamUpdate(const base::Context& ctx, const std::shared_ptr<Task>& task,
                                      const StreamUpdate& update) {
  base::WriterLock lock(mu_);
  // Checked under the lock, which an archive holds while it cancels the task: no update of
  // an archived slot's task gets through.
  if (base::Error err = ctx.Err()) return err;
  task->SetStreamUpdate(update.text, update.progress);
  std::optional<SessionsReport> report;
  // Only the first update of a turn changes the slot's status, so the slots are persisted and
  // reported once per turn and not for each piece of text. Later updates report the task alone.
  if (auto it = sessions_.find(task->session_id);
      it != sessions_.end() && it->second.status != TaskStatus::kStreaming) {
    it->second.status = TaskStatus::kStreaming;
    it->second.updated_at = clock_.WallNow();
    PersistSessionsLocked();
    report = SessionsReportLocked();
  }
  TaskCallback on_task = on_task_update_;
  lock.Unlock();

  if (on_task) on_task(task);
  if (report) report->Deliver();
  return {};
}

void Manager::FinishTask(const std::shared_ptr<Task>& task, TaskStatus status,
                         std::string response) {
  base::WriterLock lock(mu_);
  auto it = sessions_.find(task->session_id);
  // A task whose slot was archived ends cancelled, whatever its turn returned.
  if (it != sessions_.end() && it->second.archived) {
    status = TaskStatus::kCancelled;
    response.clear();
  }
  task->SetResult(status, response);
  if (it != sessions_.end()) {
    TaskSession& slot = it->second;
    slot.status = status;
    // A turn that ends without text, such as a cancelled one, leaves the previous response in
    // place.
    if (!response.empty()) slot.last_response = response;
    slot.updated_at = clock_.WallNow();
  }
  // The entry is erased only if it still belongs to this task; an archive or CloseAll may have
  // removed it already.
  if (auto rt = running_tasks_.find(task->session_id);
      rt != running_tasks_.end() && rt->second.task == task) {
    running_tasks_.erase(rt);
  }

  // Texts queued while this turn could not take them: the next one runs now when the turn got
  // through; when it failed or was cancelled they all end the same way, and are reported.
  std::vector<std::shared_ptr<Task>> ended;
  std::optional<RunningTask> next;
  base::Context next_ctx = base::Context::Background();
  if (auto fu = follow_ups_.find(task->session_id);
      fu != follow_ups_.end() && !running_tasks_.contains(task->session_id)) {
    std::deque<FollowUp>& queue = fu->second;
    if (status == TaskStatus::kCompleted && it != sessions_.end()) {
      FollowUp f = std::move(queue.front());
      queue.pop_front();
      TaskSession& slot = it->second;
      // Looked up again rather than taken from the ended turn; normally this finds the slot's
      // cached runner.
      auto instance = AgentForSessionLocked(slot.id, slot.agent);
      if (!instance) {
        f.task->SetResult(TaskStatus::kFailed, instance.error().Message());
        ended.push_back(f.task);
      } else {
        // Derived from the context that came with the queued text, so the ended turn's context has
        // no bearing on it.
        auto [task_ctx, cancel] = base::WithCancel(f.ctx);
        // Moves the task from pending to running; the empty text is no reply.
        f.task->SetResult(TaskStatus::kRunning, "");
        slot.status = TaskStatus::kRunning;
        slot.turns++;
        slot.updated_at = clock_.WallNow();
        next = RunningTask{f.task, cancel, *instance};
        next_ctx = task_ctx;
        // The old entry was removed under this same lock, so no other SendTask can claim the slot
        // between the two turns.
        running_tasks_[slot.id] = *next;
        current_task_ = f.task;
      }
    } else {
      // Queued texts share the fate of the turn before them: after a cancelled turn they end
      // cancelled, and after a failed one they end failed with the same error text.
      const TaskStatus end = status == TaskStatus::kCancelled ? status : TaskStatus::kFailed;
      for (FollowUp& f : queue) {
        f.task->SetResult(end, response);
        ended.push_back(f.task);
      }
      queue.clear();
    }
    if (queue.empty()) follow_ups_.erase(fu);
  }
  PersistSessionsLocked();
  TaskCallback on_task = on_task_update_;
  SessionsReport report = SessionsReportLocked();
  lock.Unlock();

  if (on_task) {
    // The ended turn is reported first, then the queued tasks that ended with it, and last the
    // start of the next one, so listeners see the tasks in order.
    on_task(task);
    for (const auto& t : ended) on_task(t);
    if (next) on_task(next->task);
  }
  report.Deliver();
  if (next) {
    // Posted as a new job after the reports, so the next task's start reaches listeners before its
    // updates do.
    workers_.Post(
        [this, task_ctx = next_ctx, cancel = next->cancel, t = next->task, agent = next->agent] {
          ExecuteTask(task_ctx, t, agent);
          cancel();
        });
  }
}

// ---- callbacks, store, warm-up, shutdown ----

void Manager::OnTaskUpdate(TaskCallback callback) {
  base::WriterLock lock(mu_);
  on_task_update_ = std::move(callback);
}

// The new listener gets the current state at once and need not wait for the next change.
void Manager::OnSessionsUpdate(SessionsCallback callback) {
  base::WriterLock lock(mu_);
  on_sessions_update_ = std::move(callback);
  SessionsReport report = SessionsReportLocked();
  lock.Unlock();
  report.Deliver();
}

void Manager::SetSessionStore(std::shared_ptr<SessionStore> store) {
  if (!store) return;
  // Loaded before the lock is taken, so slow storage does not hold up other callers.
  auto [saved, saved_active] = store->LoadTaskSlots();

  base::WriterLock lock(mu_);
  store_ = std::move(store);
  // The restored slots replace those in memory and are not merged with them.
  sessions_.clear();
  const base::WallTime now = clock_.WallNow();
  std::string newest_id;
  base::WallTime newest_time{};
  for (TaskSlotData& d : saved) {
    if (d.id.empty() || d.archived) continue;
    TaskSession s;
    s.id = d.id;
    s.agent = d.agent;
    s.title = d.title.empty() ? "任务" : d.title;
    s.status = TaskStatusFromCode(d.status);
    // A task that ran when the process ended did not finish.
    if (s.IsBusy()) s.status = TaskStatus::kCancelled;
    s.last_response = d.last_response;
    s.turns = d.turns;
    // Missing times are filled in so that sorting by age works: creation falls back to now, and
    // the last update to the creation time.
    s.created_at = IsZeroTime(d.created_at) ? now : d.created_at;
    s.updated_at = IsZeroTime(d.updated_at) ? s.created_at : d.updated_at;
    if (newest_id.empty() || s.updated_at > newest_time) {
      // The id has to be read before the slot is moved into the map below.
      newest_id = s.id;
      newest_time = s.updated_at;
    }
    sessions_.insert_or_assign(s.id, std::move(s));
  }
  // The saved active slot wins if it was restored. Otherwise the current active id stays if it
  // names a restored slot, and failing that the most recently updated slot is taken.
  if (!saved_active.empty() && sessions_.contains(saved_active)) {
    active_session_id_ = saved_active;
  } else if (!sessions_.contains(active_session_id_)) {
    // The slots made before the restore are gone; an active id naming one would dangle.
    active_session_id_.clear();
  }
  if (active_session_id_.empty() && !sessions_.empty()) active_session_id_ = newest_id;
  SyncDefaultToActiveSessionLocked();
  // Numbering goes on from the number of restored slots: with three restored, the next slot gets
  // number 4.
  session_seq_ = static_cast<std::int64_t>(sessions_.size());
  PersistSessionsLocked();
  SessionsReport report = SessionsReportLocked();
  lock.Unlock();
  report.Deliver();
}

void Manager::WarmupAgent(const std::string& id) {
  std::shared_ptr<Agent> agent = GetAgent(id);
  if (!agent) return;
  // Runs on a worker, so the caller does not wait. The captured pointer keeps the agent alive even
  // if another is registered under its id meanwhile.
  workers_.Post([id, agent] {
    log::RunGuarded(base::Sprintf("智能体 %s 预热", id), [&] {
      if (base::Error err = agent->Warmup()) {
        log::Printf("智能体 %s 预热失败: %v", id, err);
      } else {
        log::Printf("智能体 %s 预热完成", id);
      }
    });
  });
}

void Manager::CloseAll() {
  std::vector<RunningTask> running;
  std::vector<std::shared_ptr<Agent>> instances;
  {
    base::WriterLock lock(mu_);
    // Moved out under the lock and cancelled after it. Workers still on these turns find no entry
    // left when they reach FinishTask.
    for (auto& [id, rt] : running_tasks_) running.push_back(std::move(rt));
    running_tasks_.clear();
    // Queued texts never start now; they end cancelled with the tasks they waited for.
    for (auto& [id, queue] : follow_ups_) {
      for (FollowUp& f : queue) f.task->SetResult(TaskStatus::kCancelled, "");
    }
    follow_ups_.clear();
    for (const auto& [id, agent] : session_runners_) instances.push_back(agent);
    for (const auto& [id, agent] : agents_) instances.push_back(agent);
  }
  // At quit no interrupt is awaited: the turns' contexts end, and every agent closes at once,
  // side by side, so a silent one holds up no other and the quit's time limit holds.
  for (RunningTask& rt : running) rt.cancel();
  // Slots without a factory cache the registered agent itself, so one instance can be listed many
  // times. An agent shared by two slots is collected three times; sorting by pointer and removing
  // repeats closes it once.
  std::sort(instances.begin(), instances.end());
  instances.erase(std::unique(instances.begin(), instances.end()), instances.end());
  // Nothing stops a null agent from being registered, and the close job below dereferences its
  // pointer.
  std::erase(instances, nullptr);
  base::BlockingPool closing;
  for (const auto& agent : instances) {
    closing.Post([agent] {
      log::RunGuarded(base::Sprintf("关闭智能体 %s", agent->Name()), [&] {
        if (base::Error err = agent->Close()) {
          log::Printf("关闭智能体 %s 失败: %v", agent->Name(), err);
        }
      });
    });
  }
  // Waits for all the close calls, so the total time is about that of the slowest agent and not
  // the sum. The turn workers are joined later, in the destructor.
  closing.Join();
}

}  // namespace korvalune::agent
