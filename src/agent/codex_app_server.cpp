/*
 * Starts a child process that speaks line-delimited JSON over pipes and turns its output into call
 * results and per-thread notification queues. Start spawns the child, sets the reader thread going
 * and only then performs the handshake, because responses arrive through that thread. Callers
 * write whole lines under write_mu_ and sleep on cv_, while the reader assembles lines and
 * Dispatch routes them to a waiting call, a subscription or a refusal. When the output ends,
 * Finish records the cause and wakes every kind of waiter. The free functions parse turn and
 * thread records and settle the reply or error of a finished turn.
 */
#include "agent/codex_app_server.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/discovery.h"
#include "base/format.h"
#include "log/plain.h"
#include "log/redact.h"

namespace korvalune::agent {
namespace {

using base::Json;

// "/usr/bin/codex" gives "codex"; a path without a slash comes back whole.
std::string Basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Str(const Json& obj, std::string_view key) { return base::JsonString(obj, key); }

// An empty line counts as blank too, since the search then finds nothing.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

const base::Error& ErrCodexAppServerExited() {
  static const base::Error err("codex app-server 进程已退出");
  return err;
}

base::Error MakeCodexRPCError(CodexRPCError e) {
  // The text is built before e is moved into the error; the other order would read a moved-from
  // message.
  std::string text =
      base::Sprintf("codex app-server 错误 (%d): %s", e.code, log::QuotedPeerText(e.message));
  return base::Error::Typed(std::move(text), std::move(e));
}

// A value that is not an object yields an empty turn, whose empty status CodexTurnOutcome then
// reports as unknown.
CodexTurn ParseCodexTurn(const Json& v) {
  CodexTurn t;
  if (!v.is_object()) return t;
  t.id = Str(v, "id");
  t.status = Str(v, "status");
  if (auto it = v.find("completedAt"); it != v.end() && it->is_number_integer()) {
    t.completed_at = it->get<std::int64_t>();
  }
  if (auto it = v.find("error"); it != v.end() && it->is_object()) {
    // An error object without a message still sets the optional, to an empty string, so readers
    // check both presence and emptiness.
    t.error_message = Str(*it, "message");
  }
  if (auto it = v.find("items"); it != v.end() && it->is_array()) {
    for (const Json& item : *it) {
      if (!item.is_object()) continue;
      t.items.push_back({Str(item, "type"), Str(item, "text"), Str(item, "phase")});
    }
  }
  return t;
}

// Only a missing thread id is a failure; a missing cwd is passed on as an empty string.
base::Result<CodexThread> ParseCodexThread(const Json& result, std::string_view verb) {
  CodexThread t;
  if (result.is_object()) {
    if (auto it = result.find("thread"); it != result.end() && it->is_object()) {
      t.id = Str(*it, "id");
      t.cwd = Str(*it, "cwd");
    }
  }
  if (t.id.empty()) {
    return std::unexpected(
        base::Error(base::Sprintf("%s Codex 线程失败: 返回里没有线程 id", verb)));
  }
  return t;
}

// Items "A" (other phase), "B" and "C" (both final_answer) give "B\n\nC". With no final answer
// among them, the last non-empty agent message is the reply.
std::string CodexFinalAnswer(const CodexTurn& turn) {
  std::string finals;
  bool any_final = false;
  std::string last;
  for (const CodexTurnItem& item : turn.items) {
    if (item.type != "agentMessage" || item.text.empty()) continue;
    if (item.phase == "final_answer") {
      // The separator goes before each final answer but the first, so the reply has no blank line
      // at its end.
      if (any_final) finals += "\n\n";
      finals += item.text;
      any_final = true;
    }
    last = item.text;
  }
  return any_final ? finals : last;
}

base::Result<std::string> CodexTurnOutcome(const CodexTurn& turn,
                                           const std::vector<CodexTurnItem>& streamed) {
  if (turn.status == "completed") {
    std::string reply = CodexFinalAnswer(turn);
    if (reply.empty()) {
      // The streamed items are wrapped in a turn so that the same choice between final answers and
      // last message applies to them.
      CodexTurn from_stream;
      from_stream.items = streamed;
      reply = CodexFinalAnswer(from_stream);
    }
    if (reply.empty()) return std::unexpected(base::Error("Codex 已结束但没有回复内容"));
    return reply;
  }
  if (turn.status == "failed") {
    if (turn.error_message && !turn.error_message->empty()) {
      return std::unexpected(base::Error("Codex 任务失败: " + log::QuotedPeerText(*turn.error_message)));
    }
    return std::unexpected(base::Error("Codex 任务失败"));
  }
  if (turn.status == "interrupted") return std::unexpected(base::Error("Codex 任务已中断"));
  // Also reached by a turn that carries no status at all, or one that has not ended.
  return std::unexpected(base::Error("Codex 任务以未知状态结束: " + turn.status));
}

// ---- CodexSubscription -----------------------------------------------------------------

bool CodexSubscription::Push(CodexNotification n) {
  {
    base::MutexLock lock(mu_);
    // The end of a turn always gets through: its waiter would otherwise wait for the limit.
    if (queue_.size() >= kCapacity && n.method != kCodexTurnCompleted) return false;
    // The queue can grow past the cap only through turn ends: with 256 held, an item is refused
    // but a turn/completed becomes number 257.
    queue_.push_back(std::move(n));
  }
  cv_.NotifyAll();
  return true;
}

// Marks the end of the connection for good. Notifications already queued are still handed out,
// since Next looks at the queue before closed_.
void CodexSubscription::Wake() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
}

CodexSubscription::Event CodexSubscription::Next(const base::Context& ctx,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 CodexNotification* out) {
  // Registered before the lock is taken and dropped after it is released: the callback takes
  // the lock itself.
  base::Context::Registration reg = ctx.OnDone([this] {
    // Taking the lock keeps the wake-up from falling between the waiter's check of ctx.Done() and
    // its sleep, where it would be lost.
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  for (;;) {
    // Checked before closed_ and ctx, so a turn end that arrived just before the child exited
    // still reaches the waiter.
    if (!queue_.empty()) {
      *out = std::move(queue_.front());
      queue_.pop_front();
      return Event::kNotification;
    }
    if (closed_) return Event::kClosed;
    if (ctx.Done()) return Event::kContextDone;
    // Something may have arrived right at the deadline, so the conditions are checked again; if
    // one holds, the next round returns it instead of a timeout.
    if (!cv_.WaitUntil(mu_, deadline) && queue_.empty() && !closed_ && !ctx.Done()) {
      return Event::kTimeout;
    }
  }
}

// ---- CodexAppServerConn ----------------------------------------------------------------

base::Result<std::shared_ptr<CodexAppServerConn>> CodexAppServerConn::Start(
    const std::string& executable, const std::vector<std::string>& args, std::string_view source,
    const std::string& dir, Options opts) {
  base::ProcessOptions po;
  po.argv.push_back(executable);
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  for (const char* a : {"--disable", "memories", "app-server"}) po.argv.emplace_back(a);
  po.env = opts.env.empty() ? CommandLineAgentEnv() : opts.env;
  // The executable is looked up on this process's own search path, not the child's.
  if (executable.find('/') == std::string::npos) {
    // PATH may be unset, and a null pointer must not become a string, hence the empty fallback
    // below.
    const char* path = std::getenv("PATH");
    auto found = base::LookPath(executable, path ? path : "");
    if (!found)
      return std::unexpected(base::Errorf("启动 codex app-server 失败: %w", found.error()));
    po.argv[0] = *found;
  }
  po.dir = dir;
  po.stdin_mode = base::Stdio::kPipe;
  po.stdout_mode = base::Stdio::kPipe;
  // Nothing here reads standard error, and an unread pipe could fill up and stall the child.
  po.stderr_mode = base::Stdio::kNull;
  // A group of its own: a launcher script and the program it starts end together, and nothing
  // it started outlives it.
  po.new_process_group = true;
  po.end_group_with_leader = true;

  // opts is moved from here on; the settings are read through conn->opts_.
  std::shared_ptr<CodexAppServerConn> conn(new CodexAppServerConn(std::move(opts)));
  auto proc = base::Process::Start(std::move(po));
  // With no process set, the destructor skips the kill and has no read loop to wait for.
  if (!proc) return std::unexpected(base::Errorf("启动 codex app-server 失败: %w", proc.error()));
  conn->proc_ = std::move(*proc);
  conn->pid_ = conn->proc_->Pid();
  {
    base::MutexLock lock(conn->write_mu_);
    conn->stdin_ = conn->proc_->TakeStdin();
  }
  log::Printf("[codex] app-server 已启动 (pid=%d, bin=%s, 来源=%s)", conn->pid_,
              Basename(conn->proc_->Path()), source);
  // The task holds a raw pointer, which stays valid because the destructor joins the reader. A
  // shared pointer would keep the connection alive as long as the child runs, and could make the
  // reader thread join itself.
  conn->reader_.Post([c = conn.get(), out = conn->proc_->TakeStdout().Release()] {
    c->ReadLoop(base::UniqueFd(out));
  });

  // No caller's context takes part, so the handshake is bounded by handshake_timeout alone.
  auto [hctx, cancel] =
      base::WithTimeout(base::Context::Background(), conn->opts_.handshake_timeout);
  Json params = Json::object();
  params["clientInfo"] = Json{{"name", "korvalune"}, {"title", "Korvalune"}, {"version", "1.0"}};
  auto init = conn->Call(hctx, "initialize", std::move(params));
  cancel();
  base::Error err;
  if (!init) {
    err = base::Errorf("codex app-server 握手失败: %w", init.error());
  } else {
    // Sent without an id, so there is no response to wait for.
    err = conn->Write(Json{{"method", "initialized"}, {"params", Json::object()}});
  }
  if (err) {
    // The handshake error is what the caller gets; a failure to close is only logged. This can
    // take up to close_grace.
    if (base::Error ce = conn->Close()) log::Printf("[codex] %v", ce);
    return std::unexpected(err);
  }
  return conn;
}

CodexAppServerConn::CodexAppServerConn(Options opts)
    : opts_(std::move(opts)), exit_ctx_(base::Context::Background()) {
  // Set up before the reader starts, so Finish always finds a fire_exit_ to call.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  exit_ctx_ = ctx;
  fire_exit_ = cancel;
}

CodexAppServerConn::~CodexAppServerConn() {
  // The kill ends the child's output and so the read loop; without it the join would last as long
  // as the child does.
  if (proc_ && !Exited()) {
    if (base::Error e = proc_->Signal(SIGKILL)) log::Printf("[codex] %v", e);
  }
  reader_.Join();
}

base::Error CodexAppServerConn::Write(const Json& msg) {
  // The message is encoded before the lock is taken, and line and newline go out in one locked
  // write, so lines of different threads never mix.
  std::string line = base::EncodeJSON(msg);
  line += '\n';
  base::MutexLock lock(write_mu_);
  // Close and Terminate invalidate the descriptor, after which writes fail here.
  if (!stdin_.Valid()) {
    return base::Errorf("写入 codex app-server 失败: %w", base::Error("输入已关闭"));
  }
  if (base::Error e = base::WriteAll(stdin_.Get(), line)) {
    return base::Errorf("写入 codex app-server 失败: %w", e);
  }
  return {};
}

base::Result<Json> CodexAppServerConn::Call(const base::Context& ctx, std::string_view method,
                                            Json params) {
  // Ids start at 1 and are not reused, which lets Dispatch match responses that arrive in any
  // order.
  const std::int64_t id = ++next_id_;
  auto slot = std::make_shared<Pending>();
  {
    base::MutexLock lock(mu_);
    if (exited_) return std::unexpected(exit_error_);
    // Registered before the request is written: a fast response would otherwise find no slot and
    // be dropped. The exit check shares the lock, so no call starts waiting on a connection
    // already marked as ended.
    pending_[id] = slot;
  }
  // Removes the slot on every return path. It is declared before the lock below, so it is
  // destroyed after that lock is released and can take mu_ itself.
  struct Unregister {
    CodexAppServerConn* c;
    std::int64_t id;
    ~Unregister() {
      base::MutexLock lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  Json req = Json::object();
  req["id"] = id;
  req["method"] = method;
  req["params"] = std::move(params);
  if (base::Error e = Write(req)) return std::unexpected(e);

  base::Context::Registration reg = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  // cv_ is shared by all calls, so each one wakes for any response and sleeps again unless its own
  // slot is done.
  cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return slot->done || exited_ || ctx.Done(); });
  // A response that made it in time wins over an exit or an ended context.
  if (slot->done) {
    if (slot->error) return std::unexpected(MakeCodexRPCError(*slot->error));
    return std::move(slot->result);
  }
  if (exited_) return std::unexpected(exit_error_);
  // The child is not told that the caller gave up; its late response finds no slot and is dropped.
  return std::unexpected(ctx.Err());
}

base::Result<Json> CodexAppServerConn::CallWithLimit(const base::Context& ctx,
                                                     std::string_view method, Json params) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
  auto r = Call(c, method, std::move(params));
  cancel();
  return r;
}

std::shared_ptr<CodexSubscription> CodexAppServerConn::Subscribe(const std::string& thread_id) {
  std::shared_ptr<CodexSubscription> sub(new CodexSubscription(thread_id));
  base::MutexLock lock(mu_);
  // The map holds a weak reference, so the caller must keep the returned pointer for as long as it
  // wants notifications.
  subs_[thread_id] = sub;
  // Finish sets exited_ and collects the subscriptions under this same lock, so a new one is woken
  // either there or here and cannot miss the exit.
  if (exited_) sub->Wake();
  return sub;
}

void CodexAppServerConn::Unsubscribe(const std::shared_ptr<CodexSubscription>& sub) {
  base::MutexLock lock(mu_);
  auto it = subs_.find(sub->thread_id_);
  // The identity check keeps a stale holder from removing a newer subscription to the same thread.
  if (it != subs_.end() && it->second.lock() == sub) subs_.erase(it);
}

bool CodexAppServerConn::Exited() const {
  base::MutexLock lock(mu_);
  return exited_;
}

bool CodexAppServerConn::WaitExited(const base::Context& ctx) const {
  base::Context::Registration reg = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return exited_ || ctx.Done(); });
  // Returns the state rather than the reason for waking, so an exit that coincides with the end of
  // ctx counts as an exit.
  return exited_;
}

base::Error CodexAppServerConn::ExitError() const {
  base::MutexLock lock(mu_);
  // Before the exit no error is recorded yet, so the fixed cause stands in.
  return exit_error_ ? exit_error_ : ErrCodexAppServerExited();
}

base::Error CodexAppServerConn::Close() {
  {
    // A writer stuck on a child that stopped reading holds the lock; the kill below frees it.
    if (write_mu_.TryLock()) {
      // The end of its input is the child's cue to finish by itself within the grace period.
      stdin_.Reset();
      write_mu_.Unlock();
    }
  }
  if (!proc_) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.close_grace);
  // The flag is set by the reader thread once it has reaped the child, so this wait depends on
  // that thread running.
  bool exited = WaitExited(ctx);
  cancel();
  if (exited) return {};
  log::Printf("[codex] app-server %s 内未退出，强制结束 (pid=%d)",
              base::FormatDuration(opts_.close_grace), pid_);
  if (base::Error e = proc_->Signal(SIGKILL))
    return base::Errorf("结束 codex app-server 失败: %w", e);
  // Blocking is acceptable now, as the kill releases a stuck writer. If the input was closed
  // above, the second reset changes nothing. The exit itself is not awaited here.
  base::MutexLock lock(write_mu_);
  stdin_.Reset();
  return {};
}

base::Error CodexAppServerConn::Terminate() {
  if (write_mu_.TryLock()) {  // a writer stuck on the child frees the lock once it is gone
    stdin_.Reset();
    write_mu_.Unlock();
  }
  // After the exit there is nothing left to signal, which makes repeated calls harmless.
  if (!proc_ || Exited()) return {};
  log::Printf("[codex] 结束 app-server 进程组 (pid=%d)", pid_);
  if (base::Error e = proc_->Signal(SIGTERM))
    return base::Errorf("结束 codex app-server 失败: %w", e);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.kill_after);
  const bool exited = WaitExited(ctx);
  cancel();
  if (exited) return {};
  log::Printf("[codex] app-server %s 内未结束，强制结束 (pid=%d)",
              base::FormatDuration(opts_.kill_after), pid_);
  if (base::Error e = proc_->Signal(SIGKILL))
    return base::Errorf("结束 codex app-server 失败: %w", e);
  // Returns without waiting for the kill to take effect; WaitExited or ExitContext tells when the
  // child is gone.
  return {};
}

// Rebuilds lines from arbitrary chunks: reads of "ab" and then "c\nd" dispatch "abc" and keep "d"
// for the next read.
void CodexAppServerConn::ReadLoop(base::UniqueFd out) {
  std::string buf;
  bool skipping = false;  // inside a line longer than the cap: dropped up to its end
  size_t skipped = 0;
  char chunk[4096];
  base::Error read_err;
  for (;;) {
    ssize_t n = ::read(out.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_err = base::Error(std::strerror(errno));
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      // Without a newline the count is npos, so part is all the remaining data.
      std::string_view part = data.substr(0, nl);
      if (skipping) {
        skipped += part.size();
      } else if (buf.size() + part.size() > opts_.max_line) {
        // With a cap of 10, 8 bytes held and 5 more coming, 13 exceeds it: the buffer is freed for
        // reuse and skipped starts at 13. A line of exactly 10 bytes still passes.
        skipping = true;
        skipped = buf.size() + part.size();
        buf.clear();
      } else {
        buf.append(part);
      }
      // Leaves before the clear below, so an unfinished line stays in buf for the next read.
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      if (skipping) {
        log::Printf("[codex] 无法解析 app-server 输出（%d 字节）: %v", skipped,
                    base::Error("行超过上限"));
        skipping = false;
      } else {
        Dispatch(buf);
      }
      buf.clear();
    }
  }
  // A last line without a newline is still dispatched, but not the rest of one being skipped.
  if (!skipping && !buf.empty()) Dispatch(buf);

  // Reaps the child after all its output was dispatched, so a response sent just before the exit
  // is delivered ahead of the exit.
  auto status = proc_->Wait(base::Context::Background());
  base::Error exit_err;
  if (read_err) {
    // Only the fixed cause is wrapped with %w; the details are plain text.
    exit_err = base::Errorf("%w: 读取输出失败: %v", ErrCodexAppServerExited(), read_err);
  } else if (status && !status->Success()) {
    exit_err = base::Errorf("%w: %v", ErrCodexAppServerExited(), status->String());
  } else {
    // A clean exit, or a status that could not be read, adds no detail.
    exit_err = ErrCodexAppServerExited();
  }
  Finish(exit_err);
}

// Calls need no individual treatment: they see exited_ once cv_ wakes them. Subscriptions sleep on
// their own condition variable and are woken one by one.
void CodexAppServerConn::Finish(base::Error exit_error) {
  std::vector<std::shared_ptr<CodexSubscription>> subs;
  {
    base::MutexLock lock(mu_);
    // Set under the same lock as exited_, so whoever sees the flag also finds the error.
    exit_error_ = exit_error;
    exited_ = true;
    for (auto& [id, weak] : subs_) {
      if (auto s = weak.lock()) subs.push_back(std::move(s));
    }
  }
  cv_.NotifyAll();
  for (auto& s : subs) s->Wake();
  // Fired with mu_ released, since a callback on this context may call methods that take it.
  fire_exit_();
  log::Printf("[codex] app-server 已退出 (pid=%d): %v", pid_, exit_error);
}

// An id with a method is a request from the child, an id alone a response, and a method alone a
// notification. Unparsable lines are logged by size, without their content, and reading goes on.
void CodexAppServerConn::Dispatch(std::string_view line) {
  if (IsBlank(line)) return;
  auto decoded = base::DecodeJSON(line);
  if (!decoded || !decoded->is_object()) {
    base::Error e = decoded ? base::Error("不是 JSON 对象") : decoded.error();
    log::Printf("[codex] 无法解析 app-server 输出（%d 字节）: %v", line.size(), e);
    return;
  }
  const Json& msg = *decoded;
  auto id_it = msg.find("id");
  // A null id counts as none.
  const bool has_id = id_it != msg.end() && !id_it->is_null();
  std::string method;
  if (auto it = msg.find("method"); it != msg.end() && it->is_string()) {
    method = it->get<std::string>();
  }
  if (has_id && !method.empty()) {
    // Comes before the integer check, because the child may choose ids of another type for its own
    // requests.
    RefuseRequest(*id_it, method);
    return;
  }
  if (has_id) {
    if (!id_it->is_number_integer()) {
      log::Printf("[codex] 响应 id 不是整数: %s", base::EncodeJSON(*id_it));
      return;
    }
    std::int64_t id = id_it->get<std::int64_t>();
    Json result;
    if (auto it = msg.find("result"); it != msg.end()) result = *it;
    std::optional<CodexRPCError> error;
    if (auto it = msg.find("error"); it != msg.end() && !it->is_null()) {
      CodexRPCError e;
      if (it->is_object()) {
        e.code = base::JsonInt(*it, "code", 0);
        e.message = Str(*it, "message");
      }
      // An error that is not an object, such as a bare string, still fails the call, with code 0
      // and an empty message.
      error = std::move(e);
    }
    {
      base::MutexLock lock(mu_);
      auto p = pending_.find(id);
      // The call has already given up, or the id was never issued.
      if (p == pending_.end()) return;
      p->second->done = true;
      p->second->result = std::move(result);
      p->second->error = std::move(error);
    }
    // Wakes all waiters, as waking just one could pick a call whose response this is not.
    cv_.NotifyAll();
    return;
  }
  // Only what a turn's waiter reads is queued; the rest (deltas, progress) is not kept at all.
  if (method != kCodexTurnCompleted && method != kCodexItemCompleted) return;
  Json params;
  if (auto it = msg.find("params"); it != msg.end()) params = *it;
  std::string thread_id = params.is_object() ? Str(params, "threadId") : std::string();
  if (thread_id.empty()) return;
  std::shared_ptr<CodexSubscription> sub;
  {
    base::MutexLock lock(mu_);
    auto it = subs_.find(thread_id);
    // The strong reference taken under the lock keeps the queue alive while Push runs after its
    // release.
    if (it != subs_.end()) sub = it->second.lock();
  }
  if (!sub) return;
  if (!sub->Push(CodexNotification{method, std::move(params)})) {
    log::Printf("[codex] 线程 %s 通知缓冲已满，丢弃 %s", thread_id, method);
  }
}

// Answers instead of ignoring, so the child is not left waiting for a reply. The code is
// JSON-RPC's "method not found". Runs on the reader thread.
void CodexAppServerConn::RefuseRequest(const Json& id, const std::string& method) {
  log::Printf("[codex] 拒绝服务端请求: %s", method);
  Json resp = Json::object();
  resp["error"] = Json{{"code", -32601}, {"message", "Korvalune 不处理该请求: " + method}};
  // The id goes back exactly as received, whatever its type, so the child can match it.
  resp["id"] = id;
  if (base::Error e = Write(resp)) log::Printf("[codex] 回复服务端请求失败: %s: %v", method, e);
}

}  // namespace korvalune::agent
