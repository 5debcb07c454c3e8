#include "core/keys/mouse_actions.h"

#include <cstdint>

#include "core/keys/system_actions.h"
#include "log/plain.h"

namespace korvalune::core {

namespace {

void Call(const std::function<void()>& fn) {
  if (fn) fn();
}

}  // namespace

void MouseActions::Execute(std::string_view action, std::string_view label,
                           std::string_view gesture) {
  auto system_failure = [this](std::string_view what, const base::Error& err) {
    log::Printf("%s: %v", what, err);
    ShowSystemActionFailureCard();
    if (env_.show_accessibility_guide_for_error) env_.show_accessibility_guide_for_error(err);
  };
  if (action.empty() || action == "disabled") {
    log::Printf("[%s] %s → 无功能", label, gesture);
  } else if (action == "enter_send") {
    log::Printf("[%s] %s → 回车/发送", label, gesture);
    HandleEnterSendAction();
  } else if (action == "lock_screen") {
    log::Printf("[%s] %s → 一键锁屏", label, gesture);
    static constexpr std::uint16_t kLockModifiers[] = {kKeyControl, kKeyCommand};
    if (base::Error err = PostKeyCombo(kKeyQ, kLockModifiers)) system_failure("一键锁屏失败", err);
  } else if (action == "open_mavlin") {
    log::Printf("[%s] %s → 打开 Mavlin", label, gesture);
    if (base::Error err = OpenMavlinWorkspaceActionHook()) {
      log::Printf("打开 Mavlin 工作台失败: %v", err);
      ShowMavlinOpenFailureCard(err);
    }
  } else if (action == "show_desktop") {
    log::Printf("[%s] %s → 回到桌面", label, gesture);
    if (base::Error err = ShowDesktopHook()) system_failure("回到桌面失败", err);
  } else if (action == "open_codex_task") {
    log::Printf("[%s] %s → 打开最近的 Codex 任务", label, gesture);
    Call(env_.open_latest_codex_task);
  } else if (action == "screenshot_translate") {
    log::Printf("[%s] %s → 截图翻译", label, gesture);
    if (env_.screenshot_translation) workers_.Start(env_.screenshot_translation);
  } else if (action == "selected_text_translate") {
    log::Printf("[%s] %s → 划词翻译", label, gesture);
    if (env_.selected_text_translation) workers_.Start(env_.selected_text_translation);
  } else if (action == "voice_input" || action == "ai_assistant" || action == "voice_translate" ||
             action == "voice_input_toggle") {
    log::Printf("[%s] %s → 录音动作未在当前手势触发: %s", label, gesture, action);
  } else {
    log::Printf("[%s] %s → 未支持动作: %s", label, gesture, action);
  }
}

void MouseActions::HandleEnterSendAction() {
  Call(env_.hand_off_dictation_input);
  if (env_.confirm_pending && env_.confirm_pending()) return;
  if (base::Error err = PostKeyCombo(kKeyReturn, {})) {
    log::Printf("回车/发送失败: %v", err);
    ShowSystemActionFailureCard();
    if (env_.show_accessibility_guide_for_error) env_.show_accessibility_guide_for_error(err);
  }
}

}  // namespace korvalune::core
