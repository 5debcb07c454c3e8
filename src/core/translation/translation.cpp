/*
 * Translates selected text, a screenshot or a voice transcript by posting a prompt to the Mavlin
 * bridge and delivering the answer. The handlers build a MavlinTranslationRequest and pass it to
 * RunMavlinTranslation, which shows progress, calls SendMavlinTranslation and waits for the reply.
 * Selection and screenshot results end in a card, while voice results are written into the current
 * input, with the clipboard as fallback. One action id ties together the cards, request headers
 * and log lines of a translation. Screenshot replies are also stripped of service links and
 * internal lines, and a mutex-guarded flag admits one screenshot run at a time.
 */
#include "core/translation/translation.h"

#include <re2/re2.h>

#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "core/shared/permission_registry.h"
#include "core/text/dictation_write_lease.h"
#include "log/plain.h"
#include "log/redact.h"
#include "net/http_client.h"
#include "net/url.h"
#include "notification/toast.h"
#include "product/identity.h"

namespace korvalune::core {

using namespace std::chrono_literals;

// Clipboard write behind the voice fallback; its error decides which of the two toasts the user
// sees.
base::Hook<base::Error(std::string_view)> SetClipboardTextHook([](std::string_view text) {
  return notification::SetClipboardText(text);
});

namespace {

// 4 << 20 is 4,194,304 bytes, the most of a reply body that SendMavlinTranslation holds in memory.
constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;
constexpr int kResultCardRunes = 360;
constexpr std::string_view kScreenshotTitle = "截图翻译";

// The word of the cloud storage that serves the companion's pictures in its answers.
constexpr std::string_view kCloudServiceMarker = "objectstorage";

// The host of the maker's API service: the cloud host this build talks to.
std::string MakerAPIHost() {
  const std::string endpoint = product::CloudSTTEndpoint();
  std::string_view rest = endpoint;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// The four service markers, lower case.
const std::vector<std::string>& ServiceMarkers() {
  // Lower case matters because the line scan in CleanMavlinTranslationInternalArtifacts searches
  // lowercased lines with a plain find. The regular expressions ignore case by themselves.
  static const std::vector<std::string> markers = {"ocr-service", std::string(kCloudServiceMarker),
                                                   base::ToLowerASCII(MakerAPIHost()),
                                                   "app-api/mavlin"};
  return markers;
}

// Quoting makes the dots of the host name match as dots, not as any character.
std::string MarkerAlternation() {
  std::string out;
  for (const std::string& m : ServiceMarkers()) {
    if (!out.empty()) out += '|';
    out += RE2::QuoteMeta(m);
  }
  return out;
}

// The two service patterns stop at white space or ")" and need at least one character before the
// marker, so a word that starts with a marker slips through and is left to the line scan.
// service_token also consumes the white space in front of it. internal_line is anchored at the
// start and is meant for single, trimmed lines.
struct CleanupPatterns {
  RE2 label{R"((?im)(^|\n)\s*(译文|翻译结果|translation|translated text)\s*[:：]\s*)"};
  RE2 image{R"(!\[[^\]]*]\([^)]*\))"};
  RE2 service_link{R"((?i)https?://[^\s)]+()" + MarkerAlternation() + R"()[^\s)]*)"};
  RE2 service_token{R"((?i)(^|\s)[^\s)]+()" + MarkerAlternation() + R"()[^\s)]*)"};
  RE2 internal_line{
      R"((?i)^(原文|OCR|识别结果|截图识别|API|接口|地址|链接|请求|任务|文件|附件)\s*[:：])"};
};

// The reference below forces construction during static initialisation, so
// product::CloudSTTEndpoint, reached through the markers, must already work before main runs.
const CleanupPatterns& Patterns() {
  static const CleanupPatterns patterns;
  return patterns;
}

// Compiled when the program loads.
[[maybe_unused]] const CleanupPatterns& kLoadedPatterns = Patterns();

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string Elapsed(base::Duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// Deletes every match; true when there was one.
bool DeleteAll(std::string& s, const RE2& re) { return RE2::GlobalReplace(&s, re, "") > 0; }

}  // namespace

// The id is unique as far as the clock is: two calls with the same kind and the same nanosecond
// reading give the same id.
std::string NewMavlinTranslationActionID(std::string_view kind, base::Clock& clock) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
          .count();
  return base::Sprintf("korvalune:translation:%s:%d", kind, static_cast<std::int64_t>(ns));
}

std::string TranslationTitle(std::string_view kind) {
  if (kind == kTranslationVoice) return "语音翻译";
  if (kind == kTranslationScreenshot) return std::string(kScreenshotTitle);
  return "划词翻译";
}

// The code is trimmed and lowercased first, so " ZH-CN " gives 中文. A code outside the list takes
// the fallback, where "en" means 英文 and any other value 中文: "de" with fallback "en" becomes 英文.
std::string TranslationLanguageLabel(std::string_view code, std::string_view fallback) {
  const std::string c = base::ToLowerASCII(base::TrimSpace(code));
  if (c == "zh" || c == "cn" || c == "zh-cn" || c == "cmn-hans") return "中文";
  if (c == "en" || c == "en-us") return "英文";
  if (c == "ja" || c == "jp") return "日语";
  if (c == "ko" || c == "kr") return "韩语";
  if (c == "fr") return "法语";
  if (c == "es") return "西班牙语";
  if (c == "ru") return "俄语";
  if (c == "ug") return "维吾尔语";
  return fallback == "en" ? "英文" : "中文";
}

// Selection and screenshot have directions of their own; voice, like any other kind, uses the
// general source and target languages.
config::TranslationDirection TranslationDirectionFor(const config::TranslationConfig& cfg,
                                                     std::string_view kind) {
  if (kind == kTranslationSelection) return cfg.selected_text;
  if (kind == kTranslationScreenshot) return cfg.screenshot;
  return {cfg.source_language, cfg.target_language};
}

// The differing fallbacks turn a direction with two unknown codes into 中文 -> 英文, not into a
// language paired with itself.
std::string TranslationPromptPolicy(const config::TranslationDirection& direction) {
  const std::string source = TranslationLanguageLabel(direction.source_language, "zh");
  const std::string target = TranslationLanguageLabel(direction.target_language, "en");
  return "你是 Mavlin 鼠标翻译器。翻译方向：" + source + " -> " + target +
         "。请严格按这个顺序把输入翻译成自然、准确的" + target +
         "；不要根据输入语言自动反向翻译成" + source +
         "。只输出译文，保留原意、数字、专有名词和必要的段落结构，不解释流程。";
}

std::string BuildTranslationPromptWithDirection(const MavlinTranslationRequest& req,
                                                const config::TranslationDirection& direction) {
  // Put together by concatenation: the user's text is never read as a template.
  std::string prompt = TranslationPromptPolicy(direction);
  // Returns before req.text is used: for a screenshot the input is the attachment, so any text in
  // the request is left out of the prompt.
  if (req.kind == kTranslationScreenshot) {
    return prompt +
           "\n\n输入来自附件截图，截图内容会以图片块或 OCR "
           "文本两种形式之一提供给你。请识别截图中的可见文字并翻译；如果截图中没有可识别文字，"
           "请直接说明没有识别到可翻译文字。";
  }
  if (req.kind == kTranslationVoice) {
    prompt +=
        "\n\n输入来自语音转写，可能包含口语停顿或识别误差；在不改变含义的前提下修正明显转写错误后"
        "翻译。\n\n待翻译内容：\n";
  } else {
    prompt += "\n\n输入来自用户划词选中的文字，请直接翻译。\n\n待翻译内容：\n";
  }
  prompt += base::TrimSpace(req.text);
  return prompt;
}

std::string MavlinBridgeChatRequestBody(std::string_view prompt,
                                        const std::vector<MavlinBridgeAttachment>& attachments) {
  base::Json body = base::Json::object();
  body["model"] = "flash";
  body["messages"] = base::Json::array({{{"role", "user"}, {"content", std::string(prompt)}}});
  // Without streaming the answer comes as one JSON document, which SendMavlinTranslation relies on
  // when it decodes the collected body in one go.
  body["stream"] = false;
  // The attachments key is absent, not an empty list, when there are none; an empty name is left
  // out in the same way.
  if (!attachments.empty()) {
    base::Json list = base::Json::array();
    for (const MavlinBridgeAttachment& a : attachments) {
      base::Json item = {{"path", a.path}};
      if (!a.name.empty()) item["name"] = a.name;
      list.push_back(std::move(item));
    }
    body["attachments"] = std::move(list);
  }
  return base::EncodeJSON(body);
}

std::string CompactCardBody(std::string_view text, int max_runes) {
  std::string_view t = base::TrimSpace(text);
  // A limit of zero or less means no limit, and testing it first keeps a negative value from
  // becoming a huge size_t. With a limit of 360, a text of 400 runes is cut to its first 360,
  // trimmed, and given "...", so the result can be 363 runes long.
  if (max_runes <= 0 || base::RuneCount(t) <= static_cast<std::size_t>(max_runes)) {
    return std::string(t);
  }
  return Trimmed(base::TruncateRunes(t, static_cast<std::size_t>(max_runes))) + "...";
}

// Keeps what follows the last label, so text and earlier labels before it are dropped. In
// "译文：A\ntranslation: B" the first match ends at byte 9 and the second at byte 24, which leaves
// "B". White space after the colon belongs to the match, so the translation may start on the next
// line. A label with nothing after it gives empty text with found set, which differs from no label
// at all.
LabeledTranslation ExtractLabeledTranslation(std::string_view text) {
  const RE2& re = Patterns().label;
  std::size_t pos = 0;
  std::size_t last_end = std::string_view::npos;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    // match points into text itself, so the pointer difference is a byte offset in it.
    const std::size_t end = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    last_end = end;
    pos = match.empty() ? end + 1 : end;
  }
  if (last_end == std::string_view::npos) return {std::string(text), false};
  return {Trimmed(text.substr(last_end)), true};
}

CleanedTranslation CleanMavlinTranslationInternalArtifacts(std::string_view text) {
  const CleanupPatterns& p = Patterns();
  CleanedTranslation out;
  std::string s = base::ReplaceAll(text, "\r\n", "\n");
  // The order matters. The token pass would start at an image's "![" and stop before its ")",
  // leaving that behind, so images go first. Text glued to the front of a URL survives the link
  // pass but would be swallowed by the token pass, so links go before tokens.
  out.removed |= DeleteAll(s, p.image);
  out.removed |= DeleteAll(s, p.service_link);
  out.removed |= DeleteAll(s, p.service_token);
  // A deletion can bring a lone "\r" and a "\n" together, so line ends are normalised a second
  // time.
  s = base::ReplaceAll(s, "\r\n", "\n");
  std::string kept;
  std::size_t start = 0;
  // The last line has no "\n", so nl becomes s.size() and start ends one past it, which stops the
  // loop. For "a\nb" start goes 0, 2, 4. Blank lines are skipped, so paragraphs end up separated
  // by a single newline.
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    const std::string_view line = base::TrimSpace(std::string_view(s).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    bool drop = RE2::PartialMatch(line, p.internal_line);
    if (!drop) {
      // Catches markers the patterns left behind, such as one at the very start of a word. Here
      // the whole line goes, not just the word.
      const std::string lower = base::ToLowerASCII(line);
      for (const std::string& m : ServiceMarkers()) {
        if (lower.find(m) != std::string::npos) drop = true;
      }
    }
    if (drop) {
      out.removed = true;
      continue;
    }
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  out.text = Trimmed(kept);
  return out;
}

// A label marks where the translation begins, so whatever cleaning leaves after it is kept.
// Without a label, a single removal is enough to discard the whole reply for kNoTranslatableText.
// So "译文：Hello\n文件：a.png" gives "Hello", while "Hello\n文件：a.png" gives kNoTranslatableText.
std::string SanitizeMavlinScreenshotTranslationResult(std::string_view text) {
  if (base::TrimSpace(text).empty()) return {};
  const LabeledTranslation labeled = ExtractLabeledTranslation(text);
  const CleanedTranslation cleaned = CleanMavlinTranslationInternalArtifacts(labeled.text);
  if (labeled.found) {
    return cleaned.text.empty() ? std::string(kNoTranslatableText) : cleaned.text;
  }
  if (cleaned.removed || cleaned.text.empty()) return std::string(kNoTranslatableText);
  return cleaned.text;
}

notification::CardOption VoiceTranslationCopyToastOption(const product::CopySet& copy) {
  return notification::ToastCardOption(copy.IsEnglish() ? "Full translation copied to clipboard."
                                                        : "完整译文已复制到剪贴板");
}

notification::CardOption VoiceTranslationCopyFailureToastOption(const product::CopySet& copy) {
  return notification::ToastCardOption(copy.IsEnglish()
                                           ? "Not fully inserted. Please translate again."
                                           : "未能完整写入，请重新语音翻译");
}

// Members are initialised in declaration order, so options_ must stay declared before clock_,
// which reads it. A null clock selects the real one.
Translation::Translation(TranslationParts parts, TranslationOptions options)
    : parts_(parts),
      options_(options),
      clock_(options_.clock ? *options_.clock : base::RealClock()) {}

Translation::~Translation() { Close(); }

// The destructor calls this too, so after an explicit Close root_.second runs a second time and
// has to bear that.
void Translation::Close() { root_.second(); }

product::CopySet Translation::CopyTexts() const { return parts_.copy.Copy(); }

// Reads the settings at each call, so a changed direction applies from the next request on.
config::TranslationDirection Translation::Direction(std::string_view kind) const {
  return TranslationDirectionFor(parts_.settings.CurrentTranslationConfig(), kind);
}

void Translation::HandleSelectedTextTranslation() {
  const std::string action_id = NewMavlinTranslationActionID(kTranslationSelection, clock_);
  base::Result<std::string> text = parts_.text.ReadSelectedText();
  if (!text) {
    log::Printf("划词翻译读取失败: %v", text.error());
    parts_.guides.ShowAccessibilityGuideForError(text.error());
    ShowErrorCard("划词翻译失败", "没有成功读取当前选中的文字。请确认目标窗口允许复制后重试。",
                  action_id);
    return;
  }
  if (base::TrimSpace(*text).empty()) {
    log::Printf("划词翻译未读取到选中文本");
    ShowErrorCard("未读取到选中文本", "请先选中要翻译的文字，再触发划词翻译。", action_id);
    return;
  }
  MavlinTranslationRequest req;
  req.kind = std::string(kTranslationSelection);
  req.text = std::move(*text);
  req.action_id = action_id;
  RunMavlinTranslation(std::move(req));
}

// Test and set happen under one lock, so two triggers at once cannot both get true. The lock is
// not held during the capture, so a later trigger is turned away at once and does not wait.
bool Translation::TryBeginScreenshotTranslation() {
  base::MutexLock lock(screenshot_mu_);
  if (screenshot_active_) return false;
  screenshot_active_ = true;
  return true;
}

void Translation::FinishScreenshotTranslation() {
  base::MutexLock lock(screenshot_mu_);
  screenshot_active_ = false;
}

void Translation::HandleScreenshotTranslation() {
  if (!TryBeginScreenshotTranslation()) {
    log::Printf("截图翻译已有流程进行中，忽略重复触发");
    return;
  }
  // Declared after the successful begin, so a rejected trigger does not clear the flag of the run
  // in progress. It lives until the handler returns, which covers the capture, the network
  // exchange and every early return.
  struct Finish {
    Translation* t;
    ~Finish() { t->FinishScreenshotTranslation(); }
  } finish{this};

  const std::string action_id = NewMavlinTranslationActionID(kTranslationScreenshot, clock_);
  notification::CardOption preparing = notification::SimpleCard(
      std::string(kScreenshotTitle), "正在打开截图框选，请拖拽选择要翻译的区域。",
      notification::kCardNeutral, 120);
  // The progress card reuses this id as owner, and the final result or error card names it as
  // complete_owner.
  preparing.owner = action_id;
  preparing.update_active_window = true;
  parts_.cards.ShowAsync(preparing);

  log::Printf("截图翻译开始打开区域框选");
  const base::SteadyTime started = clock_.Now();
  base::Result<std::string> path = parts_.capture.TakeScreenshotRegion(ctx_);
  if (!path) {
    log::Printf("截图翻译截取失败: %v", path.error());
    parts_.guides.ShowScreenRecordingGuideForError(path.error());
    ShowErrorCard("截图翻译失败", "没有成功截取屏幕区域。请重新拖拽选择要翻译的区域。", action_id);
    return;
  }
  // The capture has succeeded, which shows that the screen recording permission is in place, so
  // its registry entry can go.
  parts_.permissions.Clear(kPermissionScreenRecording);
  log::Printf("截图翻译区域框选完成: elapsed=%s path=%s", Elapsed(clock_.Now() - started), *path);
  MavlinTranslationRequest req;
  req.kind = std::string(kTranslationScreenshot);
  req.attachments.push_back({*path, std::filesystem::path(*path).filename().string()});
  req.action_id = action_id;
  RunMavlinTranslation(std::move(req));
}

void Translation::RunMavlinTranslation(MavlinTranslationRequest req) {
  // Must come before the progress card, so that cards, request headers and log lines carry the
  // same id.
  if (base::TrimSpace(req.action_id).empty()) {
    req.action_id = NewMavlinTranslationActionID(req.kind, clock_);
  }
  const std::string title = TranslationTitle(req.kind);
  if (!req.progress_card_shown) ShowTranslationProgressCard(req, title);
  log::Printf("Mavlin 翻译开始: actionId=%s kind=%s attachments=%d recordTask=%t sourceChars=%d",
              req.action_id, req.kind, req.attachments.size(), req.kind == kTranslationScreenshot,
              base::RuneCount(base::TrimSpace(req.text)));
  const base::SteadyTime started = clock_.Now();
  base::Result<std::string> result = SendMavlinTranslation(ctx_, req);
  if (!result) {
    log::Printf("Mavlin 翻译失败: actionId=%s kind=%s elapsed=%s error=%v", req.action_id, req.kind,
                Elapsed(clock_.Now() - started), result.error());
    ShowErrorCard(title + "失败", "没有成功连接 Mavlin 翻译能力。请确认 Mavlin 正在运行后重试。",
                  req.action_id);
    return;
  }
  log::Printf("Mavlin 翻译完成: actionId=%s kind=%s elapsed=%s resultChars=%d", req.action_id,
              req.kind, Elapsed(clock_.Now() - started), base::RuneCount(base::TrimSpace(*result)));
  if (req.kind == kTranslationVoice) {
    // The error is just logged: DeliverVoiceTranslationResult has already decided what the user
    // sees, which is nothing when the session has expired.
    if (base::Error err =
            DeliverVoiceTranslationResult(*result, req.action_id, req.voice_delivery)) {
      log::Printf("语音翻译直填失败: actionId=%s resultChars=%d error=%v", req.action_id,
                  base::RuneCount(base::TrimSpace(*result)), err);
    }
    return;
  }
  ShowTranslationResultCard(title, *result, req.action_id);
}

base::Result<std::string> Translation::SendMavlinTranslation(
    const base::Context& parent, const MavlinTranslationRequest& req) const {
  auto [ctx, cancel] = base::WithTimeout(parent, options_.exchange_timeout);
  // Runs cancel on every way out, including the many early error returns below.
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // EnsureBridge has a wait limit of its own and is not given ctx, so cancelling parent is not
  // passed on to it.
  base::Result<agent::MavlinEndpoint> bridge = parts_.bridge.EnsureBridge(options_.bridge_wait);
  if (!bridge) return std::unexpected(bridge.error());
  log::HoldSecret(bridge->token);  // however the bridge was found, its token is never logged

  const std::string prompt = BuildTranslationPromptWithDirection(req, Direction(req.kind));
  std::string action_id = Trimmed(req.action_id);
  if (action_id.empty()) action_id = NewMavlinTranslationActionID(req.kind, clock_);

  net::HttpRequest http;
  try {
    http.body = MavlinBridgeChatRequestBody(prompt, req.attachments);
  } catch (const std::exception& e) {  // out of memory for the body
    return std::unexpected(base::Errorf("序列化翻译请求失败: %w", base::Error(e.what())));
  }
  // An endpoint that is no URL never becomes a request.
  if (!net::ParseURL(bridge->endpoint)) {
    return std::unexpected(base::Errorf("创建翻译请求失败: %w",
                                        base::Errorf("parse %q: invalid URL", bridge->endpoint)));
  }
  http.method = "POST";
  http.url = bridge->endpoint;
  http.headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"Authorization", "Bearer " + bridge->token},
                  {"X-Mavlin-Source", "korvalune"},
                  {"X-Mavlin-Session", action_id},
                  {"X-Mavlin-Request-Id", action_id}};
  // Matches the recordTask value that RunMavlinTranslation logs: true for screenshots, false for
  // the other kinds.
  if (req.kind != kTranslationScreenshot)
    http.headers.emplace_back("X-Mavlin-Task-Record", "false");

  int status = 0;
  std::string body;
  base::Result<net::HttpStreamResult> sent = net::DefaultHttpClient().Stream(
      ctx, http, [&](const net::HttpResponseHead& head) { status = head.status; },
      [&](std::string_view piece) {
        // What goes past the limit is left unread; the cut body then fails to decode.
        body.append(piece.substr(0, kMaxReplyBytes - body.size()));
        // The append above is capped, so body.size() cannot pass the limit and the subtraction
        // cannot wrap. With 4,194,300 bytes held, a piece of 10 adds 4, and false is returned
        // because the limit is reached.
        return body.size() < kMaxReplyBytes;
      });
  if (!sent) return std::unexpected(base::Errorf("发送翻译请求失败: %w", sent.error()));
  if (sent->body_error) {
    return std::unexpected(base::Errorf("读取翻译响应失败: %w", sent->body_error));
  }
  if (status < 200 || status > 299) {
    // The peer's text is redacted and cut before it is logged or shown.
    const std::optional<std::size_t> read_limit =
        body.size() >= kMaxReplyBytes ? std::optional(kMaxReplyBytes) : std::nullopt;
    return std::unexpected(base::Errorf("Mavlin bridge HTTP %d: %s", status,
                                        log::QuotedPeerText(base::TrimSpace(body), 0, read_limit)));
  }
  base::Result<base::Json> reply = base::DecodeJSON(body);
  if (!reply) return std::unexpected(base::Errorf("解析翻译响应失败: %w", reply.error()));
  if (!reply->is_object()) {
    return std::unexpected(
        base::Errorf("解析翻译响应失败: %w", base::Error("the reply is not a JSON object")));
  }
  // An error can also arrive with a 2xx status. It counts when it is an object with a non-blank
  // message; otherwise the reply is judged by its choices.
  if (auto err = reply->find("error"); err != reply->end() && err->is_object()) {
    const std::string message = base::JsonString(*err, "message");
    if (!base::TrimSpace(message).empty()) {
      return std::unexpected(base::Errorf("Mavlin bridge 错误: %s", log::QuotedPeerText(message)));
    }
  }
  auto choices = reply->find("choices");
  if (choices == reply->end() || !choices->is_array() || choices->empty()) {
    return std::unexpected(base::Error("Mavlin bridge 返回空结果"));
  }
  std::string content;
  // The check above guarantees one element, and further choices are ignored. A first choice of
  // another shape leaves content empty and ends in the blank-translation error below.
  const base::Json& first = (*choices)[0];
  if (first.is_object()) {
    if (auto msg = first.find("message"); msg != first.end() && msg->is_object()) {
      content = base::JsonString(*msg, "content");
    }
  }
  content = Trimmed(content);
  if (content.empty()) return std::unexpected(base::Error("Mavlin bridge 返回空译文"));
  if (req.kind == kTranslationScreenshot) return SanitizeMavlinScreenshotTranslationResult(content);
  return content;
}

base::Error Translation::DeliverVoiceTranslationResult(
    std::string_view result, std::string_view action_id,
    const VoiceTranslationDeliveryContext& delivery) {
  const std::string text = Trimmed(result);
  if (text.empty()) return base::Error("语音翻译结果为空");
  // The progress card goes first, and 80 ms pass before the text is inserted. The pause runs on
  // the background context, so cancelling ctx_ does not shorten it.
  parts_.cards.DismissForOwner(action_id);
  parts_.pauses.Sleep(80ms, base::Context::Background());
  base::Error err = parts_.text.InsertVoiceTranslationForDelivery(delivery, text);
  if (!err) {
    parts_.permissions.Clear(kPermissionAccessibility);
    log::Printf("语音翻译已直接写入当前输入位置: actionId=%s chars=%d", action_id,
                base::RuneCount(text));
    return {};
  }
  // For an expired session nothing is shown and the clipboard stays untouched. Other insertion
  // errors go on to the fallback, so the translation is not lost even when the target has moved.
  if (base::Is(err, ErrDictationTextSessionExpired())) return err;
  ShowVoiceTranslationInsertFallback(text, action_id);
  const bool target_moved = base::Is(err, ErrVoiceTranslationSuperseded()) ||
                            base::Is(err, ErrVoiceTranslationTargetChanged()) ||
                            base::Is(err, text::ErrDictationInputHandedOff());
  // The accessibility guide is held back when a moved target or a failed capture already accounts
  // for the error.
  if (!target_moved && !delivery.capture_err) parts_.guides.ShowAccessibilityGuideForError(err);
  return err;
}

void Translation::ShowVoiceTranslationInsertFallback(std::string_view text,
                                                     std::string_view /*action_id*/) {
  parts_.cards.ShowWithActions(VoiceTranslationInsertFallbackOption(text));
}

// Despite being const and returning just an option, this writes the clipboard, so it should run
// once per toast shown. The write comes first because its outcome picks the text: copied, or
// translate again.
notification::CardOption Translation::VoiceTranslationInsertFallbackOption(
    std::string_view text) const {
  const product::CopySet copy = CopyTexts();
  if (base::Error err = SetClipboardTextHook(base::TrimSpace(text))) {
    log::Printf("完整译文写入剪贴板失败: %v", err);
    return VoiceTranslationCopyFailureToastOption(copy);
  }
  return VoiceTranslationCopyToastOption(copy);
}

// Expects a filled action_id, which RunMavlinTranslation sees to before calling.
void Translation::ShowTranslationProgressCard(const MavlinTranslationRequest& req,
                                              std::string_view title) {
  notification::CardOption opt = notification::SimpleCard(
      std::string(title),
      req.kind == kTranslationScreenshot ? "正在识别截图并翻译..." : "正在翻译选中的文字...",
      notification::kCardNeutral, 120);
  opt.owner = req.action_id;
  opt.update_active_window = true;
  parts_.cards.ShowAsync(opt);
}

void Translation::ShowTranslationResultCard(std::string_view title, std::string_view result,
                                            std::string_view action_id) {
  const std::string full = Trimmed(result);
  notification::CardOption opt;
  opt.title = std::string(title);
  // The body is the shortened form, at most 360 runes plus "...", while full_body carries the
  // complete translation.
  opt.body = CompactCardBody(full, kResultCardRunes);
  opt.full_body = full;
  opt.card_type = notification::kCardSuccess;
  opt.duration_sec = 0;
  opt.agent_name = "mavlin";
  opt.complete_owner = std::string(action_id);
  opt.update_active_window = true;
  opt.actions.push_back({CopyTexts().copy_action, std::string(notification::kActionCopy)});
  parts_.cards.ShowWithActions(opt);
}

void Translation::ShowErrorCard(std::string_view title, std::string_view body,
                                std::string_view action_id) {
  notification::CardOption opt =
      notification::SimpleCard(std::string(title), std::string(body), notification::kCardError, 5);
  // The same id the progress card has as owner, which links this error to the translation it ends.
  opt.complete_owner = std::string(action_id);
  opt.update_active_window = true;
  parts_.cards.ShowAsync(opt);
}

}  // namespace korvalune::core
