// What every agent backend offers, and the records that describe work handed to agents: the
// task, its status words and the task slot (one conversation with one agent).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/reply_text.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvalune::agent {

// One streamed step of a reply: the whole reply so far (not a delta; shared, not copied) and a
// short label of what the agent is doing now (empty when there is none).
struct StreamUpdate {
  ReplyText text;
  std::string progress;
};

// A turn's outcome. An agent may return a partial reply together with an error; the manager
// keeps only the error then.
struct ChatResult {
  std::string reply;
  base::Error error;
};

// Called by a streaming agent for each update; returns the task context's error once the
// task has been cancelled, after which the agent should end its turn.
using StreamCallback = std::function<base::Error(const StreamUpdate&)>;

class Agent {
 public:
  virtual ~Agent() = default;
  // Stops the turn that runs now, if any.
  virtual base::Error Cancel() = 0;
  // Runs one turn with the text.
  virtual ChatResult Chat(const base::Context& ctx, std::string_view text) = 0;
  // Releases what the agent holds.
  virtual base::Error Close() = 0;
  // The agent id, for example "mavlin".
  virtual std::string Name() const = 0;
  // Prepares the agent ahead of its first task.
  virtual base::Error Warmup() = 0;
};

// An agent that reports its reply while it streams; always run through ChatStreamUpdates.
class ProgressStreamingAgent : public Agent {
 public:
  virtual ChatResult ChatStreamUpdates(const base::Context& ctx, std::string_view text,
                                       const StreamCallback& on_update) = 0;
};

// Steer's error while no turn runs that could take the text (it has not started yet or has
// just ended); found with base::As<NoRunningTurn>. The sender then runs the text as the slot's
// next turn instead of losing it.
struct NoRunningTurn {};

// An agent that can take more text into the turn that runs now.
class SteerableAgent : public Agent {
 public:
  virtual base::Error Steer(const base::Context& ctx, std::string_view text) = 0;
};

// Builds the agent instance that serves one task slot; null when it cannot.
using AgentFactory = std::function<std::shared_ptr<Agent>(const std::string& slot_id)>;

// One discovered agent.
struct AgentInfo {
  std::string name;      // agent id
  std::string type;      // "cli" or "http"
  std::string command;   // full path of a command-line agent
  std::string endpoint;  // the bridge's chat endpoint (companion only)
  std::string api_key;   // the bridge token (companion only)
};

enum class TaskStatus : int {
  kPending = 0,
  kRunning = 1,
  kStreaming = 2,
  kCompleted = 3,
  kFailed = 4,
  kCancelled = 5,
};

// The display text ("执行中"); "未知" for a value the system does not produce.
std::string_view ToString(TaskStatus status);
// The stored word ("running"); "pending" for an unknown value.
std::string_view TaskStatusCode(TaskStatus status);
// Reads a stored word back; any other word, the empty one included, reads as pending.
TaskStatus TaskStatusFromCode(std::string_view code);

// One request handed to one agent, shared by the manager, the task's worker and whoever
// draws the task. The first five fields are fixed before the task is shared; the rest is
// read and written only through the methods, under the task's own lock.
class Task {
 public:
  Task(std::string id, std::string text, std::string agent, std::string session_id,
       std::string session_title, TaskStatus status)
      : id(std::move(id)),
        text(std::move(text)),
        agent(std::move(agent)),
        session_id(std::move(session_id)),
        session_title(std::move(session_title)),
        status_(status) {}

  const std::string id;             // "task_<n>"
  const std::string text;           // the text that was sent
  const std::string agent;          // the agent that runs it
  const std::string session_id;     // the slot that runs it
  const std::string session_title;  // the slot's title when the task was created

  // Sets status and response; a status other than running or streaming clears the progress.
  void SetResult(TaskStatus status, std::string response);
  // Status streaming; the response only when text is not empty; the progress always. The
  // text is kept as shared, not copied.
  void SetStreamUpdate(ReplyText text, std::string progress);
  std::pair<TaskStatus, std::string> Snapshot() const;
  std::string ProgressSnapshot() const;

 private:
  friend class Manager;  // names mu_ in its lock order
  mutable base::Mutex mu_;
  TaskStatus status_ KORVALUNE_GUARDED_BY(mu_);
  ReplyText response_ KORVALUNE_GUARDED_BY(mu_);
  std::string progress_ KORVALUNE_GUARDED_BY(mu_);
};

// One task slot: a conversation line with one agent that carries tasks one after another.
struct TaskSession {
  std::string id;     // "slot_<unix ms>_<n>"
  std::string agent;  // fixed for the slot's life
  std::string title;
  TaskStatus status = TaskStatus::kPending;  // of the slot's latest task
  std::string last_response;                 // last non-empty reply or error message
  std::int64_t turns = 0;                    // tasks started in the slot
  base::WallTime created_at{};
  base::WallTime updated_at{};
  bool archived = false;

  bool IsBusy() const { return status == TaskStatus::kRunning || status == TaskStatus::kStreaming; }
};

// The error a sender shows when a slot is still busy; found in an error with
// base::As<TaskBusyError>.
struct TaskBusyError {
  std::string agent;
  std::string session_id;
  std::string session_title;

  std::string Message() const;
};
base::Error MakeTaskBusyError(TaskBusyError busy);

// The display name of an agent id (the companion shows the build's brand name).
std::string DisplayName(std::string_view id);

// The short form of a text for slot titles, cards and tray items: trimmed, cut to five
// characters followed by "...".
std::string CompactTaskTitle(std::string_view text);

// The title of a slot whose first text is given; n is shown when the text is blank.
std::string SessionTitleFromText(std::string_view text, std::int64_t n);

}  // namespace korvalune::agent
