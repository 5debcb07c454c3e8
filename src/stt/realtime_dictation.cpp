#include "stt/realtime_dictation.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/thread.h"
#include "net/url.h"
#include "net/websocket_client.h"
#include "stt/batch_clients.h"
#include "stt/cloud_device_id.h"

namespace korvalune::stt {
namespace {

using std::chrono::steady_clock;

struct Frame {
  std::string type;
  std::string text;
  std::string code;
};

// A server frame; nullopt when it is not a JSON object or a known member is neither text nor
// null (such a frame is as unreadable as one that is not JSON). Absent and null members read
// as empty.
std::optional<Frame> ParseFrame(const net::WebSocketMessage& msg) {
  if (msg.binary) return std::nullopt;
  auto json = base::DecodeJSON(msg.data);
  if (!json || !json->is_object()) return std::nullopt;
  Frame frame;
  for (auto [key, out] : {std::pair{"type", &frame.type}, std::pair{"text", &frame.text},
                          std::pair{"code", &frame.code}}) {
    auto it = json->find(key);
    if (it == json->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return frame;
}

std::string StartMessage() {
  base::Json start = base::Json::object();
  start["format"] = "pcm_s16le";
  start["language"] = "zh";
  start["mode"] = "dictation";
  start["sample_rate"] = 16000;
  start["type"] = "start";
  return base::EncodeJSON(start);
}

base::Duration Until(steady_clock::time_point t) {
  return std::max(base::Duration(1),
                  std::chrono::duration_cast<base::Duration>(t - steady_clock::now()));
}

class RealtimeDictationSession;
// The session whose worker runs on this thread, if any.
thread_local const RealtimeDictationSession* tls_worker_of = nullptr;

class RealtimeDictationSession final : public StreamingSession,
                                       public StreamingSessionHealth,
                                       public StreamingSessionUpdates {
 public:
  RealtimeDictationSession(RealtimeCredentialsProvider creds, RealtimeLimits limits)
      : creds_(std::move(creds)), limits_(limits) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  ~RealtimeDictationSession() override { Close(); }

  void Start() {
    run_ = base::NamedThread("rt-dictation", [this] { Run(); });
  }

  void AcceptPCM16(std::string_view pcm) override {
    if (pcm.empty()) return;
    {
      base::MutexLock lock(mu_);
      if (err_ || finish_req_) return;
      pending_.append(pcm);
    }
    wake_.Notify();
  }

  std::string Text() const override {
    base::MutexLock lock(mu_);
    return text_;
  }

  base::Error Err() const override {
    base::MutexLock lock(mu_);
    return err_;
  }

  void SetUpdateHandler(std::function<void()> handler) override {
    base::MutexLock lock(mu_);
    on_update_ = std::move(handler);
  }

  void Finish() override {
    {
      base::MutexLock lock(mu_);
      finish_req_ = true;
    }
    wake_.Notify();
    auto [wait_ctx, cancel] = base::WithTimeout(ctx_, limits_.finish_wait);
    const bool settled = settled_.Wait(wait_ctx);
    cancel();
    if (!settled && !ctx_.Done()) Fail(base::Error("实时听写等待 final 超时"));
  }

  // Ends the session: cancels its context, closes the connection and waits for both workers,
  // so no callback of this session runs once Close has returned. A caller that comes while
  // another one waits waits too. Called from the session's own worker (the update handler),
  // Close marks the session closed and returns at once: a worker cannot wait for itself, and
  // the next Close from outside (at the latest the destructor's) joins the workers.
  void Close() override {
    closed_ = true;
    cancel_();
    std::shared_ptr<net::WebSocketConn> conn;
    {
      base::MutexLock lock(mu_);
      conn = conn_;
    }
    if (conn) conn->Close();
    if (tls_worker_of == this) return;
    base::MutexLock lock(close_mu_);
    run_.Join();
    // The run worker started the reader (if it got that far) before it ended.
    reader_.Join();
  }

 private:
  void Run() {
    tls_worker_of = this;
    auto conn = Connect();
    if (!conn) {
      Fail(conn.error());
      return;
    }
    reader_ = base::NamedThread("rt-reader", [this, c = *conn] { ReadLoop(c); });
    WriteLoop(**conn);
    (*conn)->Close();
  }

  base::Result<std::shared_ptr<net::WebSocketConn>> Connect() {
    auto [ctx, cancel] = base::WithTimeout(ctx_, limits_.connect);
    struct CancelOnExit {
      base::CancelFunc fn;
      ~CancelOnExit() { fn(); }
    } cancel_on_exit{cancel};
    const auto deadline = ctx.Deadline().value_or(steady_clock::now() + limits_.connect);

    if (!creds_) {
      return std::unexpected(
          base::Errorf("实时听写凭据不可用: %w", base::Error("no credentials provider")));
    }
    auto creds = creds_(ctx);
    if (!creds) return std::unexpected(base::Errorf("实时听写凭据不可用: %w", creds.error()));
    // The token, the device id and the voice go only over TLS, or in clear to this machine.
    if (!net::MaySendSecretTo(creds->stream_url)) {
      return std::unexpected(base::Errorf(
          "实时听写握手失败: %w", base::Errorf("实时听写地址必须使用 wss（仅本机地址可用 ws）: %s",
                                               net::URLForLog(creds->stream_url))));
    }

    net::WebSocketDialOptions options;
    if (!creds->access_token.empty()) {
      options.headers.emplace_back("Authorization", "Bearer " + creds->access_token);
    }
    if (std::string id = NormalizeCloudDeviceID(creds->device_id); !id.empty()) {
      options.headers.emplace_back("X-Device-Id", id);
    }
    options.headers.emplace_back("tenant-id", creds->tenant_id);
    options.headers.emplace_back("X-Client-Id", creds->client_id);
    options.handshake_timeout = limits_.handshake;

    auto dialed = RealtimeDial(ctx, creds->stream_url, options);
    if (!dialed) {
      if (const auto* refused = base::As<net::WebSocketHandshakeRefused>(dialed.error())) {
        return std::unexpected(base::Errorf("实时听写握手失败: status=%d", refused->status));
      }
      return std::unexpected(base::Errorf("实时听写握手失败: %w", dialed.error()));
    }
    std::shared_ptr<net::WebSocketConn> conn = *dialed;
    {
      base::MutexLock lock(mu_);
      conn_ = conn;
    }
    if (base::Error err = ctx_.Err()) {
      conn->Close();
      return std::unexpected(err);
    }
    if (base::Error err = conn->WriteText(StartMessage(), Until(deadline))) {
      conn->Close();
      return std::unexpected(base::Errorf("实时听写发送 start 失败: %w", err));
    }
    auto first = conn->Read(deadline);
    if (!first) {
      conn->Close();
      return std::unexpected(base::Errorf("实时听写等待 started 失败: %w", first.error()));
    }
    auto frame = ParseFrame(*first);
    if (!frame) {
      conn->Close();
      return std::unexpected(
          base::Errorf("实时听写等待 started 失败: %w", base::Error("unreadable frame")));
    }
    if (frame->type != "started") {
      conn->Close();
      return std::unexpected(base::Errorf("实时听写未开始: type=%s code=%s",
                                          QuotedReplyBody(frame->type),
                                          QuotedReplyBody(frame->code)));
    }
    return conn;
  }

  void WriteLoop(net::WebSocketConn& conn) {
    bool finish_sent = false;
    while (true) {
      std::string chunk;
      bool send_finish = false;
      {
        base::MutexLock lock(mu_);
        if (err_) return;
        const std::size_t take = std::min(kRealtimeAudioFrameBytes, pending_.size() - sent_);
        chunk.assign(pending_, sent_, take);
        sent_ += take;
        if (sent_ == pending_.size()) {
          pending_.clear();
          sent_ = 0;
        } else if (sent_ >= (64u << 10) && sent_ * 2 >= pending_.size()) {
          // Drop what went out without moving the backlog for every frame.
          pending_.erase(0, sent_);
          sent_ = 0;
        }
        send_finish = finish_req_ && pending_.empty() && chunk.empty() && !finish_sent;
      }
      if (!chunk.empty()) {
        if (base::Error err = conn.WriteBinary(chunk, limits_.write)) {
          WriteFailed(base::Errorf("实时听写发送音频失败: %w", err));
          return;
        }
        continue;  // a backlog goes out back to back
      }
      if (send_finish) {
        if (base::Error err = conn.WriteText(R"({"type":"finish"})", limits_.write)) {
          WriteFailed(base::Errorf("实时听写发送 finish 失败: %w", err));
          return;
        }
        finish_sent = true;
      }
      if (settled_.IsSet()) return;
      wake_.Wait(ctx_);
      if (settled_.IsSet() || ctx_.Done()) return;
    }
  }

  // A write that missed its deadline is the session's failure. Any other write failure
  // means the server went away: what it sent before (perhaps "finished") is still to be
  // read, so the reader has the first word and the write failure counts only after it.
  void WriteFailed(const base::Error& err) {
    if (!base::Is(err, base::ErrDeadlineExceeded())) reader_done_.WaitFor(limits_.write);
    if (!settled_.IsSet()) Fail(err);
  }

  void ReadLoop(std::shared_ptr<net::WebSocketConn> conn) {
    tls_worker_of = this;
    struct Done {
      base::OneShotEvent& event;
      ~Done() { event.Set(); }
    } done{reader_done_};
    while (true) {
      auto msg = conn->Read();
      if (!msg) {
        // A connection closed by a missed write deadline is the writer's failure to report.
        if (!settled_.IsSet() && !ctx_.Done() &&
            !base::Is(msg.error(), base::ErrDeadlineExceeded())) {
          Fail(base::Errorf("实时听写连接中断: %w", msg.error()));
        }
        wake_.Notify();
        return;
      }
      // Frames that are not JSON objects carry nothing this session knows: skipped.
      auto frame = ParseFrame(*msg);
      if (!frame) continue;
      if (frame->type == "error") {
        Fail(base::Errorf("实时听写服务端错误: code=%s", QuotedReplyBody(frame->code)));
      } else if (frame->type == "partial" || frame->type == "final") {
        std::function<void()> handler;
        {
          base::MutexLock lock(mu_);
          text_ = std::string(base::TrimSpace(frame->text));
          handler = on_update_;
        }
        if (handler && !closed_) handler();
      } else if (frame->type == "finished") {
        Settle();
      }
    }
  }

  void Fail(const base::Error& err) {
    {
      base::MutexLock lock(mu_);
      if (!err_) err_ = err;
      pending_.clear();
      sent_ = 0;
    }
    Settle();
  }

  void Settle() {
    settled_.Set();
    wake_.Notify();
  }

  const RealtimeCredentialsProvider creds_;
  const RealtimeLimits limits_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  mutable base::Mutex mu_;
  std::string pending_ KORVALUNE_GUARDED_BY(mu_);  // audio not yet sent starts at sent_
  std::size_t sent_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool finish_req_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::string text_ KORVALUNE_GUARDED_BY(mu_);
  base::Error err_ KORVALUNE_GUARDED_BY(mu_);
  std::shared_ptr<net::WebSocketConn> conn_ KORVALUNE_GUARDED_BY(mu_);
  std::function<void()> on_update_ KORVALUNE_GUARDED_BY(mu_);

  base::WakeSignal wake_;
  base::OneShotEvent settled_;
  base::OneShotEvent reader_done_;
  std::atomic<bool> closed_{false};
  base::Mutex close_mu_;  // held while joining the workers
  base::NamedThread run_;     // the writer, for the session's life
  base::NamedThread reader_;  // blocks reading the socket, for the connection's life
};

}  // namespace

base::Hook<RealtimeDialFn> RealtimeDial(&net::DialWebSocket);

RealtimeDictationSTT::RealtimeDictationSTT(std::shared_ptr<STT> base,
                                           RealtimeCredentialsProvider creds, RealtimeLimits limits)
    : base_(std::move(base)), creds_(std::move(creds)), limits_(limits) {}

base::Result<std::string> RealtimeDictationSTT::Transcribe(const base::Context& ctx,
                                                           std::string_view wav) {
  if (!base_) return std::unexpected(base::Error("语音转写未配置"));
  return base_->Transcribe(ctx, wav);
}

base::Result<std::shared_ptr<StreamingSession>> RealtimeDictationSTT::NewStreamingSession() {
  // The last reference may go inside the update handler, on the session's own reader, which
  // cannot wait for itself: the session is then ended on a thread of its own.
  auto session = std::shared_ptr<RealtimeDictationSession>(
      new RealtimeDictationSession(creds_, limits_), [](RealtimeDictationSession* s) {
        if (tls_worker_of == s) {
          base::DetachedPool().Post([s] { delete s; }, "rt-release");
        } else {
          delete s;
        }
      });
  session->Start();
  return std::shared_ptr<StreamingSession>(std::move(session));
}

}  // namespace korvalune::stt
