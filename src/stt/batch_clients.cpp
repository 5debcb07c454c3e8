/*
 * Sends a WAV recording as a multipart form to a transcription endpoint and reduces the reply to a
 * text or an error. Both clients refuse empty audio, build the form, post it with a time limit and
 * a cap on the reply size, then judge the HTTP status before the JSON. They differ in how they
 * identify the caller, by access key or by device id, and in how strictly they treat a reply body
 * that broke off.
 */
#include "stt/batch_clients.h"

#include "base/json.h"
#include "base/text.h"
#include "log/plain.h"
#include "net/multipart.h"
#include "net/url.h"
#include "net/warmup.h"
#include "stt/cloud_device_id.h"

namespace korvalune::stt {
namespace {

constexpr std::size_t kMaxQuotedBody = 4096;
constexpr std::size_t kMaxReplyBody = 8u << 20;

base::Error EmptyAudio() { return base::Error("音频数据为空"); }

}  // namespace

base::Error CheckSecretTransport(std::string_view endpoint) {
  if (net::MaySendSecretTo(endpoint)) return {};
  return base::Errorf("语音转写地址必须使用 https（仅本机地址可用 http）: %s",
                      net::URLForLog(endpoint));
}

std::string QuotedReplyBody(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  // body[cut] is the first byte left out; if it continues a character, that character began
  // earlier and is dropped whole. With a three-byte character at 4095..4097, cut moves from 4096
  // to 4095. The ellipsis comes on top of the limit.
  std::size_t cut = kMaxQuotedBody;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "…";
}

// The client is borrowed, never deleted here, so one passed in must outlive this object; null
// selects the shared default.
OpenAICompatibleSTT::OpenAICompatibleSTT(std::string endpoint, std::string api_key,
                                         std::string model, std::string language,
                                         base::Duration timeout, net::HttpClient* client)
    : endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      language_(std::move(language)),
      timeout_(timeout),
      client_(client ? client : &net::DefaultHttpClient()) {}

base::Result<std::string> OpenAICompatibleSTT::Transcribe(const base::Context& ctx,
                                                          std::string_view wav) {
  if (wav.empty()) return std::unexpected(EmptyAudio());
  // The rule protects the key, so it is applied only when there is one, and before a request is
  // built.
  if (!api_key_.empty()) {
    if (base::Error err = CheckSecretTransport(endpoint_)) return std::unexpected(err);
  }
  log::Printf("STT 开始转写: endpoint=%s model=%s wavSize=%d", net::URLForLog(endpoint_), model_,
              wav.size());

  net::MultipartForm form;
  form.AddFile("file", "voice.wav", "application/octet-stream", wav);
  if (!model_.empty()) form.AddField("model", model_);
  if (!language_.empty()) form.AddField("language", language_);
  form.AddField("response_format", "json");

  net::HttpRequest req{.method = "POST", .url = endpoint_};
  if (!api_key_.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key_);
  // Must come from the same form as the body, since it names the boundary that separates the
  // parts.
  req.headers.emplace_back("Content-Type", form.ContentType());
  req.body = form.Finish();
  req.timeout = timeout_;
  req.max_body = kMaxReplyBody;

  auto res = client_->Do(ctx, req);
  if (!res) return std::unexpected(base::Errorf("STT API 请求失败: %w", res.error()));
  // Checked before body_error, so a refusal is reported with its status even when its body arrived
  // incomplete.
  if (res->status() != 200) {
    return std::unexpected(
        base::Errorf("STT API 错误 %d: %s", res->status(), QuotedReplyBody(res->body)));
  }
  if (res->body_error) return std::unexpected(res->body_error);
  auto json = base::DecodeJSON(res->body);
  if (!json) return std::unexpected(json.error());
  // A null reply, like a missing or null text, counts as an empty transcription; only a value of
  // the wrong type is an error.
  if (json->is_null()) return std::string();
  if (!json->is_object()) return std::unexpected(base::Error("STT 响应不是 JSON 对象"));
  auto it = json->find("text");
  if (it == json->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(base::Error("STT 响应的 text 不是字符串"));
  return it->get<std::string>();
}

void OpenAICompatibleSTT::Warmup() {
  auto url = net::ParseURL(endpoint_);
  if (!url || url->host.empty()) return;
  // Every scheme other than https is warmed as plain TCP, on port 80 unless the URL names a port.
  const std::string port = !url->port.empty() ? url->port : (url->scheme == "https" ? "443" : "80");
  const bool tls = url->scheme == "https";
  // Used for the log line only. An IPv6 host gets brackets so its colons stay apart from the port:
  // ::1 becomes [::1]:443.
  const std::string host_port =
      (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) + ":" + port;
  const net::WarmupResult result = net::WarmConnection(url->host, port, tls, warmup_timeout_);
  if (result.tcp_error) {
    log::Printf("STT 预热 TCP 连接失败: %v", result.tcp_error);
    return;
  }
  if (result.tls_error) {
    log::Printf("STT 预热 TLS 握手失败: %v", result.tls_error);
    return;
  }
  log::Printf("STT 预热完成: %s", host_port);
}

LumenvaleCloudSTT::LumenvaleCloudSTT(std::string endpoint, DeviceIDResolver resolver,
                                     base::Duration timeout, net::HttpClient* client)
    : endpoint_(std::move(endpoint)),
      resolver_(std::move(resolver)),
      timeout_(timeout),
      client_(client ? client : &net::DefaultHttpClient()) {}

namespace {

// The defaults stand for absent or null members, so an empty object reads as code 0 with no text,
// which Transcribe returns as a successful empty result.
struct CloudReply {
  std::int64_t code = 0;
  std::string text;
  std::string message;
  std::string msg;
};

// The members the cloud reply is read for; a member of the wrong type fails the decoding.
base::Result<CloudReply> DecodeCloudReply(std::string_view body) {
  auto json = base::DecodeJSON(body);
  if (!json) return std::unexpected(json.error());
  CloudReply reply;
  if (json->is_null()) return reply;
  if (!json->is_object()) return std::unexpected(base::Error("reply is not a JSON object"));
  // Leaves out untouched when the member is absent or null; an empty error means success.
  auto text_member = [](const base::Json& obj, const char* key, std::string& out) -> base::Error {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Errorf("member %q is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  if (auto it = json->find("code"); it != json->end() && !it->is_null()) {
    if (!it->is_number_integer())
      return std::unexpected(base::Error("member \"code\" is not an integer"));
    reply.code = it->get<std::int64_t>();
  }
  // The text is nested in data, while code, message and msg are read from the top level.
  if (auto it = json->find("data"); it != json->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(base::Error("member \"data\" is not an object"));
    if (base::Error err = text_member(*it, "text", reply.text)) return std::unexpected(err);
  }
  if (base::Error err = text_member(*json, "message", reply.message)) return std::unexpected(err);
  if (base::Error err = text_member(*json, "msg", reply.msg)) return std::unexpected(err);
  return reply;
}

}  // namespace

base::Result<std::string> LumenvaleCloudSTT::Transcribe(const base::Context& ctx,
                                                        std::string_view wav) {
  if (wav.empty()) return std::unexpected(EmptyAudio());
  // Resolved on every call, so a changed device id is picked up without rebuilding the client. A
  // missing resolver acts like a blank id: the call ends before anything is sent.
  const std::string device_id = NormalizeCloudDeviceID(resolver_ ? resolver_() : std::string());
  if (device_id.empty()) return std::unexpected(CloudDeviceIDMissingError());
  log::Printf("Lumenvale Cloud STT 开始转写: endpoint=%s wavSize=%d cloudDeviceID=%s",
              net::URLForLog(endpoint_), wav.size(), RedactCloudDeviceID(device_id));

  net::MultipartForm form;
  form.AddFile("file", "output.wav", "application/octet-stream", wav);
  form.AddField("language", "");
  form.AddField("provider", "mavlin");
  // The same normalised id goes into the form and into the X-Device-Id header; the log line above
  // gets only the masked form.
  form.AddField("chid", device_id);

  net::HttpRequest req{.method = "POST", .url = endpoint_};
  req.headers.emplace_back("Content-Type", form.ContentType());
  req.headers.emplace_back("X-Device-Id", device_id);
  req.body = form.Finish();
  req.timeout = timeout_;
  req.max_body = kMaxReplyBody;

  auto res = client_->Do(ctx, req);
  if (!res) return std::unexpected(base::Errorf("Lumenvale Cloud STT 请求失败: %w", res.error()));
  // A failure while reading the body is ignored: what arrived is used.
  const std::string& body = res->body;
  const int status = res->status();
  // These statuses wrap ErrSTTUnavailable, so a caller can tell an unavailable service from a
  // rejected request such as 401. The test must precede the general one below, which would catch
  // them too.
  if (status == 404 || status >= 500) {
    return std::unexpected(base::Errorf("%w: Lumenvale Cloud STT API 错误 %d: %s",
                                        ErrSTTUnavailable(), status, QuotedReplyBody(body)));
  }
  if (status != 200) {
    return std::unexpected(
        base::Errorf("Lumenvale Cloud STT API 错误 %d: %s", status, QuotedReplyBody(body)));
  }
  // A body cut off in transit usually fails here, and the error quotes what did arrive.
  auto reply = DecodeCloudReply(body);
  if (!reply) {
    return std::unexpected(
        base::Errorf("解析响应失败: %w, body=%s", reply.error(), QuotedReplyBody(body)));
  }
  if (reply->code == 0) return std::string(base::TrimSpace(reply->text));
  // HTTP 200 can still carry a failure code. The detail is the first non-blank of message, msg and
  // the raw body: {"code":7,"msg":"busy"} ends in "code=7: busy".
  std::string detail = QuotedReplyBody(base::TrimSpace(reply->message));
  if (detail.empty()) detail = QuotedReplyBody(base::TrimSpace(reply->msg));
  if (detail.empty()) detail = QuotedReplyBody(body);
  return std::unexpected(
      base::Errorf("Lumenvale Cloud STT API 错误 code=%d: %s", reply->code, detail));
}

}  // namespace korvalune::stt
