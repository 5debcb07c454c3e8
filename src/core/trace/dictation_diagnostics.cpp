/*
 * Saves a dictation's audio for debugging and explains in one log line which text channel was
 * chosen. The audio writer wraps each failure in a folder or file error, which the stage function
 * later maps back to a short word. The channel log takes one set of capture values from the hook,
 * turns the codes into labels and, when the owned range was not used, adds the first hint that
 * fits. Nothing here changes the channel decision, which arrives as an argument.
 */
#include "core/trace/dictation_diagnostics.h"

#include <array>
#include <cstdlib>
#include <span>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "config/paths.h"
#include "log/plain.h"
#include "stt/wav.h"

namespace korvalune::core {

// ---- Debug audio -----------------------------------------------------------------------

bool ShouldWriteDebugAudio() {
  const char* v = std::getenv("KORVALUNE_DEBUG_AUDIO");
  if (!v) return false;
  const std::string w = base::NormalizeWord(v);
  // Any other value leaves it off, a blank one or "0" included.
  return w == "1" || w == "true" || w == "yes" || w == "on";
}

const base::Error& ErrDebugAudioDir() {
  static const base::Error err("debug audio dir");
  return err;
}

const base::Error& ErrDebugAudioWrite() {
  static const base::Error err("debug audio write");
  return err;
}

base::Error WriteDebugDictationAudio(std::uint64_t session_id, std::string_view pcm,
                                     const base::Clock& clock) {
  // Returns before the folder is made, so an empty dictation leaves nothing on disk.
  if (pcm.empty()) return {};
  const std::optional<std::filesystem::path> home = config::ConfigHome();
  if (!home) {
    // Both parts are wrapped with %w, so the stage and its cause can each be matched.
    // DictationDebugAudioFailureStage relies on the first: a new failure path without one of the
    // two errors would be labelled "unknown".
    return base::Errorf("%w: %w", ErrDebugAudioDir(), base::Error("no home directory"));
  }
  const std::filesystem::path dir = *home / "debug_audio";
  if (base::Error err = base::MakeDirs(dir, 0700)) {
    return base::Errorf("%w: %w", ErrDebugAudioDir(), err);
  }
  // MakeDirs succeeds when a file of that name is in the way.
  if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
    return base::Errorf("%w: %w", ErrDebugAudioDir(),
                        base::Errorf("mkdir %s: not a directory", dir.string()));
  }
  // The digits are a layout for year, month, day, hour, minute and second, not a fixed time. The
  // session number keeps two dictations of the same second apart.
  const std::string name = base::Sprintf(
      "voice_%s_s%d.wav", base::FormatTime(clock.WallNow(), "20060102-150405", false), session_id);
  // These figures describe the PCM and must match how it was captured: 16000 samples of 2 bytes
  // make 32000 bytes a second, so 160000 bytes are 5 seconds.
  const std::string wav =
      stt::WrapPCMToWAV(std::span<const char>(pcm.data(), pcm.size()), 16000, 1, 16);
  if (base::Error err = base::WriteFileAtomic(dir / name, wav, 0600)) {
    return base::Errorf("%w: %w", ErrDebugAudioWrite(), err);
  }
  return {};
}

std::string_view DictationDebugAudioFailureStage(const base::Error& err) {
  if (base::Is(err, ErrDebugAudioDir())) return "dir";
  if (base::Is(err, ErrDebugAudioWrite())) return "write";
  return "unknown";
}

// ---- Text-input diagnostics ------------------------------------------------------------

base::Hook<DictationCaptureDiag()>& ReadDictationCaptureDiagHook() {
  // Built at the first call, so code that installs a reader during static initialisation still
  // finds a constructed hook. The default reader reports trusted as false, which makes the logged
  // hint the one about granting permission.
  static base::Hook<DictationCaptureDiag()> hook([] { return DictationCaptureDiag{}; });
  return hook;
}

std::string WorkspaceBundleIDs::OwnOrFallback() const {
  const std::string_view t = base::TrimSpace(own);
  return t.empty() ? std::string("com.korvalune.mavlin") : std::string(t);
}

namespace {

// The hint rules test these two codes; their readable labels are in the table below and must keep
// the same numbers.
constexpr int kAXCannotComplete = -25204;
constexpr int kAXNoValue = -25212;

}  // namespace

std::string AccessibilityErrorLabel(int code) {
  struct Label {
    int code;
    std::string_view text;
  };
  static constexpr std::array<Label, 12> kLabels{{
      {0, "Success"},
      {-25200, "Failure"},
      {-25201, "IllegalArgument"},
      {-25202, "InvalidUIElement"},
      {-25203, "InvalidUIElementObserver"},
      {-25204, "CannotComplete(跨进程AX被拒，常见于自签/未公证身份)"},
      {-25205, "AttributeUnsupported"},
      {-25208, "NotImplemented"},
      {-25211, "NotTrusted(TCC未授予辅助功能)"},
      {-25212, "NoValue(属性暂无，Electron AX树可能未开)"},
      {-25213, "ParameterizedAttributeUnsupported"},
      {-25214, "NotEnoughPrecision"},
  }};
  for (const Label& l : kLabels) {
    if (l.code == code) return std::string(l.text);
  }
  // A code outside the table keeps its number, so -25206 reads "AXError(-25206)".
  return base::Sprintf("AXError(%d)", code);
}

std::string DictationAppSourceLabel(int source) {
  switch (source) {
    case 0:
      return "systemFocusedApplication";
    case 1:
      return "NSWorkspaceFrontmost+CreateApplication";
    default:
      // The reset value -1 ends here as "unknown(-1)".
      return base::Sprintf("unknown(%d)", source);
  }
}

std::string_view DictationFocusScopeLabel(int scope) {
  switch (scope) {
    case 1:
      return "window";
    case 2:
      return "application";
    case 3:
      return "system";
    default:
      // Unlike the source label, this drops the number: 0 and an unexpected scope both read
      // "none".
      return "none";
  }
}

// The order of the rules matters, because several can hold at once. With trust given,
// focused_window_err -25204 and focus_err -25212, the loop answers first and the focus rule is
// never reached.
std::string_view DictationNextStepHint(bool trusted, int app_query_err, int focus_err,
                                       int focused_window_err, int windows_list_err,
                                       int window_count, int protection, std::string_view bundle,
                                       const WorkspaceBundleIDs& workspace) {
  if (!trusted) {
    return "系统设置→隐私与安全性→辅助功能：勾选当前 Ostrivane/Mavlin 宿主并重启应用";
  }
  // One refused query among the four is enough, whatever the others returned.
  for (int code : {app_query_err, focus_err, focused_window_err, windows_list_err}) {
    if (code == kAXCannotComplete) {
      return "辅助功能列表删除本应用→安装 Developer ID "
             "签名包→重新授权（自签包常出现 TCC 显示已开但 AX 仍拒读；与 VoiceOver/读屏同路）";
    }
  }
  // The count must be exactly 0: the reset value -1 means no count was taken and does not match.
  // With count 0 and windows_list_err -25212 the rule holds while protection is below 3.
  if (protection < 3 && window_count == 0 &&
      (focused_window_err == kAXNoValue || windows_list_err == kAXNoValue)) {
    return "Electron 未暴露窗口 AX：确认已装含 accessibilitySupport 的 payload "
           "并完全退出重启；仍失败则对照 System Events 能否看到窗口";
  }
  if (protection < 3 && focus_err == kAXNoValue) {
    return "读不到焦点输入框：光标必须在可编辑文本框内；Chromium 需 "
           "AXManualAccessibility（宿主已自动戳）+ payload a11y 已开";
  }
  // Reached only when no error rule matched. An empty bundle is skipped, since an unidentified
  // front application cannot be called foreign.
  if (!bundle.empty() && bundle != workspace.OwnOrFallback() &&
      bundle != base::TrimSpace(workspace.host)) {
    return "前台不是自家工作台 bundle，精确通道仅服务内嵌工作台输入框";
  }
  return "若仍兜底：把本条完整日志交给开发排查";
}

void LogDictationChannelDecision(bool owned, std::string_view reason, std::string_view detail,
                                 const WorkspaceBundleIDs& workspace) {
  // Read once, so every value in the line comes from the same capture; a second call could return
  // a newer one.
  const DictationCaptureDiag d = ReadDictationCaptureDiagHook()();
  // On this path the reason and detail are not logged and no hint is worked out.
  if (owned) {
    log::Printf(
        "macOS 语音写字通道=AX精确范围 | 前台bundle=%s pid=%d | TCC=%t | 焦点来源=%s | "
        "保护级别=%d | 业内同路=VoiceOver/读屏(window→app AX 查询)+Electron "
        "accessibilitySupport",
        d.bundle, d.pid, d.trusted, DictationFocusScopeLabel(d.focus_scope), d.protection);
    return;
  }
  // Reason "a" with detail "b" gives "a:b"; without a detail there is no trailing colon.
  std::string why(reason);
  if (!detail.empty()) {
    why += ':';
    why += detail;
  }
  // The hint is a view, valid here because each rule returns a string literal. A rule that built
  // its text would need another return type.
  const std::string_view hint =
      DictationNextStepHint(d.trusted, d.app_query_err, d.focus_err, d.focused_window_err,
                            d.windows_list_err, d.windows_count, d.protection, d.bundle, workspace);
  // Arguments match the placeholders by position, so a new field must be added at the same place
  // in both lists. The own bundle is printed after its fallback, the same value the hint compared
  // with.
  log::Printf(
      "macOS 语音写字通道=%s | 原因=%s | TCC=%t | 前台bundle=%s pid=%d | 应用解析=%s err=%s | "
      "窗口 focusedWindow=%s windows=%s count=%d winSrc=%d | 焦点=%s scope=%s manualA11y=%s | "
      "期望payload=%s host=%s | 下一步=%s",
      "合成键盘兜底(CGFEventPostToPid)", why, d.trusted, d.bundle, d.pid,
      DictationAppSourceLabel(d.app_source), AccessibilityErrorLabel(d.app_query_err),
      AccessibilityErrorLabel(d.focused_window_err), AccessibilityErrorLabel(d.windows_list_err),
      d.windows_count, d.window_source, AccessibilityErrorLabel(d.focus_err),
      DictationFocusScopeLabel(d.focus_scope), AccessibilityErrorLabel(d.manual_a11y_err),
      workspace.OwnOrFallback(), base::TrimSpace(workspace.host), hint);
}

}  // namespace korvalune::core
