// What the developer commands share: the agents they find, the chat agent they talk to, the
// new-conversation keywords, reading standard input a line at a time, and writing to
// standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/format.h"
#include "base/hook.h"

namespace korvalune::cmd {

// The installed agents (agent::Discover); tests give their own.
base::Hook<std::vector<agent::AgentInfo>()>& DiscoverAgentsHook();

// One conversation partner of the developer commands: the companion's chat agent (streaming
// off) or a Codex agent.
class ChatAgent {
 public:
  virtual ~ChatAgent() = default;
  virtual agent::ChatResult Chat(const base::Context& ctx, std::string_view text) = 0;
  virtual base::Error Close() = 0;
  // The conversation id (empty before the first turn) and the number of turns.
  virtual std::pair<std::string, std::int64_t> GetSession() const = 0;
  virtual std::string Name() const = 0;
  virtual void NewSession() = 0;
};

// A clean-up that a signal runs while it ends a developer command (closing an agent and the
// child process behind it); registered for the object's life. The signal's clean-up may run
// on another thread while the command still uses what it closes, so it must be safe to call
// then.
class SignalCleanup {
 public:
  explicit SignalCleanup(std::function<void()> close);
  // Waits for the clean-up when a signal is running it.
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

 private:
  std::uint64_t id_;
};

// Runs every clean-up registered now, in order of registration.
void RunSignalCleanups();

// "mavlin" becomes the companion's agent with the session id given; every other agent a
// Codex agent running info.command (no arguments, no session store).
std::unique_ptr<ChatAgent> CreateChatAgent(const agent::AgentInfo& info,
                                           std::string_view companion_session);

// The trimmed, lower-cased text holds one of the new-conversation keywords.
bool IsNewSessionTrigger(std::string_view text);
// The first keyword (in list order) found without regard to letter case, removed once, and
// the rest trimmed; text without a keyword comes back unchanged.
std::string StripNewSessionKeyword(std::string_view text);

// "<command>" or, without one, "<endpoint>": where an agent was found.
std::string AgentSource(const agent::AgentInfo& info);

// The longest line a developer command reads.
inline constexpr std::size_t kMaxInputLine = 64 * 1024;

// Reads one line (without its line end) from in. Nothing at the end of input or when the line
// is longer than kMaxInputLine. A last line without a line end is still a line.
std::optional<std::string> ReadInputLine(std::FILE* in);

// Writes text to standard output and flushes it, so a prompt shows before input is read.
void Out(std::string_view text);
template <class... Args>
void Outf(std::string_view format, const Args&... args) {
  Out(base::Sprintf(format, args...));
}

// The first n characters of text (all of it when shorter).
std::string FirstChars(std::string_view text, std::size_t n);

}  // namespace korvalune::cmd
