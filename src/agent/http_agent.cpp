#include "agent/http_agent.h"

#include <memory>

#include "agent/bridge_transport.h"
#include "agent/sse.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "log/plain.h"
#include "log/redact.h"
#include "net/url.h"

namespace korvalune::agent {

namespace {

using base::Json;

constexpr std::string_view kSessionPrefix = "korvalune:";
constexpr std::string_view kReplyProgress = "正在生成回复";
// A whole-body reply larger than this is refused, and a streamed reply is cut there; an error
// body is quoted up to the cap.
constexpr std::size_t kMaxWholeBody = 4 << 20;
// Of an error body this much is kept: the quote's redaction sees a secret near its cut whole.
constexpr std::size_t kKeptErrorBody = 16 << 10;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// A peer's text for an error: redacted, then its start. total is the size of the whole text
// when only its start was kept; over_cap says its reading stopped at kMaxWholeBody bytes.
std::string QuotedBody(std::string_view body, std::size_t total = 0, bool over_cap = false) {
  return log::QuotedPeerText(body, total,
                             over_cap ? std::optional<std::size_t>(kMaxWholeBody) : std::nullopt);
}

// Typed reads that fail on a member of another type, as the reply's decoding does.
bool TextMember(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
const Json* ObjectMember(const Json& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) ok = false;
  return ok ? &*it : nullptr;
}
const Json* ArrayMember(const Json& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) ok = false;
  return ok ? &*it : nullptr;
}

struct StreamChoice {
  std::string content;
  bool has_tool_calls = false;
  std::vector<std::string> tool_names;
};

std::optional<std::vector<StreamChoice>> DecodeStreamChunk(std::string_view data) {
  auto doc = base::DecodeJSON(data);
  if (!doc || !doc->is_object()) return std::nullopt;
  bool ok = true;
  std::vector<StreamChoice> out;
  const Json* choices = ArrayMember(*doc, "choices", ok);
  if (!ok) return std::nullopt;
  if (!choices) return out;
  for (const Json& c : *choices) {
    if (c.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!c.is_object()) return std::nullopt;
    StreamChoice choice;
    const Json* delta = ObjectMember(c, "delta", ok);
    if (!ok) return std::nullopt;
    if (delta) {
      if (!TextMember(*delta, "content", choice.content)) return std::nullopt;
      const Json* calls = ArrayMember(*delta, "tool_calls", ok);
      if (!ok) return std::nullopt;
      if (calls) {
        choice.has_tool_calls = !calls->empty();
        for (const Json& call : *calls) {
          std::string name, type;
          if (call.is_null()) {
            choice.tool_names.emplace_back();
            continue;
          }
          if (!call.is_object() || !TextMember(call, "type", type)) return std::nullopt;
          const Json* fn = ObjectMember(call, "function", ok);
          if (!ok || (fn && !TextMember(*fn, "name", name))) return std::nullopt;
          choice.tool_names.push_back(std::move(name));
        }
      }
    }
    out.push_back(std::move(choice));
  }
  return out;
}

std::string StreamToolProgress(const StreamChoice& choice) {
  if (!choice.has_tool_calls) return {};
  for (const std::string& name : choice.tool_names) {
    if (!base::TrimSpace(name).empty()) return ToolProgressFromName(name);
  }
  return "正在调用工具";
}

}  // namespace

std::string ToolProgressFromName(std::string_view name) {
  const std::string trimmed = Trimmed(name);
  if (trimmed.empty()) return {};
  const std::string n = base::ToLowerASCII(trimmed);
  if (n == "web_search" || (Contains(n, "web") && Contains(n, "search"))) return "联网搜索";
  if (Contains(n, "web") || Contains(n, "url")) return "读取网页";
  if (Contains(n, "bash") || Contains(n, "shell") || Contains(n, "powershell")) return "执行命令";
  if (Contains(n, "read") || n == "ls" || Contains(n, "list")) return "读取文件";
  if (Contains(n, "write") || Contains(n, "edit") || Contains(n, "append") ||
      Contains(n, "update")) {
    return "修改文件";
  }
  if (Contains(n, "search") || Contains(n, "grep")) return "搜索内容";
  return "正在调用 " + trimmed;
}

std::string MavlinToolProgress(std::string_view data) {
  auto doc = base::DecodeJSON(data);
  if (!doc || !doc->is_object()) return {};
  bool ok = true;
  std::string name, label, status;
  const Json* tool = ObjectMember(*doc, "tool", ok);
  if (!ok) return {};
  if (tool && (!TextMember(*tool, "name", name) || !TextMember(*tool, "label", label) ||
               !TextMember(*tool, "status", status))) {
    return {};
  }
  std::string out = Trimmed(label);
  if (out.empty()) out = ToolProgressFromName(name);
  if (!out.empty() && status == "error") out += "失败";
  return out;
}

HTTPAgent::HTTPAgent(std::string name, std::string endpoint, std::string api_key, std::string model)
    : name_(std::move(name)),
      endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {
  log::HoldSecret(api_key_);
}

void HTTPAgent::SetExtraHeader(std::string_view key, std::string_view value) {
  const std::string k = Trimmed(key);
  if (k.empty()) return;
  auto it =
      std::find_if(headers_.begin(), headers_.end(), [&](const auto& h) { return h.first == k; });
  if (value.empty()) {
    if (it != headers_.end()) headers_.erase(it);
  } else if (it != headers_.end()) {
    it->second = std::string(value);
  } else {
    headers_.emplace_back(k, std::string(value));
  }
}

std::optional<std::string> HTTPAgent::ExtraHeader(std::string_view key) const {
  for (const auto& [k, v] : headers_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void HTTPAgent::NewSession() {
  base::MutexLock lock(mu_);
  history_.erase("default");
}

std::pair<std::string, int> HTTPAgent::GetSession() const {
  base::MutexLock lock(mu_);
  int users = 0;
  if (auto it = history_.find("default"); it != history_.end()) {
    for (const ChatMessage& m : it->second) users += m.role == "user";
  }
  return {"http", users};
}

std::vector<ChatMessage> HTTPAgent::History() const {
  base::MutexLock lock(mu_);
  auto it = history_.find("default");
  return it == history_.end() ? std::vector<ChatMessage>{} : it->second;
}

ChatResult HTTPAgent::Chat(const base::Context& ctx, std::string_view text) {
  return DoChat(ctx, "default", text, nullptr);
}

ChatResult HTTPAgent::ChatStreamUpdates(const base::Context& ctx, std::string_view text,
                                        const StreamCallback& on_update) {
  return DoChat(ctx, "default", text, on_update ? &on_update : nullptr);
}

void HTTPAgent::SaveHistory(const std::string& key, std::vector<ChatMessage> messages,
                            std::string reply) {
  messages.push_back({"assistant", std::move(reply)});
  if (messages.size() > kMaxHistoryMessages) {
    messages.erase(messages.begin(), messages.end() - kMaxHistoryMessages);
  }
  base::MutexLock lock(mu_);
  history_[key] = std::move(messages);
}

namespace {

// The trimmed first choice of a whole (not streamed) chat completion; the error names what
// was wrong in the order a reader would check: the JSON, an "error" member, no choice.
base::Result<std::string> DecodeWholeReply(std::string_view whole) {
  auto doc = base::DecodeJSON(whole);
  bool ok = doc.has_value() && doc->is_object();
  std::string api_error;
  bool has_error = false;
  std::vector<std::string> contents;
  if (ok) {
    if (const Json* e = ObjectMember(*doc, "error", ok)) {
      has_error = true;
      ok = TextMember(*e, "message", api_error);
    }
    const Json* choices = ok ? ArrayMember(*doc, "choices", ok) : nullptr;
    for (std::size_t i = 0; ok && choices && i < choices->size(); ++i) {
      const Json& c = (*choices)[i];
      std::string content;
      if (!c.is_null()) {
        if (!c.is_object()) {
          ok = false;
          break;
        }
        if (const Json* msg = ObjectMember(c, "message", ok))
          ok = TextMember(*msg, "content", content);
      }
      contents.push_back(std::move(content));
    }
  }
  if (!ok) {
    base::Error cause = doc ? base::Error("响应结构不符") : doc.error();
    return std::unexpected(base::Errorf("解析响应失败: %w", cause));
  }
  if (has_error) return std::unexpected(base::Errorf("API 错误: %s", QuotedBody(api_error)));
  if (contents.empty()) return std::unexpected(base::Error("空回复"));
  return Trimmed(contents.front());
}

// The streamed reading of one turn's reply: the events read so far and why reading stopped.
// Reading runs on the thread of the turn; only the idle watch is shared with the clock's timer
// thread, whose call ends the stream's context when no line came for the idle limit.
class StreamedReply {
 public:
  StreamedReply(base::Clock& clock, base::Duration idle_limit, base::CancelFunc stop_stream,
                const StreamCallback* on_update)
      : clock_(clock),
        idle_limit_(idle_limit),
        idle_(std::make_shared<IdleWatch>(std::move(stop_stream))),
        on_update_(on_update) {}
  ~StreamedReply() { StopIdle(); }
  StreamedReply(const StreamedReply&) = delete;
  StreamedReply& operator=(const StreamedReply&) = delete;

  // Starts the idle timer again: it fires idle_limit after the last call.
  void ArmIdle() {
    StopIdle();
    // Held weakly: the turn may end before its timer's call does.
    timer_ = clock_.AfterFunc(idle_limit_, [weak = std::weak_ptr<IdleWatch>(idle_)] {
      if (auto idle = weak.lock()) idle->Fire();
    });
  }
  void StopIdle() {
    if (timer_) timer_->Stop();
  }

  // A piece of the body; false when reading should stop.
  bool Feed(std::string_view piece) {
    if (base::Error err = splitter_.Feed(piece, [this](std::string_view line) {
          ArmIdle();
          if (auto ev = assembler_.Line(line)) return Dispatch(*ev);
          return true;
        })) {
      line_error_ = err;
      return false;
    }
    return !done_ && !callback_error_ && !line_error_;
  }

  // The body ended before "[DONE]": a last line without its line end (unless reading failed)
  // and an event without its final blank line still count.
  void ReadRest(bool read_failed) {
    if (!read_failed) {
      if (auto last = splitter_.Finish()) {
        if (auto ev = assembler_.Line(*last)) Dispatch(*ev);
      }
    }
    if (!done_ && !callback_error_) {
      if (auto ev = assembler_.Flush()) Dispatch(*ev);
    }
  }

  bool done() const { return done_; }
  bool IdleFired() const { return idle_->Fired(); }
  const base::Error& callback_error() const { return callback_error_; }
  const base::Error& line_error() const { return line_error_; }
  ReplyText Text() const { return reply_.Text(); }

 private:
  class IdleWatch {
   public:
    explicit IdleWatch(base::CancelFunc stop) : stop_(std::move(stop)) {}
    void Fire() KORVALUNE_EXCLUDES(mu_) {
      {
        base::MutexLock lock(mu_);
        fired_ = true;
      }
      stop_();
    }
    bool Fired() const KORVALUNE_EXCLUDES(mu_) {
      base::MutexLock lock(mu_);
      return fired_;
    }

   private:
    const base::CancelFunc stop_;
    mutable base::Mutex mu_;
    bool fired_ KORVALUNE_GUARDED_BY(mu_) = false;
  };

  bool Report(const StreamUpdate& u) {
    if (!on_update_ || callback_error_) return !callback_error_;
    callback_error_ = (*on_update_)(u);
    return !callback_error_;
  }

  // One event; false ends the stream.
  bool Dispatch(const SSEEvent& ev) {
    if (ev.data == "[DONE]") {
      done_ = true;
      return false;
    }
    if (ev.name == "mavlin.tool") {
      const std::string label = MavlinToolProgress(ev.data);
      if (!label.empty()) return Report({reply_.Text().Trimmed(), label});
      return true;
    }
    auto choices = DecodeStreamChunk(ev.data);
    if (!choices) return true;
    for (const StreamChoice& c : *choices) {
      if (const std::string label = StreamToolProgress(c); !label.empty()) {
        if (!Report({reply_.Text().Trimmed(), label})) return false;
      }
      if (!c.content.empty()) {
        if (reply_.size() + c.content.size() > kMaxWholeBody) {
          line_error_ = base::Errorf("响应超过 %d 字节", kMaxWholeBody);
          return false;
        }
        reply_.Append(c.content);
        if (!Report({reply_.Text(), std::string(kReplyProgress)})) return false;
      }
    }
    return true;
  }

  base::Clock& clock_;
  const base::Duration idle_limit_;
  const std::shared_ptr<IdleWatch> idle_;
  const StreamCallback* const on_update_;
  std::shared_ptr<base::Timer> timer_;
  SSELineSplitter splitter_;
  SSEEventAssembler assembler_;
  ReplyBuffer reply_;
  bool done_ = false;           // "[DONE]" came
  base::Error callback_error_;  // the progress callback failed
  base::Error line_error_;      // a line or the reply grew past its limit
};

}  // namespace

ChatResult HTTPAgent::DoChat(const base::Context& ctx, const std::string& key,
                             std::string_view text, const StreamCallback* on_update) {
  const bool stream = stream_;
  std::vector<ChatMessage> messages;
  {
    base::MutexLock lock(mu_);
    if (auto it = history_.find(key); it != history_.end()) messages = it->second;
  }
  messages.push_back({"user", std::string(text)});

  Json body = Json::object();
  body["model"] = model_;
  Json list = Json::array();
  for (const ChatMessage& m : messages)
    list.push_back(Json{{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(list);
  if (stream) body["stream"] = true;

  // The token never travels in clear beyond this machine.
  if (!BridgeURLAllowed(endpoint_)) {
    return {"", base::Errorf("创建请求失败: %w",
                             base::Errorf("地址不是本机地址，且未使用 https: %s", endpoint_))};
  }
  BridgeRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = base::EncodeJSON(body);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", stream ? "text/event-stream" : "application/json");
  if (!api_key_.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key_);
  for (const auto& h : headers_) req.headers.push_back(h);

  const std::string prefix = stream && on_update ? "[http-stream]" : "[http]";
  // The address as logged carries no user information or query.
  log::Printf("%s 发送%s请求到 %s (model=%s)", prefix, stream ? "流式" : "非流式",
              net::URLForLog(endpoint_), model_);
  const base::SteadyTime start = clock_->Now();
  auto elapsed = [&] { return clock_->Now() - start; };

  // The stream's own context: the idle timer ends it without ending the caller's.
  auto [stream_ctx, stop_stream] = base::WithCancel(ctx);
  StreamedReply streamed(*clock_, idle_limit_, stop_stream, on_update);

  BridgeReplyHead head;
  bool sse = false;
  std::string whole;
  std::size_t whole_size = 0;  // bytes of the body read, kept or not
  bool whole_too_long = false;

  const BridgeExchange ex = ExchangeWithBridge(
      stream_ctx, req,
      [&](const BridgeReplyHead& h) {
        head = h;
        log::Printf("%s 收到响应状态 %d (首字节耗时 %v)", prefix, h.status, elapsed());
        sse = h.status == 200 && Contains(h.content_type, "text/event-stream");
        if (sse) streamed.ArmIdle();
      },
      [&](std::string_view piece) {
        if (!sse) {
          if (whole_size + piece.size() > kMaxWholeBody) {
            whole_too_long = true;
            return false;
          }
          whole_size += piece.size();
          // Of an error body only the start is quoted: the rest is counted, not kept.
          const std::size_t keep =
              head.status == 200
                  ? piece.size()
                  : std::min(piece.size(), kKeptErrorBody - std::min(whole.size(), kKeptErrorBody));
          whole.append(piece.substr(0, keep));
          return true;
        }
        return streamed.Feed(piece);
      });
  streamed.StopIdle();
  stop_stream();

  if (!ex.head_received) {
    base::Error cause = ex.error ? ex.error : base::Error("未收到响应");
    return {"", base::Errorf("HTTP 请求失败 (耗时 %v): %w", elapsed(), cause)};
  }

  if (!sse) {
    // An error status is reported with the start of its body, however long the body is.
    if (head.status != 200 && (whole_too_long || !ex.error)) {
      log::Printf("%s 非流式响应: %d bytes (总耗时 %v)", prefix, whole_size, elapsed());
      return {"", base::Errorf("HTTP %d: %s", head.status,
                               QuotedBody(whole, whole_size, whole_too_long))};
    }
    if (whole_too_long) {
      return {"",
              base::Errorf("读取响应失败: %w", base::Errorf("响应超过 %d 字节", kMaxWholeBody))};
    }
    if (ex.error) return {"", base::Errorf("读取响应失败: %w", ex.error)};
    log::Printf("%s 非流式响应: %d bytes (总耗时 %v)", prefix, whole.size(), elapsed());
    auto decoded = DecodeWholeReply(whole);
    if (!decoded) return {"", decoded.error()};
    std::string text_reply = std::move(*decoded);
    if (!text_reply.empty() && on_update) {
      if (base::Error err = (*on_update)({text_reply, "已生成回复"})) return {text_reply, err};
    }
    SaveHistory(key, std::move(messages), text_reply);
    return {text_reply, {}};
  }

  // Server-sent events. The outcome, first match wins: the caller's context ended before
  // "[DONE]"; the progress callback failed; the stream went idle (what was gathered counts as
  // the reply); the reader ended early (a last event without its blank line is still read,
  // then a read error fails, with what was gathered); otherwise the gathered reply, which
  // must not be empty. The body's normal end without "[DONE]" is a complete reply.
  const bool done = streamed.done();
  if (!done && ctx.Done()) return {"", ctx.Err()};
  if (streamed.callback_error()) return {streamed.Text().str(), streamed.callback_error()};
  if (!done && streamed.IdleFired()) {
    log::Printf("%s SSE 空闲超时 (%v)", prefix, idle_limit_);
    if (std::string gathered = streamed.Text().Trimmed().str(); !gathered.empty())
      return {gathered, {}};
    return {"", base::Errorf("SSE 流空闲超时 (%v 内无新数据)", idle_limit_)};
  }
  if (!done) {
    const base::Error read_error = streamed.line_error() ? streamed.line_error() : ex.error;
    streamed.ReadRest(/*read_failed=*/static_cast<bool>(read_error));
    if (streamed.callback_error()) return {streamed.Text().str(), streamed.callback_error()};
    if (read_error && !streamed.done()) {
      // A reply cut short is a failure: what arrived goes back beside the reason.
      log::Printf("%s SSE 读取错误: %v", prefix, read_error);
      return {streamed.Text().Trimmed().str(), base::Errorf("SSE 流读取失败: %w", read_error)};
    }
  }
  std::string final_reply = streamed.Text().Trimmed().str();
  log::Printf("%s 流式响应完成: %d chars (总耗时 %v)", prefix, final_reply.size(), elapsed());
  if (final_reply.empty()) return {"", base::Error("空回复")};
  SaveHistory(key, std::move(messages), final_reply);
  return {final_reply, {}};
}

std::shared_ptr<HTTPAgent> NewMavlinKorvaluneAgent(std::string endpoint, std::string token,
                                                   std::string_view slot_id) {
  auto agent = std::make_shared<HTTPAgent>("mavlin", std::move(endpoint), std::move(token),
                                           "mavlin:general");
  ConfigureMavlinKorvaluneHeaders(agent.get(), slot_id);
  return agent;
}

void ConfigureMavlinKorvaluneHeaders(HTTPAgent* agent, std::string_view slot_id) {
  if (!agent) return;
  agent->SetExtraHeader("x-mavlin-source", "korvalune");
  const std::string slot = Trimmed(slot_id);
  if (slot.empty()) {
    agent->SetExtraHeader("x-mavlin-session", "");
  } else {
    agent->SetExtraHeader("x-mavlin-session", slot.starts_with(kSessionPrefix)
                                                  ? slot
                                                  : std::string(kSessionPrefix) + slot);
  }
}

}  // namespace korvalune::agent
