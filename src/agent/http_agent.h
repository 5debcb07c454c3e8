// The agent that carries spoken tasks to the companion application: chat completions on the
// bridge's endpoint, streamed back as server-sent events, with the conversation of its task
// slot kept in memory so each request carries the earlier turns.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/mutex.h"

namespace korvalune::agent {

struct ChatMessage {
  std::string role;  // "user" or "assistant"
  std::string content;

  bool operator==(const ChatMessage&) const = default;
};

// The most messages kept per conversation (twenty exchanges).
inline constexpr std::size_t kMaxHistoryMessages = 40;

class HTTPAgent final : public ProgressStreamingAgent {
 public:
  HTTPAgent(std::string name, std::string endpoint, std::string api_key, std::string model);

  base::Error Cancel() override { return {}; }
  ChatResult Chat(const base::Context& ctx, std::string_view text) override;
  ChatResult ChatStreamUpdates(const base::Context& ctx, std::string_view text,
                               const StreamCallback& on_update) override;
  base::Error Close() override { return {}; }
  std::string Name() const override { return name_; }
  base::Error Warmup() override { return {}; }

  const std::string& Endpoint() const { return endpoint_; }
  void SetStreamingEnabled(bool on) { stream_ = on; }
  // Trimmed key; an empty key is ignored, an empty value removes the header. Headers are set
  // before turns run.
  void SetExtraHeader(std::string_view key, std::string_view value);
  std::optional<std::string> ExtraHeader(std::string_view key) const;

  // Forgets the conversation.
  void NewSession();
  // ("http", the number of user messages in the conversation).
  std::pair<std::string, int> GetSession() const;
  std::vector<ChatMessage> History() const;

  // Limits of a turn: idle time of a stream (5 min), connection and response-header limits
  // (30 s each). Tests shorten them; set before turns run.
  void SetStreamIdleLimit(base::Duration d) { idle_limit_ = d; }
  void SetClock(base::Clock& clock) { clock_ = &clock; }

 private:
  ChatResult DoChat(const base::Context& ctx, const std::string& key, std::string_view text,
                    const StreamCallback* on_update);
  void SaveHistory(const std::string& key, std::vector<ChatMessage> messages, std::string reply);

  const std::string name_;
  const std::string endpoint_;
  const std::string api_key_;
  const std::string model_;
  bool stream_ = true;
  std::vector<std::pair<std::string, std::string>> headers_;
  base::Duration idle_limit_ = std::chrono::minutes(5);
  base::Clock* clock_ = &base::RealClock();

  mutable base::Mutex mu_;
  std::map<std::string, std::vector<ChatMessage>, std::less<>> history_ KORVALUNE_GUARDED_BY(mu_);
};

// The companion's agent for one task slot: name "mavlin", model "mavlin:general", streaming,
// with the source and session headers of the slot.
std::shared_ptr<HTTPAgent> NewMavlinKorvaluneAgent(std::string endpoint, std::string token,
                                                   std::string_view slot_id);
// Sets "x-mavlin-source" and the slot's "x-mavlin-session" ("korvalune:<slot>"); an empty slot
// id removes the session header.
void ConfigureMavlinKorvaluneHeaders(HTTPAgent* agent, std::string_view slot_id);

// Progress labels of tool use.
std::string ToolProgressFromName(std::string_view name);
// The label of a "mavlin.tool" event's data; empty when there is none.
std::string MavlinToolProgress(std::string_view data);

}  // namespace korvalune::agent
