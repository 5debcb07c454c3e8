/*
 * Builds the user-visible texts for a locale and puts the application's name into them. The two
 * tables come from one list of texts, expanded once per language, and are kept as static records.
 * CopyWithName picks a table and returns a renamed copy, so the shared tables stay unchanged. The
 * methods of CopySet compose sentences with run-time arguments, choosing the language by the
 * record's locale field. Those sentences are made after the renaming, so names written in them are
 * not replaced by the application's name.
 */
#include "product/copy.h"

#include "base/text.h"
#include "product/build_identity.h"
#include "product/identity.h"

namespace korvalune::product {
namespace {

CopySet EnglishTable() {
  CopySet c;
  c.locale = "en-US";
// The list is included with a macro that keeps the English column; ChineseTable does the same with
// the other one, and the struct declares its fields from the same list. An entry added there thus
// reaches all three.
#define KORVALUNE_COPY_TEXT(field, en, zh) c.field = en;
#include "product/copy_texts.inc"
#undef KORVALUNE_COPY_TEXT
  return c;
}

CopySet ChineseTable() {
  CopySet c;
  c.locale = "zh-CN";
#define KORVALUNE_COPY_TEXT(field, en, zh) c.field = zh;
#include "product/copy_texts.inc"
#undef KORVALUNE_COPY_TEXT
  return c;
}

void Replace(std::string& text, std::string_view from, std::string_view to) {
  text = base::ReplaceAll(text, from, to);
}

// The parts are only viewed while the result is built, so temporaries may be passed; the returned
// string owns its bytes.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

std::string FillText(std::string_view text, std::string_view arg) {
  // Only the first "%s" is filled and the argument is not scanned again: "Open %s" with "a%sb"
  // gives "Open a%sb". A text without the marker comes back unchanged and the argument is dropped.
  const std::size_t at = text.find("%s");
  if (at == std::string_view::npos) return std::string(text);
  return Concat({text.substr(0, at), arg, text.substr(at + 2)});
}

bool CopySet::IsEnglish() const { return IsEnglishLocale(locale); }

CopySet CopySet::WithProductName(std::string_view name) const {
  CopySet c = *this;
  std::string app(name);
  // A name of white space alone counts as empty. In the managed edition a non-blank brand then
  // takes its place; a name that is given is used as it stands, untrimmed.
  if (base::TrimSpace(name).empty()) {
    const std::string_view brand = base::TrimSpace(build::kBrandName);
    app = (!brand.empty() && CurrentProduct() == kEditionManaged) ? std::string(brand) : "Mavlin";
  }
  // These four texts are renamed for every application name, so they come before the early return
  // below.
  for (std::string* text : {&c.startup_already_running_message, &c.startup_failed_message,
                            &c.settings_title, &c.tray_settings_tooltip}) {
    Replace(*text, "Korvalune-M", app);
    Replace(*text, "Mavlin", app);
  }
  // The texts below that say "Korvalune" already carry the right name here. Returning now also
  // leaves the two companion entries with the names they have in the table.
  if (app == "Korvalune") return c;
  for (std::string* text : {&c.tray_open_companion, &c.tray_open_companion_tooltip}) {
    Replace(*text, "Korvalune-M", app);
    Replace(*text, "Mavlin", app);
  }
  Replace(c.input_failed_elevated_body, "Korvalune", app);
  Replace(c.input_failed_permission_body, "Korvalune", app);
  // The longer phrase limits the replacement to the sentence's subject: with "Acme", "Korvalune
  // could not" becomes "Acme could not", and other mentions of Korvalune in these bodies stay.
  const std::string could_not = app + " could not";
  Replace(c.send_failed_body, "Korvalune could not", could_not);
  Replace(c.new_task_failed_body, "Korvalune could not", could_not);
  Replace(c.tray_quit_tooltip, "Korvalune", app);
  Replace(c.feedback_failed_body, "Korvalune could not", could_not);
  return c;
}

CopySet CopyWithName(std::string_view locale, std::string_view app_name) {
  // The default is settled before the language test, because an empty locale would otherwise not
  // count as English and would select the Chinese table.
  const std::string chosen =
      base::TrimSpace(locale).empty() ? DefaultLocale() : std::string(locale);
  // Each table is built on the first call and reused afterwards; initialization of local statics
  // is thread-safe.
  static const CopySet english = EnglishTable();
  static const CopySet chinese = ChineseTable();
  return (IsEnglishLocale(chosen) ? english : chinese).WithProductName(app_name);
}

CopySet Copy(std::string_view locale) { return CopyWithName(locale, AppName()); }

std::string CopySet::MouseConnectedBody(std::string_view agent_key_label,
                                        std::string_view dictation_key_label, bool same_key) const {
  // The Chinese text names no keys, so both labels and same_key matter only in English.
  if (!IsEnglish()) return "AI鼠标已连接";
  if (same_key) {
    return Concat({"Korvalune AI Mouse is connected. Hold ", agent_key_label,
                   " to send voice to your agent."});
  }
  return Concat({"Korvalune AI Mouse is connected. Hold ", agent_key_label,
                 " to talk to your agent, or hold ", dictation_key_label,
                 " to dictate into the current cursor."});
}

std::string CopySet::RecordingAgentBody(std::string_view key_label) const {
  if (!IsEnglish()) return "正在录音，松开按键发送";
  return Concat({"Recording. Release ", key_label, " to send it to your agent."});
}

std::string CopySet::FallbackAgentBody(std::string_view from, std::string_view to) const {
  if (!IsEnglish()) return Concat({from, " 不可用，已切换到 ", to});
  return Concat({from, " is unavailable. Switched to ", to, "."});
}

std::string CopySet::TaskBusyBody(std::string_view agent, std::string_view task) const {
  if (!IsEnglish()) {
    return Concat(
        {agent, " 正在执行“", task, "”，完成后会自动弹出结果。请等当前任务结束后再继续发送。"});
  }
  return Concat({agent, " is still running \"", task,
                 "\". Wait for it to finish before sending another voice request."});
}

std::string CopySet::STTUnavailableMessage(std::string_view provider) const {
  // Normalizing first lets older names share the cloud message: "lumenvale" becomes kProviderCloud
  // and takes the first branch.
  const std::string p = NormalizeSTTProvider(provider);
  const bool en = IsEnglish();
  if (p == kProviderCloud) {
    return en ? "Recording finished, but the cloud speech service is unavailable. Check the "
                "network and try again; if it still fails, contact support to confirm the cloud "
                "service status."
              : "录音已完成，但云端语音服务当前不可用。请检查网络后重试；如果仍然失败，请联系支持确"
                "认云端服务状态。";
  }
  // An empty provider and these known names are treated as a setup that is not complete; any other
  // name falls through to the message about the selected service.
  if (p.empty() || p == "groq" || p == "custom" || p == "openai" || p == "openai-compatible") {
    return en ? "Recording finished, but speech recognition is not configured. Open Settings and "
                "complete the custom service details."
              : "录音已完成，但云端语音识别服务还没有设置好。请打开设置补全服务地址和访问密钥。";
  }
  return en ? "Recording finished, but the selected speech service is unavailable. Open Settings "
              "and complete the custom service details."
            : "录音已完成，但当前云端语音识别服务不可用。请打开设置补全服务信息。";
}

std::string CopySet::AgentNotInstalledBody(std::string_view name) const {
  return Concat({name, IsEnglish() ? " is not installed. Install it, then try again."
                                   : " 未安装，请先安装后重试"});
}

std::string CopySet::AgentNotRunningBody(std::string_view name) const {
  return Concat(
      {name, IsEnglish() ? " is not running. Start it, then try again." : " 未运行，请先启动"});
}

std::string CopySet::AgentSwitchSuccessBody(std::string_view name) const {
  return Concat({IsEnglish() ? "Switched to " : "已切换到 ", name});
}

std::string CopySet::DeviceDisconnectedBody(std::string_view detail) const {
  // The detail appears only in the Chinese text; the English sentence is fixed.
  if (IsEnglish()) {
    return "Korvalune AI Mouse disconnected. Reconnect the receiver or Bluetooth mouse to "
           "continue.";
  }
  return Concat({detail, "，正在尝试重连..."});
}

std::string CopySet::RecordingDictationBody() const {
  return IsEnglish() ? "Keep holding to speak. Release to finish." : "按住说话，松开结束";
}

std::string CopySet::RecordingDictationContinuousBody() const {
  return IsEnglish() ? "Continuous voice input. Click again to finish."
                     : "持续语音输入中，再次单击结束";
}

std::string CopySet::RecordingDictationStallBody() const {
  return IsEnglish()
             ? "Microphone audio stopped, so continuous voice input ended. What you said is kept."
             : "鼠标麦克风音频已中断，持续语音输入已结束，已输入的文字保留";
}

}  // namespace korvalune::product
