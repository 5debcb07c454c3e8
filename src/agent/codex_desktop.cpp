/*
 * Talks to the Codex desktop application over its Unix socket and lets a turn run in the window
 * that already has the thread open. A connection has one reader thread, which matches answers to
 * waiting callers by request id; callers write their own frames under write_mu_ and then sleep on
 * cv_ until their slot is filled, the connection ends or their context does. DesktopTargetFor
 * connects, shakes hands and finds the owning window, whose client id then addresses the start,
 * steer and interrupt requests. Progress is not read from this socket: WaitCodexDesktopTurn polls
 * the app-server child and uses the socket for interrupts and as a sign that the desktop is still
 * there.
 */
#include "agent/codex_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "config/paths.h"
#include "log/plain.h"
#include "log/redact.h"

namespace korvalune::agent {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

base::Error Errno(std::string_view what, int err) {
  return base::Error(base::Sprintf("%s: %s", what, std::strerror(err)));
}

// Gives an empty string for anything that is not an object, so answers of an unexpected shape need
// no check before the call. Callers such as Dial and StartTurn treat an empty result as a missing
// field.
std::string Text(const Json& obj, std::string_view key) {
  return obj.is_object() ? base::JsonString(obj, key) : std::string();
}

// Turns 16 random bytes into 32 lowercase hex digits, high half first: the byte 0xa7 becomes "a7".
// The id is the key in pending_, so two requests in flight must not share one.
base::Result<std::string> NewRequestID() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return std::unexpected(base::Errorf("生成 IPC 请求 id 失败: %w", Errno("getrandom", errno)));
  }
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// Connects to the Unix socket at path before ctx ends. Only a peer running as this user is
// accepted: the socket lives in the home folder, but a peer of another user is never ours.
base::Result<int> ConnectUnix(const base::Context& ctx, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because one byte must remain for the terminating zero, which the zeroed
  // addr supplies. With the 108 bytes Linux gives sun_path, the longest accepted path has 107.
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected(base::Error("socket path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking only for the connect, so that the wait below can watch ctx instead of being stuck
  // in the kernel.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Errno("socket", errno));
  // Every failure after this point leaves through here so the descriptor is not leaked. The error
  // is built as the argument, before close() runs, so close() cannot overwrite the errno it
  // reports.
  auto fail = [fd](base::Error e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(Errno("dial unix " + path, errno));
    // Waits in slices of at most 50 ms, because poll() knows nothing of ctx and a cancel must be
    // noticed between slices. With 300 ms left the slice is 50, with 20 ms left it is 20, and past
    // the deadline it is 0, after which ctx.Err() ends the loop.
    for (;;) {
      if (base::Error e = ctx.Err()) return fail(e);
      int wait_ms = 50;
      if (auto d = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50));
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, wait_ms) > 0) break;
    }
    // poll() also reports the socket ready when the connect failed, so the real outcome has to be
    // fetched from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(Errno("dial unix " + path, err));
  }
  // The kernel supplies these credentials, not the peer's messages. The check comes before the
  // descriptor is returned, so nothing has been sent to a peer that is turned away.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    return fail(base::Error("dial unix " + path + ": peer runs as another user"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The descriptor is handed over in blocking mode: ReadFull and WriteFrame retry only EINTR and
  // would take EAGAIN for a broken connection.
  return fd;
}

// Reads exactly n bytes or fails with *err set. A stream socket may deliver less than asked: if 4
// bytes are wanted and 1 arrives, buf moves on by 1 and the next read asks for 3. An end of stream
// is an error even when part of the data has arrived.
bool ReadFull(int fd, char* buf, size_t n, base::Error* err) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = Errno("read", errno);
      return false;
    }
    if (r == 0) {
      *err = base::Error("EOF");
      return false;
    }
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The one-element input list that StartTurn and SteerTurn both send, so a new turn and a steered
// one carry text in the same form.
Json InputOf(std::string_view text) {
  Json item = Json::object();
  item["text"] = text;
  item["text_elements"] = Json::array();
  item["type"] = "text";
  return Json::array({item});
}

}  // namespace

// Built on first use, which C++ makes thread-safe, and handed out by reference afterwards. Err()
// wraps it with %w, while the reader's own error is added only as text.
const base::Error& ErrCodexDesktopIPCClosed() {
  static const base::Error err("与 Codex 桌面端的 IPC 连接已断开");
  return err;
}

const base::Error& ErrCodexDesktopDispatch() {
  static const base::Error err("Codex 桌面端通道下发失败");
  return err;
}

base::Result<std::string> CodexDesktopIPCPath() {
  auto home = config::UserHomeHook();
  if (!home) {
    return std::unexpected(base::Errorf("定位家目录失败: %w", base::Error("$HOME is not defined")));
  }
  return (*home / ".codex" / "ipc" / "ipc.sock").string();
}

bool CodexDesktopRunning() {
  auto path = CodexDesktopIPCPath();
  if (!path) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  auto fd = ConnectUnix(ctx, *path);
  cancel();
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// ---- CodexDesktopIPC --------------------------------------------------------------------

CodexDesktopIPC::CodexDesktopIPC(int fd) : fd_(fd), done_(base::Context::Background()) {
  // done_ needs some value in the initialiser list and is replaced here by a context that can be
  // cancelled. Finish() fires it through fire_done_.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  done_ = ctx;
  fire_done_ = cancel;
}

// The order matters: Close() wakes the reader out of its blocking read, Join() waits until it no
// longer touches this object, and only then may the descriptor be closed.
CodexDesktopIPC::~CodexDesktopIPC() {
  // A shutdown of a socket we own only fails when it is already down.
  Close().IgnoreError();
  reader_.Join();
  ::close(fd_);
}

// Connects, starts the reader and then sends "initialize". The reader has to run first, since the
// answer to the handshake comes in through it. A connection without a client id is of no use, so
// an empty one fails the call, and dropping the last reference then runs the destructor.
base::Result<std::shared_ptr<CodexDesktopIPC>> CodexDesktopIPC::Dial(const base::Context& ctx) {
  auto path = CodexDesktopIPCPath();
  if (!path) return std::unexpected(path.error());
  auto fd = ConnectUnix(ctx, *path);
  if (!fd) return std::unexpected(base::Errorf("连接 Codex 桌面端 IPC 失败: %w", fd.error()));
  std::shared_ptr<CodexDesktopIPC> ipc(new CodexDesktopIPC(*fd));
  // The reader gets a plain pointer on purpose. A shared one would keep the object alive for as
  // long as the loop runs, so the destructor that stops the loop would not be reached.
  ipc->reader_.Post([c = ipc.get()] { c->ReadLoop(); });

  auto init = ipc->Request(ctx, "initialize", 0, Json{{"clientType", "korvalune"}});
  if (!init) {
    ipc->Close().IgnoreError();
    return std::unexpected(base::Errorf("Codex 桌面端 IPC 握手失败: %w", init.error()));
  }
  std::string client_id = Text(init->result, "clientId");
  if (client_id.empty()) {
    ipc->Close().IgnoreError();
    return std::unexpected(base::Error("Codex 桌面端 IPC 握手失败: 返回里没有 clientId"));
  }
  {
    base::MutexLock lock(ipc->write_mu_);
    ipc->client_id_ = client_id;
  }
  return ipc;
}

// Sends one frame; the caller must hold write_mu_, or the bytes of two frames could mix. The
// length goes out lowest byte first: a body of 300 bytes (0x12c) gets the header 2c 01 00 00.
base::Error CodexDesktopIPC::WriteFrame(const Json& frame) {
  std::string body = base::EncodeJSON(frame);
  std::string bytes(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  bytes += body;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE could end the
    // process. send() may take only part of the data, so the loop continues with what is left.
    ssize_t w = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Errorf("写入 Codex 桌面端 IPC 失败: %w", Errno("write", errno));
    rest.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// Registers a slot, writes the frame, then waits for the reader to fill the slot. The 15 s limit
// is added to the parent's, so the shorter one wins; FindOwner, for example, waits 2 s. An answer
// other than "success" becomes a CodexIPCError, an ended connection gives Err(), and silence gives
// an error wrapping ctx.Err(), which callers test for a deadline.
base::Result<CodexIPCMessage> CodexDesktopIPC::Request(const base::Context& parent,
                                                       std::string_view method, int version,
                                                       Json params, std::string_view target) {
  auto [ctx, cancel] = base::WithTimeout(parent, 15s);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  auto id = NewRequestID();
  if (!id) return std::unexpected(id.error());
  // The slot is registered before the frame is written, because the answer may be read before the
  // write has even returned. Checking closed_ under the same lock leaves no gap: either the
  // request sees the closed state here, or Finish() sets it later and the wait below notices.
  auto slot = std::make_shared<Pending>();
  bool closed;
  {
    base::MutexLock lock(mu_);
    closed = closed_;
    if (!closed) pending_[*id] = slot;
  }
  if (closed) return std::unexpected(Err());
  // Removes the slot on every way out, so an answer that comes too late finds nothing and is
  // dropped. It takes mu_ itself, which works because the lock used for the wait is declared later
  // and therefore released first.
  struct Unregister {
    CodexDesktopIPC* c;
    const std::string& id;
    ~Unregister() {
      base::MutexLock lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, *id};

  {
    // This scope ends before the wait, so other callers and the reader can write while this
    // request is waiting for its answer.
    base::MutexLock lock(write_mu_);
    Json frame = Json::object();
    frame["method"] = method;
    frame["params"] = std::move(params);
    frame["requestId"] = *id;
    // client_id_ is empty only until Dial has stored the id from the handshake, so the placeholder
    // goes out with "initialize" itself.
    frame["sourceClientId"] = client_id_.empty() ? "initializing-client" : client_id_;
    if (!target.empty()) frame["targetClientId"] = target;
    frame["timeoutMs"] = 15000;
    frame["type"] = "request";
    frame["version"] = version;
    if (base::Error e = WriteFrame(frame)) return std::unexpected(e);
  }

  // The callback takes mu_ before notifying, so it cannot slip in between the waiter's check of
  // ctx and its sleep. It is registered before mu_ is taken below, so a callback run at once would
  // not block on this thread's own lock.
  base::Context::Registration reg = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return slot->done || closed_ || ctx.Done(); });
  // Looked at before closed_ and ctx, so an answer that arrived just as the connection or the time
  // ended still counts.
  if (slot->done) {
    CodexIPCMessage msg = std::move(slot->msg);
    if (msg.result_type == "success") return msg;
    // The error may be a string or another JSON value, which is then encoded. The visible text
    // carries it quoted, while CodexIPCError keeps it unchanged for exact comparison, as FindOwner
    // does.
    std::string message =
        msg.error.is_string() ? msg.error.get<std::string>() : base::EncodeJSON(msg.error);
    std::string text =
        base::Sprintf("Codex 桌面端 %s 失败: %s", method, log::QuotedPeerText(message));
    return std::unexpected(
        base::Error::Typed(std::move(text), CodexIPCError{std::string(method), message}));
  }
  if (closed_) {
    // Err() locks mu_ itself, so it must be released first or this thread would deadlock.
    lock.Unlock();
    return std::unexpected(Err());
  }
  return std::unexpected(base::Errorf("Codex 桌面端 %s 无响应: %w", method, ctx.Err()));
}

// Carries no request id and registers no slot, so success means only that the frame was written,
// not that anyone acted on it.
base::Error CodexDesktopIPC::Broadcast(std::string_view method, int version, Json params) {
  base::MutexLock lock(write_mu_);
  Json frame = Json::object();
  frame["method"] = method;
  frame["params"] = std::move(params);
  frame["sourceClientId"] = client_id_;
  frame["type"] = "broadcast";
  frame["version"] = version;
  return WriteFrame(frame);
}

// Separates "no window has the thread" from a failed lookup. The answer "no-client-found" and 2 s
// of silence both give an empty optional; other errors are passed on.
base::Result<std::optional<std::string>> CodexDesktopIPC::FindOwner(const base::Context& ctx,
                                                                    const std::string& thread_id) {
  auto [c, cancel] = base::WithTimeout(ctx, 2s);
  auto r = Request(c, "thread-owner-discovery", 1,
                   Json{{"conversationId", thread_id}, {"hostId", "local"}});
  cancel();
  if (!r) {
    if (const CodexIPCError* e = base::As<CodexIPCError>(r.error());
        e && e->message == "no-client-found") {
      return std::optional<std::string>();
    }
    // Only the local 2 s limit counts as "nobody has it". If the caller's own ctx has ended too,
    // the lookup was cut short and proves nothing, so the error is returned.
    if (base::Is(r.error(), base::ErrDeadlineExceeded()) && !ctx.Done()) {
      return std::optional<std::string>();
    }
    return std::unexpected(r.error());
  }
  if (r->handled_by_client_id.empty()) {
    return std::unexpected(base::Error("Codex 桌面端 thread-owner-discovery 返回里没有 owner"));
  }
  return std::optional(r->handled_by_client_id);
}

// Sends the turn to the window named by owner and returns the id the desktop gave it, which
// InterruptTurn and ReadCodexTurn later need. Only cwd is listed as a writable root, and network
// access is off.
base::Result<std::string> CodexDesktopIPC::StartTurn(
    const base::Context& ctx, const std::string& owner, const std::string& thread_id,
    const std::string& model, std::string_view text, const std::string& cwd) {
  Json sandbox = Json::object();
  sandbox["excludeSlashTmp"] = false;
  sandbox["excludeTmpdirEnvVar"] = false;
  sandbox["networkAccess"] = false;
  sandbox["type"] = "workspaceWrite";
  sandbox["writableRoots"] = Json::array({cwd});
  Json request = Json::object();
  request["approvalPolicy"] = "never";
  request["input"] = InputOf(text);
  request["model"] = model;
  request["sandboxPolicy"] = sandbox;
  request["threadId"] = thread_id;
  Json params = Json::object();
  params["conversationId"] = thread_id;
  params["turnStart"] = Json{{"context", Json::object()}, {"request", request}};
  auto r = Request(ctx, "thread-follower-start-turn", 2, std::move(params), owner);
  if (!r) return std::unexpected(r.error());
  // The answer is nested: the frame's "result" holds another "result", which holds "turn" with its
  // "id". Each level is checked, and a gap at any of them leaves turn_id empty and fails the call.
  const Json& result = r->result;
  std::string turn_id;
  if (result.is_object() && result.contains("result") && result["result"].is_object() &&
      result["result"].contains("turn")) {
    turn_id = Text(result["result"]["turn"], "id");
  }
  if (turn_id.empty()) {
    return std::unexpected(
        base::Error("Codex 桌面端 thread-follower-start-turn 返回里没有 turn id"));
  }
  return turn_id;
}

base::Error CodexDesktopIPC::SteerTurn(const base::Context& ctx, const std::string& owner,
                                       const std::string& thread_id, std::string_view text) {
  Json params = Json::object();
  params["conversationId"] = thread_id;
  params["input"] = InputOf(text);
  params["restoreMessage"] = Json{{"context", Json::object()}};
  auto r = Request(ctx, "thread-follower-steer-turn", 1, std::move(params), owner);
  return r ? base::Error() : r.error();
}

// Names the turn it means through expectedTurnId, not just the thread, which may have moved on to
// another turn by then.
base::Error CodexDesktopIPC::InterruptTurn(const base::Context& ctx, const std::string& owner,
                                           const std::string& thread_id,
                                           const std::string& turn_id) {
  Json params = Json::object();
  params["conversationId"] = thread_id;
  params["expectedTurnId"] = turn_id;
  params["mode"] = "user-stop";
  auto r = Request(ctx, "thread-follower-interrupt-turn", 4, std::move(params), owner);
  return r ? base::Error() : r.error();
}

// Must not be called with mu_ held. It gives the closed error even while the connection is still
// up, so it makes sense only after closed_ or Done() has shown the end.
base::Error CodexDesktopIPC::Err() const {
  base::MutexLock lock(mu_);
  if (read_err_) return base::Errorf("%w: %v", ErrCodexDesktopIPCClosed(), read_err_);
  return ErrCodexDesktopIPCClosed();
}

base::Error CodexDesktopIPC::Close() {
  // Set before the shutdown, so that Finish() takes the reader's resulting end of stream for an
  // intended close and neither stores nor logs it.
  if (closing_.exchange(true)) return {};
  // The descriptor itself stays open until the reader has ended, so it is never reused under it.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return Errno("close", errno);
  return {};
}

// Runs on the reader thread until a read fails or a frame is malformed. After a bad length or bad
// JSON it gives up the connection instead of looking for the next frame. Every exit goes through
// Finish(), which releases the waiting callers.
void CodexDesktopIPC::ReadLoop() {
  base::Error err;
  for (;;) {
    unsigned char head[4];
    if (!ReadFull(fd_, reinterpret_cast<char*>(head), 4, &err)) break;
    // Lowest byte first, so 2c 01 00 00 is 300. The top byte is widened to unsigned before the
    // shift, since 0x80 or more moved up 24 bits does not fit a signed int.
    std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t{head[3]} << 24);
    // Checked before the body is allocated, so a corrupt header cannot ask for up to 4 GiB.
    if (n == 0 || n > kMaxFrame) {
      err = base::Error(base::Sprintf("帧长度异常（%d 字节）", n));
      break;
    }
    std::string body(n, '\0');
    if (!ReadFull(fd_, body.data(), n, &err)) break;
    auto decoded = base::DecodeJSON(body);
    if (!decoded || !decoded->is_object()) {
      err =
          base::Errorf("解析帧失败: %w", decoded ? base::Error("不是 JSON 对象") : decoded.error());
      break;
    }
    const Json& v = *decoded;
    CodexIPCMessage msg;
    msg.type = Text(v, "type");
    msg.request_id = Text(v, "requestId");
    msg.result_type = Text(v, "resultType");
    msg.handled_by_client_id = Text(v, "handledByClientId");
    if (auto it = v.find("result"); it != v.end()) msg.result = *it;
    if (auto it = v.find("error"); it != v.end()) msg.error = *it;
    if (msg.type == "response") {
      base::MutexLock lock(mu_);
      // A request that has already given up is no longer in the map, and its answer is ignored.
      // All waiters share cv_, so all are woken and each checks its own slot.
      if (auto p = pending_.find(msg.request_id); p != pending_.end()) {
        p->second->done = true;
        p->second->msg = std::move(msg);
        cv_.NotifyAll();
      }
    } else if (msg.type == "client-discovery-request") {
      Json answer = Json::object();
      answer["requestId"] = msg.request_id;
      answer["response"] = Json{{"canHandle", false}};
      answer["type"] = "client-discovery-response";
      base::MutexLock lock(write_mu_);
      if (base::Error e = WriteFrame(answer)) log::Printf("[codex] 回复桌面端 IPC 路由失败: %v", e);
    }
  }
  Finish(err);
}

// Called once, at the end of ReadLoop. closed_ and read_err_ are set before fire_done_, so whoever
// is woken through Done() already gets the full cause from Err(). fire_done_ runs without mu_,
// because its callbacks take locks of their own.
void CodexDesktopIPC::Finish(base::Error err) {
  const bool closing = closing_.load();
  {
    base::MutexLock lock(mu_);
    if (!closing) read_err_ = err;
    closed_ = true;
  }
  cv_.NotifyAll();
  fire_done_();
  if (!closing) log::Printf("[codex] 桌面端 IPC 连接断开: %v", err);
}

// ---- turns in the desktop application ---------------------------------------------------

base::Error CodexDesktopTarget::Interrupt(const std::string& thread_id, const std::string& turn_id,
                                          base::Duration limit) const {
  // Starts from the background context because an interrupt is often sent just after the caller's
  // own ctx has ended; under that one it would fail at once.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::Error e = ipc->InterruptTurn(ctx, owner, thread_id, turn_id);
  cancel();
  if (e) return base::Errorf("中断 Codex 桌面端任务失败: %w", e);
  return {};
}

void CancelCodexDesktopTurn(CodexAppServerConn& conn, const CodexDesktopTarget& target,
                            const std::string& thread_id, const std::string& turn_id) {
  base::Error e = target.Interrupt(thread_id, turn_id, kCodexCancelInterruptLimit);
  if (!e) return;
  log::Printf("[codex] %v", e);
  // An error other than a deadline, such as a refusal by the desktop, is only logged. Silence is
  // the case in which the socket and the child are given up.
  if (!base::Is(e, base::ErrDeadlineExceeded())) return;
  target.ipc->Close().IgnoreError();  // the socket's end needs no report
  if (base::Error t = conn.Terminate()) log::Printf("[codex] %v", t);
}

// A failed Dial is not an error here: the desktop is optional, and an empty result tells the
// caller to run the turn itself. On success the target keeps the connection open by sharing
// ownership of it; on the other paths it is closed.
base::Result<std::optional<CodexDesktopTarget>> DesktopTargetFor(const base::Context& ctx,
                                                                 const std::string& thread_id) {
  auto ipc = CodexDesktopIPC::Dial(ctx);
  if (!ipc) {
    log::Printf("[codex] 桌面端 IPC 不可用，由 Korvalune 自己跑: %v", ipc.error());
    return std::optional<CodexDesktopTarget>();
  }
  auto owner = (*ipc)->FindOwner(ctx, thread_id);
  if (!owner || !*owner) {
    (*ipc)->Close().IgnoreError();
    if (!owner) {
      return std::unexpected(
          base::Errorf("查询 Codex 桌面端是否打开了该任务失败: %w", owner.error()));
    }
    log::Printf("[codex] 桌面端没打开线程 %s，由 Korvalune 自己跑", thread_id);
    return std::optional<CodexDesktopTarget>();
  }
  return std::optional(CodexDesktopTarget{*ipc, **owner});
}

base::Result<CodexThread> ReadCodexThread(const base::Context& ctx, CodexAppServerConn& conn,
                                          const std::string& thread_id) {
  auto r = conn.CallWithLimit(ctx, "thread/read", Json{{"threadId", thread_id}});
  if (!r) return std::unexpected(base::Errorf("读取 Codex 线程失败: %w", r.error()));
  return ParseCodexThread(*r, "读取");
}

// Reads the whole thread with its turns and picks the one with turn_id. A "turns" that is null
// counts as an empty list and gives nothing, while a missing one or one of another type is an
// error.
base::Result<std::optional<CodexTurn>> ReadCodexTurn(CodexAppServerConn& conn,
                                                     const std::string& thread_id,
                                                     const std::string& turn_id) {
  Json params = Json::object();
  params["includeTurns"] = true;
  params["threadId"] = thread_id;
  auto r = conn.CallWithLimit(base::Context::Background(), "thread/read", std::move(params));
  if (!r) return std::unexpected(base::Errorf("读取 Codex 任务进度失败: %w", r.error()));
  const Json* turns = nullptr;
  if (r->is_object() && r->contains("thread") && (*r)["thread"].is_object()) {
    const Json& t = (*r)["thread"];
    if (auto it = t.find("turns"); it != t.end() && (it->is_array() || it->is_null())) turns = &*it;
  }
  if (!turns) {
    return std::unexpected(
        base::Errorf("解析 Codex 任务进度失败: %w", base::Error("返回里没有 thread.turns")));
  }
  if (turns->is_array()) {
    for (const Json& t : *turns) {
      if (Text(t, "id") == turn_id) return std::optional(ParseCodexTurn(t));
    }
  }
  return std::optional<CodexTurn>();
}

// Sleeps until the next poll, the limit or one of three events, then checks them in a fixed order:
// limit, cancel, child's exit, socket's end, and last the poll. The events come before the poll,
// so a lost child or socket is reported as such.
base::Result<std::string> WaitCodexDesktopTurn(const base::Context& ctx, CodexAppServerConn& conn,
                                               const CodexDesktopTarget& target,
                                               const std::string& thread_id,
                                               const std::string& turn_id, base::Duration tick,
                                               base::Duration limit) {
  // One wake-up for every event: the task's end, the child's exit, the socket's end.
  base::Mutex mu;  // guards nothing but the wait itself
  // Declared before the three registrations, whose callbacks use mu and cv, so that the
  // registrations are destroyed first.
  base::CondVar cv;
  auto wake = [&] {
    base::MutexLock lock(mu);
    cv.NotifyAll();
  };
  base::Context::Registration r1 = ctx.OnDone(wake);
  base::Context::Registration r2 = conn.ExitContext().OnDone(wake);
  base::Context::Registration r3 = target.ipc->Done().OnDone(wake);

  const auto deadline = Clock::now() + limit;
  // The first poll comes one tick after the start, not at once.
  auto next_tick = Clock::now() + tick;
  for (;;) {
    {
      base::MutexLock lock(mu);
      // Only the events' own contexts: none of them takes a lock of the connection or socket.
      cv.WaitUntil(mu, std::min(next_tick, deadline), [&] {
        return ctx.Done() || conn.ExitContext().Done() || target.ipc->Done().Done() ||
               Clock::now() >= std::min(next_tick, deadline);
      });
    }
    if (Clock::now() >= deadline) {
      if (base::Error e = target.Interrupt(thread_id, turn_id)) log::Printf("[codex] %v", e);
      return std::unexpected(
          base::Error(base::Sprintf("Codex 任务超过 %v 仍未完成，已中断", limit)));
    }
    // Checked before the child and the socket, because a cancel may itself end both and the caller
    // should still get its own ctx error.
    if (ctx.Done()) {
      CancelCodexDesktopTurn(conn, target, thread_id, turn_id);
      return std::unexpected(ctx.Err());
    }
    if (conn.ExitContext().Done()) return std::unexpected(conn.ExitError());
    if (target.ipc->Done().Done()) {
      return std::unexpected(
          base::Errorf("Codex 桌面端连接中断，无法跟进这一轮: %w", target.ipc->Err()));
    }
    if (Clock::now() < next_tick) continue;
    // Advances from the planned time, not from now. With a tick of 2 s, polls are due at 2, 4 and
    // 6 s; if the first read lasts until 7 s, the two missed polls follow directly and the next is
    // due at 8 s.
    next_tick += tick;
    auto turn = ReadCodexTurn(conn, thread_id, turn_id);
    if (!turn) return std::unexpected(turn.error());
    // A turn the child does not know yet is treated like one still running: both are looked up
    // again at the next tick, until the limit.
    if (!*turn || !(*turn)->completed_at) continue;
    return CodexTurnOutcome(**turn);
  }
}

// Opens a connection just for this message, since a broadcast needs the client id from the
// handshake. The 2 s limit covers only Dial; Broadcast takes no context.
void NotifyCodexDesktopThreadRefresh(const std::string& thread_id) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto ipc = CodexDesktopIPC::Dial(ctx);
  cancel();
  if (!ipc) {
    log::Printf("[codex] 桌面端 IPC 不可用，未通知刷新对话列表: %v", ipc.error());
    return;
  }
  if (base::Error e = (*ipc)->Broadcast("thread-unarchived", 1,
                                        Json{{"conversationId", thread_id}, {"hostId", "local"}})) {
    log::Printf("[codex] 通知桌面端刷新对话列表失败 thread=%s: %v", thread_id, e);
  } else {
    log::Printf("[codex] 已通知桌面端刷新对话列表 thread=%s", thread_id);
  }
  (*ipc)->Close().IgnoreError();
}

}  // namespace korvalune::agent
