// The agent "codex": each turn runs through a fresh app-server child of the Codex
// command-line agent, on the thread this instance keeps (in memory and in the session store).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/codex_app_server.h"
#include "agent/codex_desktop.h"
#include "agent/session_store.h"
#include "base/hook.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace korvalune::agent {

// The copy of the command-line agent inside the desktop chat application; tests replace it.
base::Hook<std::string()>& CodexBundledCLIPathHook();
// Asks the desktop application to refresh its thread list after an own turn; does nothing
// where there is no desktop application. Tests replace it to observe the call.
base::Hook<void(const std::string& thread_id)>& CodexDesktopThreadRefreshHook();

class CodexAgent : public SteerableAgent {
 public:
  struct Options {
    CodexAppServerConn::Options conn;
    base::Duration turn_limit = std::chrono::minutes(30);
    base::Duration desktop_tick =
        std::chrono::milliseconds(1500);  // progress reads of a desktop turn
  };

  CodexAgent(std::string command, std::vector<std::string> args, Options opts);
  CodexAgent(std::string command, std::vector<std::string> args)
      : CodexAgent(std::move(command), std::move(args), Options{}) {}

  std::string Name() const override { return "codex"; }
  base::Error Warmup() override { return {}; }
  ChatResult Chat(const base::Context& ctx, std::string_view text) override;
  base::Error Steer(const base::Context& ctx, std::string_view text) override;
  // Interrupts the running turn (see CancelCodexTurn).
  base::Error Cancel() override;
  // Ends the child of the running turn at once, interrupting nothing: for quit and the end of
  // a slot.
  base::Error Close() override;

  void SetSessionStoreKey(std::shared_ptr<SessionStore> store, std::string key);
  void NewSession();
  std::pair<std::string, std::int64_t> GetSession() const;
  bool HoldsThreadWriter() const;

 private:
  struct RunningTurn {
    std::shared_ptr<CodexAppServerConn> conn;
    std::optional<CodexDesktopTarget> desktop;  // set when the desktop application runs it
    std::string thread_id;
    std::string turn_id;
  };
  struct TurnResult {
    std::string reply;
    std::string refresh_thread;
    base::Error error;
  };

  TurnResult RunTurn(const base::Context& ctx, const std::shared_ptr<CodexAppServerConn>& conn,
                     std::string_view text, std::chrono::steady_clock::time_point start);
  TurnResult RunOwnTurn(const base::Context& ctx, const std::shared_ptr<CodexAppServerConn>& conn,
                        const std::string& model, std::string_view text,
                        std::chrono::steady_clock::time_point start);
  base::Result<std::string> RunDesktopTurn(const base::Context& ctx,
                                           const std::shared_ptr<CodexAppServerConn>& conn,
                                           const CodexDesktopTarget& target,
                                           const std::string& thread_id, const std::string& model,
                                           std::string_view text,
                                           std::chrono::steady_clock::time_point start);
  base::Result<std::pair<std::string, std::string>> OpenThread(const base::Context& ctx,
                                                               CodexAppServerConn& conn,
                                                               const std::string& model);
  base::Result<std::string> WaitTurn(const base::Context& ctx, CodexAppServerConn& conn,
                                     CodexSubscription& sub, const std::string& thread_id,
                                     const std::string& turn_id);
  void RememberThread(const std::string& thread_id);

  const std::string command_;
  const std::vector<std::string> args_;
  const Options opts_;

  // Guards every field below; never held across a request, a wait or a store write. A leaf.
  mutable base::Mutex mu_;
  std::shared_ptr<SessionStore> store_ KORVALUNE_GUARDED_BY(mu_);
  std::string store_key_ KORVALUNE_GUARDED_BY(mu_);
  std::string thread_id_ KORVALUNE_GUARDED_BY(mu_);
  std::int64_t turns_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::shared_ptr<RunningTurn> running_ KORVALUNE_GUARDED_BY(mu_);
  std::shared_ptr<CodexAppServerConn> child_ KORVALUNE_GUARDED_BY(mu_);  // of the turn now
  bool holds_writer_ KORVALUNE_GUARDED_BY(mu_) = false;
};

// The thread id stored under "codex:latest-thread"; empty when there is none.
std::string LatestCodexThreadID(const SessionStore* store);

// The model a turn uses: the configured one, else "gpt-6-luna", else the listed default,
// whichever comes first that is listed.
base::Result<std::string> ResolveCodexTaskModel(const base::Context& ctx, CodexAppServerConn& conn);

// Interrupts a turn under a limit of its own (60 s unless given).
base::Error InterruptCodexTurn(CodexAppServerConn& conn, const std::string& thread_id,
                               const std::string& turn_id,
                               base::Duration limit = std::chrono::seconds(60));

// A user's cancel of a turn: its interrupt gets kCodexCancelInterruptLimit to be answered; an
// app-server that stays silent is ended (its process group), so the cancel never hangs on it.
void CancelCodexTurn(CodexAppServerConn& conn, const std::string& thread_id,
                     const std::string& turn_id);

// The text input of turn/start and turn/steer.
base::Json CodexTextInput(std::string_view text);

}  // namespace korvalune::agent
