/*
 * Runs chat turns on Codex by starting an app-server child for each Chat call and sending it JSON
 * requests. Chat picks the executable; RunTurn chooses a model and then a route, either a desktop
 * window that has the thread open or the child itself through RunOwnTurn. OpenThread resumes,
 * forks or creates the thread, and WaitTurn reads notifications until the turn ends. Steer, Cancel
 * and Close reach the active turn and child through running_ and child_, which are copied under
 * mu_ and used after its release, so they work while Chat is waiting.
 */
#include "agent/codex_agent.h"

#include <sys/stat.h>

#include <ctime>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "config/paths.h"
#include "log/plain.h"

namespace korvalune::agent {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
// Second choice, tried when the configured model is empty or not in the account's list.
constexpr std::string_view kPreferredModel = "gpt-6-luna";
// One entry shared by all agents on the same store; RememberThread overwrites it and
// LatestCodexThreadID reads it.
constexpr std::string_view kLatestThreadKey = "codex:latest-thread";

base::Error ErrNoHome() { return base::Error("$HOME is not defined"); }

// Adds half a unit before the truncating division, so the result is the nearest unit: with a unit
// of 1 s, 2.6 s becomes 3.1 s and gives 3 s, while 2.4 s gives 2 s.
std::string RoundedSince(Clock::time_point start, base::Duration unit) {
  auto d = Clock::now() - start;
  auto rounded = (d + unit / 2) / unit * unit;
  return base::FormatDuration(rounded);
}

// An object member read as text: absent, null or another type read as empty.
std::string Text(const Json& obj, std::string_view key) {
  return obj.is_object() ? base::JsonString(obj, key) : std::string();
}

// Returns a shared null for an absent member or a non-object, so lookups can be chained without
// checks. Otherwise the reference points into obj, which must outlive it.
const Json& Member(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Builds a folder per local calendar day, so new threads started on the same day share one working
// directory.
base::Result<std::string> CodexTaskWorkdir() {
  auto home = config::UserHomeHook();
  if (!home) return std::unexpected(base::Errorf("定位家目录失败: %w", ErrNoHome()));
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The formatted date takes 10 characters and a terminator, which fits.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::filesystem::path dir = *home / "Documents" / "Codex" / date / "mouse-tasks";
  if (base::Error e = base::MakeDirs(dir, 0755)) {
    return std::unexpected(base::Errorf("创建 Codex 任务目录失败: %w", e));
  }
  return dir.string();
}

// The params of thread/start (with a working folder) and of thread/resume and thread/fork (with
// a thread id), members in alphabetical order.
Json ThreadParams(const std::string& model, const std::string& cwd, const std::string& thread_id) {
  Json p = Json::object();
  p["approvalPolicy"] = "never";
  if (!cwd.empty()) p["cwd"] = cwd;
  p["model"] = model;
  p["sandbox"] = "workspace-write";
  if (!thread_id.empty()) p["threadId"] = thread_id;
  return p;
}

// Requires both the code and the message text, as the code alone does not single out this case.
// OpenThread forks on a match and fails on any other resume error, so a change in the server's
// wording would end the forking.
bool IsActiveWriterError(const base::Error& err) {
  const CodexRPCError* rpc = base::As<CodexRPCError>(err);
  return rpc && rpc->code == -32600 &&
         rpc->message.find("already has an active writer") != std::string::npos;
}

}  // namespace

// Returns the hook from a function-local static, which is built on first use and so does not
// depend on initialization order between source files. An empty path makes Chat use the configured
// command.
base::Hook<std::string()>& CodexBundledCLIPathHook() {
  static base::Hook<std::string()> hook([] {
    return std::string(
        "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/"
        "codex");
  });
  return hook;
}

base::Hook<void(const std::string&)>& CodexDesktopThreadRefreshHook() {
  static base::Hook<void(const std::string&)> hook(NotifyCodexDesktopThreadRefresh);
  return hook;
}

// Wraps the text in a one-element array, because turn/start and turn/steer take a list of input
// items.
Json CodexTextInput(std::string_view text) {
  Json item = Json::object();
  item["text"] = text;
  item["text_elements"] = Json::array();
  item["type"] = "text";
  return Json::array({item});
}

std::string LatestCodexThreadID(const SessionStore* store) {
  if (!store) return {};
  auto data = store->Get(kLatestThreadKey);
  return data ? data->session_id : std::string();
}

// Picks a model the account really offers. It reads the configured name, collects all pages of the
// model list, then takes the first available of configured, preferred and default. Failing to read
// the configuration or a page is an error, not a reason to guess.
base::Result<std::string> ResolveCodexTaskModel(const base::Context& ctx,
                                                CodexAppServerConn& conn) {
  auto cfg = conn.CallWithLimit(ctx, "config/read", Json::object());
  if (!cfg) return std::unexpected(base::Errorf("读取 Codex 配置失败: %w", cfg.error()));
  if (!cfg->is_object()) {
    return std::unexpected(base::Errorf("读取 Codex 配置失败: %w", base::Error("返回不是对象")));
  }
  const std::string configured(base::TrimSpace(Text(Member(*cfg, "config"), "model")));

  std::set<std::string> available;
  std::string default_model;
  std::set<std::string> seen_cursors;  // a cursor that comes back would list forever
  std::string cursor;
  for (;;) {
    Json params = Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto page = conn.CallWithLimit(ctx, "model/list", std::move(params));
    if (!page) return std::unexpected(base::Errorf("读取 Codex 可用模型失败: %w", page.error()));
    if (!page->is_object()) {
      return std::unexpected(
          base::Errorf("读取 Codex 可用模型失败: %w", base::Error("返回不是对象")));
    }
    if (const Json& data = Member(*page, "data"); data.is_array()) {
      for (const Json& m : data) {
        std::string name = Text(m, "model");
        if (name.empty()) continue;
        available.insert(name);
        // The first entry marked as default wins; later marks are ignored.
        if (default_model.empty() && base::JsonBool(m, "isDefault", false)) default_model = name;
      }
    }
    cursor = Text(*page, "nextCursor");
    // Ends on an empty cursor or a repeated one: after "a", "b", "a" the third insert fails and
    // the models gathered so far are used.
    if (cursor.empty() || !seen_cursors.insert(cursor).second) break;
  }
  // The order is the preference. If the configured name is not listed and the preferred model is
  // missing too, the account's default is returned.
  for (const std::string& m : {configured, std::string(kPreferredModel), default_model}) {
    if (!m.empty() && available.contains(m)) return m;
  }
  return std::unexpected(base::Error("Codex 账号没有可用的模型"));
}

// Runs under a fresh context with its own limit, because callers come here when the turn's context
// may already have ended and a request under that one could not complete.
base::Error InterruptCodexTurn(CodexAppServerConn& conn, const std::string& thread_id,
                               const std::string& turn_id, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  Json p = Json::object();
  p["threadId"] = thread_id;
  p["turnId"] = turn_id;
  auto r = conn.Call(ctx, "turn/interrupt", std::move(p));
  cancel();
  if (!r) return base::Errorf("中断 Codex 任务失败: %w", r.error());
  return {};
}

void CancelCodexTurn(CodexAppServerConn& conn, const std::string& thread_id,
                     const std::string& turn_id) {
  base::Error e = InterruptCodexTurn(conn, thread_id, turn_id, kCodexCancelInterruptLimit);
  if (!e) return;
  // The failure is logged here, not returned, since the caller is already giving up on the turn.
  log::Printf("[codex] %v", e);
  // An answer that says no leaves the child be; silence ends it.
  if (!base::Is(e, base::ErrDeadlineExceeded())) return;
  if (base::Error t = conn.Terminate()) log::Printf("[codex] %v", t);
}

CodexAgent::CodexAgent(std::string command, std::vector<std::string> args, Options opts)
    : command_(std::move(command)), args_(std::move(args)), opts_(std::move(opts)) {}

// Switches the agent to another conversation. The old thread and count are cleared before the
// lookup, so a key without an entry, or no store at all, starts fresh instead of continuing the
// previous thread. All of it happens under one lock, so no reader sees the new key with the old
// thread.
void CodexAgent::SetSessionStoreKey(std::shared_ptr<SessionStore> store, std::string key) {
  base::MutexLock lock(mu_);
  store_ = std::move(store);
  store_key_ = std::move(key);
  thread_id_.clear();
  turns_ = 0;
  if (store_ && !store_key_.empty()) {
    if (auto data = store_->Get(store_key_)) {
      thread_id_ = data->session_id;
      turns_ = data->turns;
    }
  }
}

// Clears the memory only; the stored entry stays until the next RememberThread overwrites it. With
// an empty id, OpenThread creates a new thread.
void CodexAgent::NewSession() {
  base::MutexLock lock(mu_);
  thread_id_.clear();
  turns_ = 0;
}

std::pair<std::string, std::int64_t> CodexAgent::GetSession() const {
  base::MutexLock lock(mu_);
  return {thread_id_, turns_};
}

bool CodexAgent::HoldsThreadWriter() const {
  base::MutexLock lock(mu_);
  return holds_writer_;
}

// Counts one turn and makes thread_id the conversation's current thread, which matters after a
// fork, where the id changes. The values to save are copied under the lock and written after it,
// so a slow store does not block GetSession or Steer. With 4 turns so far, both entries are saved
// with 5.
void CodexAgent::RememberThread(const std::string& thread_id) {
  std::shared_ptr<SessionStore> store;
  std::string key;
  std::int64_t turns;
  {
    base::MutexLock lock(mu_);
    thread_id_ = thread_id;
    turns = ++turns_;
    store = store_;
    key = store_key_;
  }
  if (!store) return;
  if (!key.empty()) store->Save(key, SessionData{thread_id, turns});
  // Written even when the agent has no key of its own.
  store->Save(std::string(kLatestThreadKey), SessionData{thread_id, turns});
}

// Blocks until the turn has ended and its child is closed. The home directory is checked first
// because the child is started with it.
ChatResult CodexAgent::Chat(const base::Context& ctx, std::string_view text) {
  auto home = config::UserHomeHook();
  if (!home) return {{}, base::Errorf("定位家目录失败: %w", ErrNoHome())};
  const auto start = Clock::now();

  std::string exe = command_;
  std::vector<std::string> args = args_;
  std::string source = "命令行安装";
  if (std::string bundled = CodexBundledCLIPathHook()(); !bundled.empty()) {
    // The bundled program replaces the command only if the path exists and is not a directory. The
    // configured arguments belong to the other command, so they are dropped with it.
    struct stat st {};
    if (::stat(bundled.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      exe = bundled;
      args.clear();
      source = "桌面端自带";
    }
  }
  auto conn = CodexAppServerConn::Start(exe, args, source, home->string(), opts_.conn);
  if (!conn) return {{}, conn.error()};
  {
    // Published before the turn begins, so that Close can end the child even while the model is
    // still being resolved.
    base::MutexLock lock(mu_);
    child_ = *conn;
  }

  TurnResult r = RunTurn(ctx, *conn, text, start);
  if (base::Error e = (*conn)->Close()) log::Printf("[codex] %v", e);
  {
    base::MutexLock lock(mu_);
    // Clears the slot only if it still holds this call's child; another Chat may have put its own
    // there.
    if (child_ == *conn) child_.reset();
  }
  // Runs after the child was closed, and for turns run by the child only: RunTurn leaves the id
  // empty for desktop turns and for turns that never started.
  if (!r.refresh_thread.empty()) CodexDesktopThreadRefreshHook()(r.refresh_thread);
  return {std::move(r.reply), std::move(r.error)};
}

CodexAgent::TurnResult CodexAgent::RunTurn(const base::Context& ctx,
                                           const std::shared_ptr<CodexAppServerConn>& conn,
                                           std::string_view text, Clock::time_point start) {
  auto model = ResolveCodexTaskModel(ctx, *conn);
  if (!model) return {{}, {}, model.error()};

  // A thread that a desktop window has open runs there, so the user sees it.
  if (std::string thread_id = GetSession().first; !thread_id.empty()) {
    // Three outcomes: an error ends the turn, an empty target means the child runs it, and a
    // filled one hands the turn to the desktop.
    auto target = DesktopTargetFor(ctx, thread_id);
    if (!target) return {{}, {}, target.error()};
    if (*target) {
      auto reply = RunDesktopTurn(ctx, conn, **target, thread_id, *model, text, start);
      (*target)->ipc->Close().IgnoreError();  // the socket's end needs no report
      if (reply) return {std::move(*reply), {}, {}};
      // Falls back only when the desktop did not accept the turn. Any later failure is returned,
      // because running the text again could do the same work twice.
      if (!base::Is(reply.error(), ErrCodexDesktopDispatch())) return {{}, {}, reply.error()};
      log::Printf("[codex] %v，改由 Korvalune 自己跑", reply.error());
    }
  }
  return RunOwnTurn(ctx, conn, *model, text, start);
}

// Starts the turn in the desktop process over its socket, while conn is used to read the thread
// and follow the turn to its end.
base::Result<std::string> CodexAgent::RunDesktopTurn(
    const base::Context& ctx, const std::shared_ptr<CodexAppServerConn>& conn,
    const CodexDesktopTarget& target, const std::string& thread_id, const std::string& model,
    std::string_view text, Clock::time_point start) {
  auto thread = ReadCodexThread(ctx, *conn, thread_id);
  if (!thread) return std::unexpected(thread.error());
  auto turn_id = target.ipc->StartTurn(ctx, target.owner, thread_id, model, text, thread->cwd);
  if (!turn_id) {
    // Only the dispatch marker is wrapped with %w, so RunTurn can recognise it; the cause is added
    // as plain text.
    return std::unexpected(base::Errorf("%w: %v", ErrCodexDesktopDispatch(), turn_id.error()));
  }
  // Done after the desktop accepted the turn, so a refused dispatch that falls back to RunOwnTurn
  // is not counted twice.
  RememberThread(thread_id);
  {
    base::MutexLock lock(mu_);
    running_ = std::make_shared<RunningTurn>(RunningTurn{conn, target, thread_id, *turn_id});
  }
  log::Printf("[codex] 线程去向 %s thread=%s 模型 %s 正文 %d 字 启动 %s", "desktop", thread_id,
              model, base::RuneCount(text), RoundedSince(start, std::chrono::milliseconds(1)));
  auto reply = WaitCodexDesktopTurn(ctx, *conn, target, thread_id, *turn_id, opts_.desktop_tick,
                                    opts_.turn_limit);
  {
    base::MutexLock lock(mu_);
    // From here on Steer reports no running turn and Cancel does nothing.
    running_.reset();
  }
  log::Printf("[codex] 桌面端任务结束 thread=%s 耗时 %s err=%v", thread_id,
              RoundedSince(start, std::chrono::seconds(1)), reply ? base::Error() : reply.error());
  return reply;
}

CodexAgent::TurnResult CodexAgent::RunOwnTurn(const base::Context& ctx,
                                              const std::shared_ptr<CodexAppServerConn>& conn,
                                              const std::string& model_name, std::string_view text,
                                              Clock::time_point start) {
  const std::string* model = &model_name;
  // Raises holds_writer_ before the thread is opened and lowers it on every return path, including
  // the early errors below, so HoldsThreadWriter cannot stay true after the turn.
  struct WriterFlag {
    CodexAgent* a;
    explicit WriterFlag(CodexAgent* agent) : a(agent) {
      base::MutexLock lock(a->mu_);
      a->holds_writer_ = true;
    }
    ~WriterFlag() {
      base::MutexLock lock(a->mu_);
      a->holds_writer_ = false;
    }
  } writer(this);

  auto opened = OpenThread(ctx, *conn, *model);
  if (!opened) return {{}, {}, opened.error()};
  const auto& [thread_id, kind] = *opened;

  // Subscribed before turn/start is sent; a short turn could otherwise complete before anyone
  // listens, and WaitTurn would sit until its limit.
  std::shared_ptr<CodexSubscription> sub = conn->Subscribe(thread_id);
  struct Unsub {
    CodexAppServerConn& c;
    const std::shared_ptr<CodexSubscription>& s;
    ~Unsub() { c.Unsubscribe(s); }
  } unsub{*conn, sub};

  Json p = Json::object();
  p["approvalPolicy"] = "never";
  p["input"] = CodexTextInput(text);
  p["model"] = *model;
  p["threadId"] = thread_id;
  auto started = conn->CallWithLimit(ctx, "turn/start", std::move(p));
  if (!started) return {{}, {}, base::Errorf("向 Codex 发送任务失败: %w", started.error())};
  // Without a turn id the notifications could not be matched, nor the turn steered or interrupted,
  // so its absence is a failure.
  const std::string turn_id = Text(Member(*started, "turn"), "id");
  if (turn_id.empty()) return {{}, {}, base::Error("向 Codex 发送任务失败: 返回里没有 turn id")};

  {
    base::MutexLock lock(mu_);
    // No desktop target marks the turn as the child's own, which is how Steer, Cancel and Close
    // choose their route.
    running_ = std::make_shared<RunningTurn>(RunningTurn{conn, std::nullopt, thread_id, turn_id});
  }
  log::Printf("[codex] 线程去向 %s thread=%s 模型 %s 正文 %d 字 启动 %s", kind, thread_id, *model,
              base::RuneCount(text), RoundedSince(start, std::chrono::milliseconds(1)));
  auto reply = WaitTurn(ctx, *conn, *sub, thread_id, turn_id);
  {
    base::MutexLock lock(mu_);
    running_.reset();
  }
  base::Error err = reply ? base::Error() : reply.error();
  log::Printf("[codex] 任务结束 thread=%s 耗时 %s err=%v", thread_id,
              RoundedSince(start, std::chrono::seconds(1)), err);
  // The thread id is returned even when the turn failed, since the thread may have changed and the
  // desktop should still refresh.
  return {reply ? std::move(*reply) : std::string(), thread_id, err};
}

// Returns the thread id and a word for the log: "continued", "forked" or "new". A known thread is
// resumed; if another process is writing to it, a fork carries the conversation on under a new id.
// Other resume failures are returned, so a conversation is not silently replaced by an empty one.
base::Result<std::pair<std::string, std::string>> CodexAgent::OpenThread(const base::Context& ctx,
                                                                         CodexAppServerConn& conn,
                                                                         const std::string& model) {
  std::string current;
  {
    base::MutexLock lock(mu_);
    current = thread_id_;
  }
  CodexThread thread;
  std::string kind;
  if (!current.empty()) {
    // No cwd is sent for an existing thread. The same parameters serve both resume and fork, so p
    // is copied into the first call and not moved.
    Json p = ThreadParams(model, "", current);
    auto resumed = conn.CallWithLimit(ctx, "thread/resume", p);
    if (resumed) {
      auto t = ParseCodexThread(*resumed, "续接");
      if (!t) return std::unexpected(t.error());
      thread = *t;
      kind = "continued";
    } else if (IsActiveWriterError(resumed.error())) {
      log::Printf("[codex] 线程 %s 的写锁被其他进程持有（桌面端正开着），改为分叉", current);
      auto forked = conn.CallWithLimit(ctx, "thread/fork", p);
      if (!forked) return std::unexpected(base::Errorf("分叉 Codex 线程失败: %w", forked.error()));
      auto t = ParseCodexThread(*forked, "分叉");
      if (!t) return std::unexpected(t.error());
      thread = *t;
      kind = "forked";
    } else {
      return std::unexpected(base::Errorf("续接 Codex 线程失败: %w", resumed.error()));
    }
  } else {
    auto dir = CodexTaskWorkdir();
    if (!dir) return std::unexpected(dir.error());
    Json p = ThreadParams(model, *dir, "");
    auto created = conn.CallWithLimit(ctx, "thread/start", std::move(p));
    if (!created) return std::unexpected(base::Errorf("新建 Codex 线程失败: %w", created.error()));
    auto t = ParseCodexThread(*created, "新建");
    if (!t) return std::unexpected(t.error());
    thread = *t;
    kind = "new";
  }
  // Every successful path passes here, so a forked or new id replaces the old one before the turn
  // starts.
  RememberThread(thread.id);
  return std::pair{thread.id, kind};
}

// Reads notifications until this turn completes, the limit passes, ctx ends or the connection
// closes. Those about other turns on the same thread are skipped by comparing turn ids.
base::Result<std::string> CodexAgent::WaitTurn(const base::Context& ctx, CodexAppServerConn& conn,
                                               CodexSubscription& sub, const std::string& thread_id,
                                               const std::string& turn_id) {
  // Fixed once for the whole turn, so a steady stream of notifications does not extend it. The
  // steady clock is unaffected by changes of the system time.
  const auto deadline = Clock::now() + opts_.turn_limit;
  std::vector<CodexTurnItem> streamed;  // agent messages of this turn, as they completed
  for (;;) {
    CodexNotification n;
    switch (sub.Next(ctx, deadline, &n)) {
      case CodexSubscription::Event::kTimeout:
        if (base::Error e = InterruptCodexTurn(conn, thread_id, turn_id))
          log::Printf("[codex] %v", e);
        return std::unexpected(
            base::Error(base::Sprintf("Codex 任务超过 %v 仍未完成，已中断", opts_.turn_limit)));
      case CodexSubscription::Event::kContextDone:
        // The child is told to stop before returning, or the turn would keep working after the
        // caller gave up.
        CancelCodexTurn(conn, thread_id, turn_id);
        return std::unexpected(ctx.Err());
      case CodexSubscription::Event::kClosed:
        return std::unexpected(conn.ExitError());
      case CodexSubscription::Event::kNotification:
        break;
    }
    if (n.method == kCodexItemCompleted && Text(n.params, "turnId") == turn_id) {
      const Json& item = Member(n.params, "item");
      if (Text(item, "type") == "agentMessage") {
        // Kept in order of completion and handed to CodexTurnOutcome together with the final turn.
        streamed.push_back({"agentMessage", Text(item, "text"), Text(item, "phase")});
      }
      continue;
    }
    if (n.method != kCodexTurnCompleted) continue;
    const Json& turn_json = Member(n.params, "turn");
    if (!turn_json.is_object()) {
      return std::unexpected(
          base::Errorf("解析 Codex 任务结果失败: %w", base::Error("turn 不是对象")));
    }
    CodexTurn turn = ParseCodexTurn(turn_json);
    if (turn.id != turn_id) continue;
    return CodexTurnOutcome(turn, streamed);
  }
}

// Adds text to the active turn without starting another. The copied shared_ptr keeps the turn's
// data and connection alive even if the turn ends during the call.
base::Error CodexAgent::Steer(const base::Context& ctx, std::string_view text) {
  std::shared_ptr<RunningTurn> running;
  {
    base::MutexLock lock(mu_);
    running = running_;
  }
  if (!running) {
    // A typed error, so callers can tell "nothing is running" from a failed request.
    return base::Error::Typed("Codex 没有进行中的任务可以补充", NoRunningTurn{});
  }
  if (running->desktop) {
    const CodexDesktopTarget& d = *running->desktop;
    if (base::Error e = d.ipc->SteerTurn(ctx, d.owner, running->thread_id, text)) {
      return base::Errorf("补充到进行中的 Codex 任务失败: %w", e);
    }
  } else {
    Json p = Json::object();
    // Names the turn this text is meant for, in case another one has become active on the thread
    // by then.
    p["expectedTurnId"] = running->turn_id;
    p["input"] = CodexTextInput(text);
    p["threadId"] = running->thread_id;
    auto r = running->conn->CallWithLimit(ctx, "turn/steer", std::move(p));
    if (!r) return base::Errorf("补充到进行中的 Codex 任务失败: %w", r.error());
  }
  log::Printf("[codex] 线程去向 %s thread=%s 正文 %d 字", "steered", running->thread_id,
              base::RuneCount(text));
  return {};
}

// Does nothing when no turn is active. It does not clear running_; the waiting function does that
// when it sees the turn end.
base::Error CodexAgent::Cancel() {
  std::shared_ptr<RunningTurn> running;
  {
    base::MutexLock lock(mu_);
    running = running_;
  }
  if (!running) return {};
  if (running->desktop) {
    CancelCodexDesktopTurn(*running->conn, *running->desktop, running->thread_id,
                           running->turn_id);
  } else {
    CancelCodexTurn(*running->conn, running->thread_id, running->turn_id);
  }
  return {};
}

// Leaves running_ and child_ in place for Chat to clear as it unwinds. Both are copied first,
// because holding mu_ while terminating would block Chat's own cleanup.
base::Error CodexAgent::Close() {
  std::shared_ptr<RunningTurn> running;
  std::shared_ptr<CodexAppServerConn> child;
  {
    base::MutexLock lock(mu_);
    running = running_;
    child = child_;
  }
  if (running && running->desktop)
    running->desktop->ipc->Close().IgnoreError();  // its error is of no use here
  // The turn ends with its child: nothing is waited for.
  return child ? child->Terminate() : base::Error();
}

}  // namespace korvalune::agent
