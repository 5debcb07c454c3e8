/*
 * Maps an action id to one branch that logs the gesture and then carries the action out. Return,
 * lock, desktop, workspace and task actions run on the calling thread, while the two translations
 * are queued on workers_. Errors returned by the system actions end in a log line and a failure
 * card, and all but the workspace error also go to the accessibility guide.
 */
#include "core/keys/mouse_actions.h"

#include <cstdint>

#include "core/keys/system_actions.h"
#include "log/plain.h"

namespace korvalune::core {

void MouseActions::Execute(std::string_view action, std::string_view label,
                           std::string_view gesture) {
  // Shared by the lock and desktop branches. The workspace branch stays apart because its card
  // carries the error text and no accessibility guide follows.
  auto system_failure = [this](std::string_view what, const base::Error& err) {
    log::Printf("%s: %v", what, err);
    ShowSystemActionFailureCard(cards_);
    targets_.guide.ShowAccessibilityGuideForError(err);
  };
  if (action.empty() || action == "disabled") {
    log::Printf("[%s] %s → 无功能", label, gesture);
  } else if (action == "enter_send") {
    log::Printf("[%s] %s → 回车/发送", label, gesture);
    HandleEnterSendAction();
  } else if (action == "lock_screen") {
    log::Printf("[%s] %s → 一键锁屏", label, gesture);
    if (base::Error err = system_.LockScreen()) system_failure("一键锁屏失败", err);
  } else if (action == "open_mavlin") {
    log::Printf("[%s] %s → 打开 Mavlin", label, gesture);
    if (base::Error err = system_.OpenMavlinWorkspace()) {
      log::Printf("打开 Mavlin 工作台失败: %v", err);
      ShowMavlinOpenFailureCard(cards_, err);
    }
  } else if (action == "show_desktop") {
    log::Printf("[%s] %s → 回到桌面", label, gesture);
    if (base::Error err = ShowDesktop(system_)) system_failure("回到桌面失败", err);
  } else if (action == "open_codex_task") {
    log::Printf("[%s] %s → 打开最近的 Codex 任务", label, gesture);
    targets_.tasks.OpenLatestCodexTask();
  } else if (action == "screenshot_translate") {
    log::Printf("[%s] %s → 截图翻译", label, gesture);
    // The task captures this and neither of the string views, whose text may be gone by the time a
    // worker runs it. The object stays valid because its destruction joins the workers.
    workers_.Post([this] { targets_.translations.TranslateScreenshot(); });
  } else if (action == "selected_text_translate") {
    log::Printf("[%s] %s → 划词翻译", label, gesture);
    workers_.Post([this] { targets_.translations.TranslateSelectedText(); });
  } else if (action == "voice_input" || action == "ai_assistant" || action == "voice_translate" ||
             action == "voice_input_toggle") {
    log::Printf("[%s] %s → 录音动作未在当前手势触发: %s", label, gesture, action);
  } else {
    log::Printf("[%s] %s → 未支持动作: %s", label, gesture, action);
  }
}

void MouseActions::HandleEnterSendAction() {
  targets_.dictation.HandOffDictationInput();
  // A confirmed transcript is already the send, so no Return key follows it; posting one as well
  // would give the focused application an extra key press.
  if (targets_.dictation.ConfirmPendingTranscript()) return;
  if (base::Error err = PostKeyCombo(system_, kKeyReturn, {})) {
    log::Printf("回车/发送失败: %v", err);
    ShowSystemActionFailureCard(cards_);
    targets_.guide.ShowAccessibilityGuideForError(err);
  }
}

}  // namespace korvalune::core
