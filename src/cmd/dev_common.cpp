/*
 * Puts two kinds of agent behind one interface and gives the developer commands their small
 * console helpers. CreateChatAgent wraps an agent found through DiscoverAgentsHook in an adapter,
 * and the command then talks to the adapter alone. While it uses an agent, a command holds a
 * SignalCleanup; these register in one process-wide table that RunSignalCleanups walks under the
 * table's mutex. IsNewSessionTrigger and StripNewSessionKeyword share one keyword list, so a text
 * the first accepts has a keyword for the second to remove.
 */
#include "cmd/dev_common.h"

#include <array>
#include <map>

#include "agent/codex_agent.h"
#include "agent/discovery.h"
#include "agent/http_agent.h"
#include "base/mutex.h"
#include "base/text.h"

namespace korvalune::cmd {

namespace {

// Entries must be in lower case, since they are compared with folded text. When a text holds
// several, the earliest in this list is the one removed.
constexpr std::array<std::string_view, 7> kNewSessionKeywords = {
    "新任务", "重新开始", "新对话", "新会话", "new task", "start over", "new session"};

class CompanionChat final : public ChatAgent {
 public:
  CompanionChat(const agent::AgentInfo& info, std::string_view session)
      : agent_(agent::NewMavlinKorvaluneAgent(info.endpoint, info.api_key, session)) {
    agent_->SetStreamingEnabled(false);
  }
  agent::ChatResult Chat(const base::Context& ctx, std::string_view text) override {
    return agent_->Chat(ctx, text);
  }
  base::Error Close() override { return agent_->Close(); }
  std::pair<std::string, std::int64_t> GetSession() const override {
    auto [id, turns] = agent_->GetSession();
    return {id, turns};
  }
  std::string Name() const override { return agent_->Name(); }
  void NewSession() override { agent_->NewSession(); }

 private:
  std::shared_ptr<agent::HTTPAgent> agent_;
};

class CodexChat final : public ChatAgent {
 public:
  explicit CodexChat(const agent::AgentInfo& info)
      : name_(info.name),
        agent_(std::make_unique<agent::CodexAgent>(info.command, std::vector<std::string>{})) {}
  agent::ChatResult Chat(const base::Context& ctx, std::string_view text) override {
    return agent_->Chat(ctx, text);
  }
  base::Error Close() override { return agent_->Close(); }
  std::pair<std::string, std::int64_t> GetSession() const override { return agent_->GetSession(); }
  std::string Name() const override { return name_; }
  void NewSession() override { agent_->NewSession(); }

 private:
  const std::string name_;
  std::unique_ptr<agent::CodexAgent> agent_;
};

struct Cleanups {
  base::Mutex mu;  // held while the clean-ups run, so none is unregistered meanwhile
  // Ids only grow, so the map's key order is the order of registration and a later entry never
  // takes over an earlier id.
  std::uint64_t next KORVALUNE_GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, std::function<void()>> closers KORVALUNE_GUARDED_BY(mu);
};

Cleanups& SignalCleanups() {
  static auto* cleanups = new Cleanups;  // used until the process ends
  return *cleanups;
}

}  // namespace

SignalCleanup::SignalCleanup(std::function<void()> close) {
  Cleanups& c = SignalCleanups();
  base::MutexLock lock(c.mu);
  id_ = c.next++;
  c.closers.emplace(id_, std::move(close));
}

SignalCleanup::~SignalCleanup() {
  // Erasing under the mutex means that once this returns the clean-up is neither running nor able
  // to start, so the owner may then free what it points to.
  Cleanups& c = SignalCleanups();
  base::MutexLock lock(c.mu);
  c.closers.erase(id_);
}

void RunSignalCleanups() {
  Cleanups& c = SignalCleanups();
  base::MutexLock lock(c.mu);
  // Entries stay registered after they ran, so a second call runs them again. A clean-up must not
  // create or destroy a SignalCleanup: that needs the mutex held here and would change the map
  // being walked.
  for (auto& [id, close] : c.closers) close();
}

base::Hook<std::vector<agent::AgentInfo>()>& DiscoverAgentsHook() {
  static auto* hook = new base::Hook<std::vector<agent::AgentInfo>()>(agent::Discover);
  return *hook;
}

std::unique_ptr<ChatAgent> CreateChatAgent(const agent::AgentInfo& info,
                                           std::string_view companion_session) {
  if (info.name == "mavlin") return std::make_unique<CompanionChat>(info, companion_session);
  return std::make_unique<CodexChat>(info);
}

bool IsNewSessionTrigger(std::string_view text) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(text));
  for (std::string_view k : kNewSessionKeywords) {
    // A match anywhere counts: "please start over now" is a trigger too.
    if (lower.find(k) != std::string::npos) return true;
  }
  return false;
}

std::string StripNewSessionKeyword(std::string_view text) {
  // ASCII folding keeps every byte offset, so a match in the folded text is one in the text.
  const std::string lower = base::ToLowerASCII(text);
  for (std::string_view k : kNewSessionKeywords) {
    const std::size_t at = lower.find(k);
    if (at == std::string::npos) continue;
    // "New Task: fix it" matches at 0 with a keyword of 8 bytes and leaves ": fix it"; punctuation
    // after the keyword stays.
    std::string rest(text.substr(0, at));
    rest += text.substr(at + k.size());
    return std::string(base::TrimSpace(rest));
  }
  return std::string(text);
}

std::string AgentSource(const agent::AgentInfo& info) {
  return info.command.empty() ? info.endpoint : info.command;
}

std::optional<std::string> ReadInputLine(std::FILE* in) {
  std::string line;
  for (;;) {
    // Kept as an int, because as a char the byte 0xFF could not be told from EOF.
    const int c = std::getc(in);
    if (c == EOF) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    // Checked before the append, so a line of exactly 65536 bytes still passes. On the next byte
    // the function gives up with the rest of the line unread, and the caller cannot tell this
    // result from the end of input.
    if (line.size() == kMaxInputLine) return std::nullopt;
    line.push_back(static_cast<char>(c));
  }
  // Handles lines ending in "\r\n". A line of only "\r" becomes an empty line, not the end of
  // input.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string FirstChars(std::string_view text, std::size_t n) {
  return std::string(base::TruncateRunes(text, n));
}

}  // namespace korvalune::cmd
