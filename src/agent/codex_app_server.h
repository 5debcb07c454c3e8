// One Codex command-line agent started in its app-server mode: line-delimited JSON requests,
// responses and notifications over the child's standard input and output.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/thread_annotations.h"
#include "base/blocking_pool.h"

namespace korvalune::agent {

// The fixed cause of every exit error: "codex app-server 进程已退出".
const base::Error& ErrCodexAppServerExited();

// An error object of a response; found with base::As<CodexRPCError>.
struct CodexRPCError {
  std::int64_t code = 0;
  std::string message;
};
base::Error MakeCodexRPCError(CodexRPCError e);

struct CodexNotification {
  std::string method;
  base::Json params;
};

struct CodexThread {
  std::string id;
  std::string cwd;
};

struct CodexTurnItem {
  std::string type;
  std::string text;
  std::string phase;
};

struct CodexTurn {
  std::string id;
  std::string status;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error_message;  // set when "error" is an object
  std::vector<CodexTurnItem> items;
};

// Reads a turn record; members of the wrong type read as absent, null as empty.
CodexTurn ParseCodexTurn(const base::Json& v);
// Reads the result of thread/start, resume, fork and read: "%s Codex 线程失败: 返回里没有线程 id"
// with the verb when it has no thread id.
base::Result<CodexThread> ParseCodexThread(const base::Json& result, std::string_view verb);
// The reply of a completed turn: its final-answer messages joined by a blank line, else the
// last agent message of any phase.
std::string CodexFinalAnswer(const CodexTurn& turn);
// The reply or the error of a finished turn. agent_messages are the agent-message texts that
// were streamed while the turn ran: a completed turn whose record carries no text answers
// with them.
base::Result<std::string> CodexTurnOutcome(const CodexTurn& turn,
                                           const std::vector<CodexTurnItem>& streamed = {});

// How long a user's cancel waits for the app-server to answer its interrupt before it ends
// the child.
inline constexpr base::Duration kCodexCancelInterruptLimit = std::chrono::seconds(3);

// The notifications a turn's waiter reads; no other notification is queued.
inline constexpr std::string_view kCodexTurnCompleted = "turn/completed";
inline constexpr std::string_view kCodexItemCompleted = "item/completed";

// The notifications of one thread, in arrival order: at most 256 are held, but the end of a
// turn is never dropped.
class CodexSubscription {
 public:
  static constexpr size_t kCapacity = 256;
  enum class Event { kNotification, kClosed, kContextDone, kTimeout };

  // Waits for the next notification, the end of the connection, the end of ctx or the
  // deadline, whichever comes first (a queued notification first of all).
  Event Next(const base::Context& ctx, std::chrono::steady_clock::time_point deadline,
             CodexNotification* out);

 private:
  friend class CodexAppServerConn;
  explicit CodexSubscription(std::string thread_id) : thread_id_(std::move(thread_id)) {}
  bool Push(CodexNotification n);
  void Wake();

  const std::string thread_id_;
  // Guards queue_ and closed_; taken after the connection's mu_ (never the other way).
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<CodexNotification> queue_ KORVALUNE_GUARDED_BY(mu_);
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
};

class CodexAppServerConn {
 public:
  struct Options {
    std::vector<std::string> env;  // the child's environment; empty: CommandLineAgentEnv()
    base::Duration handshake_timeout = std::chrono::seconds(15);
    base::Duration close_grace = std::chrono::seconds(3);
    base::Duration kill_after = std::chrono::seconds(1);  // SIGTERM to SIGKILL in Terminate
    size_t max_line = size_t{256} << 20;  // longer lines are skipped
  };

  // Starts `executable args... --disable memories app-server` in dir, its standard error on
  // the null device, and performs the handshake. Nothing is left running on failure.
  static base::Result<std::shared_ptr<CodexAppServerConn>> Start(
      const std::string& executable, const std::vector<std::string>& args, std::string_view source,
      const std::string& dir, Options opts);
  static base::Result<std::shared_ptr<CodexAppServerConn>> Start(
      const std::string& executable, const std::vector<std::string>& args, std::string_view source,
      const std::string& dir) {
    return Start(executable, args, source, dir, Options{});
  }

  CodexAppServerConn(const CodexAppServerConn&) = delete;
  CodexAppServerConn& operator=(const CodexAppServerConn&) = delete;
  // Kills a child that still runs and joins the reader.
  ~CodexAppServerConn();

  // Sends one request and waits for its response, the child's exit or the end of ctx. The
  // result is null when the response had none.
  base::Result<base::Json> Call(const base::Context& ctx, std::string_view method,
                                base::Json params);
  // Call under a limit of 60 s (or less with ctx).
  base::Result<base::Json> CallWithLimit(const base::Context& ctx, std::string_view method,
                                         base::Json params);

  // Registers the notification queue of a thread, replacing an earlier one; dropping the last
  // reference to it (or calling Unsubscribe) ends the registration while it is still this one.
  std::shared_ptr<CodexSubscription> Subscribe(const std::string& thread_id);
  void Unsubscribe(const std::shared_ptr<CodexSubscription>& sub);

  // True once the child's output ended and the child was reaped.
  bool Exited() const;
  // Waits until the child exited or ctx ended; true when it exited.
  bool WaitExited(const base::Context& ctx) const;
  base::Error ExitError() const;
  // Ends when the child has exited, for waits on several things at once.
  const base::Context& ExitContext() const { return exit_ctx_; }
  pid_t Pid() const { return pid_; }

  // Closes the child's input and waits up to the grace period for it to end, then kills it.
  // Safe to call more than once and after the exit.
  base::Error Close();
  // Ends the child without waiting for it to finish its work: closes its input, sends SIGTERM
  // to its process group and SIGKILL kill_after later when it still runs. For a child that
  // stopped answering, and for the program's quit. Safe from any thread, more than once.
  base::Error Terminate();

 private:
  explicit CodexAppServerConn(Options opts);
  base::Error Write(const base::Json& msg);
  void ReadLoop(base::UniqueFd out);
  void Dispatch(std::string_view line);
  void RefuseRequest(const base::Json& id, const std::string& method);
  void Finish(base::Error exit_error);

  const Options opts_;
  std::unique_ptr<base::Process> proc_;
  pid_t pid_ = -1;
  base::BlockingPool reader_;  // the one thread that reads the child's output
  std::atomic<std::int64_t> next_id_{0};
  base::Context exit_ctx_;
  base::CancelFunc fire_exit_;

  // Guards stdin_ and whole-line writes; held for one line only. Taken before nothing else.
  base::Mutex write_mu_;
  base::UniqueFd stdin_ KORVALUNE_GUARDED_BY(write_mu_);

  // A call's slot; its fields are guarded by mu_ (the analysis cannot name it from here).
  struct Pending {
    bool done = false;
    base::Json result;
    std::optional<CodexRPCError> error;
  };
  // Guards pending_, subs_, exit_error_ and exited_; a leaf lock except that a subscription's
  // own lock may be taken under it. Never held while writing or waiting for a response.
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;  // a response arrived or the child exited
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::string, std::weak_ptr<CodexSubscription>> subs_ KORVALUNE_GUARDED_BY(mu_);
  base::Error exit_error_ KORVALUNE_GUARDED_BY(mu_);
  bool exited_ KORVALUNE_GUARDED_BY(mu_) = false;
};

}  // namespace korvalune::agent
