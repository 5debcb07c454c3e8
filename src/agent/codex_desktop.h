// The Codex desktop application's local socket (~/.codex/ipc/ipc.sock): frames of a 4-byte
// little-endian length and one JSON object. This process joins as one more client to see
// whether the application runs, to hand a turn to the window that owns a thread, to follow,
// steer and interrupt it there, and to ask for a refresh of the thread list.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/codex_app_server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/blocking_pool.h"

namespace korvalune::agent {

// "与 Codex 桌面端的 IPC 连接已断开", the cause of every error of a connection that ended.
const base::Error& ErrCodexDesktopIPCClosed();
// "Codex 桌面端通道下发失败": the hand-over of a turn failed; the turn runs here instead.
const base::Error& ErrCodexDesktopDispatch();

// A failure answer of the desktop application; found with base::As<CodexIPCError>.
struct CodexIPCError {
  std::string method;
  std::string message;
};

// The socket path under the user's home; "定位家目录失败: %w" without a home directory.
base::Result<std::string> CodexDesktopIPCPath();

// True when a connection to the socket opens within 500 ms (nothing is sent).
bool CodexDesktopRunning();

struct CodexIPCMessage {
  std::string type;
  std::string request_id;
  std::string result_type;
  std::string handled_by_client_id;
  base::Json result;
  base::Json error;
};

class CodexDesktopIPC {
 public:
  static constexpr std::uint32_t kMaxFrame = 268435456;  // 256 MiB

  // Connects and performs "initialize".
  static base::Result<std::shared_ptr<CodexDesktopIPC>> Dial(const base::Context& ctx);

  CodexDesktopIPC(const CodexDesktopIPC&) = delete;
  CodexDesktopIPC& operator=(const CodexDesktopIPC&) = delete;
  ~CodexDesktopIPC();

  // One request under a limit of 15 s; the answer when it reports success.
  base::Result<CodexIPCMessage> Request(const base::Context& ctx, std::string_view method,
                                        int version, base::Json params,
                                        std::string_view target = {});
  base::Error Broadcast(std::string_view method, int version, base::Json params);

  // The client id of the window that has the thread open; nothing when no window has it.
  base::Result<std::optional<std::string>> FindOwner(const base::Context& ctx,
                                                     const std::string& thread_id);
  base::Result<std::string> StartTurn(const base::Context& ctx, const std::string& owner,
                                      const std::string& thread_id, const std::string& model,
                                      std::string_view text, const std::string& cwd);
  base::Error SteerTurn(const base::Context& ctx, const std::string& owner,
                        const std::string& thread_id, std::string_view text);
  base::Error InterruptTurn(const base::Context& ctx, const std::string& owner,
                            const std::string& thread_id, const std::string& turn_id);

  // Why the connection ended (ErrCodexDesktopIPCClosed, with the reader's error when it had one).
  base::Error Err() const;
  // Ends when the reader has ended.
  const base::Context& Done() const { return done_; }
  // The first call shuts the socket down; later calls do nothing.
  base::Error Close();

 private:
  CodexDesktopIPC(int fd);
  void ReadLoop();
  base::Error WriteFrame(const base::Json& frame);
  void Finish(base::Error err);

  const int fd_;              // closed by the destructor, after the reader has ended
  base::BlockingPool reader_;  // the one thread that reads the socket
  std::atomic<bool> closing_{false};
  base::Context done_;
  base::CancelFunc fire_done_;

  // Serialises whole-frame writes and guards client_id_. Taken before mu_.
  mutable base::Mutex write_mu_;
  std::string client_id_ KORVALUNE_GUARDED_BY(write_mu_);

  // A request's slot; its fields are guarded by mu_ (the analysis cannot name it from here).
  struct Pending {
    bool done = false;
    CodexIPCMessage msg;
  };
  // Guards pending_, read_err_ and closed_; a leaf lock. Never held while waiting or writing.
  mutable base::Mutex mu_ KORVALUNE_ACQUIRED_AFTER(write_mu_);
  base::CondVar cv_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_ KORVALUNE_GUARDED_BY(mu_);
  base::Error read_err_ KORVALUNE_GUARDED_BY(mu_);
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
};

// The window of the desktop application that runs a handed-over turn.
struct CodexDesktopTarget {
  std::shared_ptr<CodexDesktopIPC> ipc;
  std::string owner;
  // Interrupts the turn under a limit of its own (15 s unless given).
  base::Error Interrupt(const std::string& thread_id, const std::string& turn_id,
                        base::Duration limit = std::chrono::seconds(15)) const;
};

// A user's cancel of a turn the desktop application runs: its interrupt gets
// kCodexCancelInterruptLimit to be answered; when the desktop stays silent the socket is closed
// and the app-server child that follows the turn is ended.
void CancelCodexDesktopTurn(CodexAppServerConn& conn, const CodexDesktopTarget& target,
                            const std::string& thread_id, const std::string& turn_id);

// The desktop window that has the thread open; nothing when the application is absent or no
// window has it. Only a failed owner lookup is an error.
base::Result<std::optional<CodexDesktopTarget>> DesktopTargetFor(const base::Context& ctx,
                                                                 const std::string& thread_id);

base::Result<CodexThread> ReadCodexThread(const base::Context& ctx, CodexAppServerConn& conn,
                                          const std::string& thread_id);
// The turn as the child has it now; nothing when the thread has no such turn yet.
base::Result<std::optional<CodexTurn>> ReadCodexTurn(CodexAppServerConn& conn,
                                                     const std::string& thread_id,
                                                     const std::string& turn_id);

// Follows a handed-over turn through the app-server child until it completed.
base::Result<std::string> WaitCodexDesktopTurn(const base::Context& ctx, CodexAppServerConn& conn,
                                               const CodexDesktopTarget& target,
                                               const std::string& thread_id,
                                               const std::string& turn_id, base::Duration tick,
                                               base::Duration limit);

// Asks the desktop application to show the thread in its list (a broadcast; failures logged).
void NotifyCodexDesktopThreadRefresh(const std::string& thread_id);

}  // namespace korvalune::agent
