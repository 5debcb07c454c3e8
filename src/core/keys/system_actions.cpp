/*
 * Carries out the system actions through a SystemServices reference, so the key sequence and error
 * rules here do not depend on the platform calls. DefaultSystemServices supplies the
 * implementation that forwards to the platform. PostKeyCombo checks trust and then lets
 * PostKeyComboEvents post the events, and ShowDesktop builds on RequestShowDesktop. Failures come
 * back as errors, and the caller decides whether to show one of the cards built at the end.
 */
#include "core/keys/system_actions.h"

#include <vector>

#include "agent/companion_launcher.h"
#include "base/format.h"
#include "base/text.h"
#include "log/plain.h"
#include "platform/dbus/screen_lock.h"
#include "platform/privacy.h"
#include "platform/programs.h"
#include "platform/system_desktop.h"
#include "product/identity.h"

namespace korvalune::core {

namespace {

class DesktopSystemServices final : public SystemServices {
 public:
  bool AccessibilityTrusted() override { return platform::CurrentPrivacy().IsProcessTrusted(); }
  bool PostKeyEvent(std::uint16_t key_code, bool down, std::uint64_t flags) override {
    return platform::CurrentDesktop().PostSystemKeyEvent(key_code, down, flags);
  }
  std::optional<int> RequestShowDesktop() override {
    // The platform gives a plain yes or no, which maps to status 0 or no status; a nonzero status
    // can come only from another SystemServices implementation.
    if (!platform::CurrentDesktop().RequestShowingDesktop()) return std::nullopt;
    return 0;
  }
  base::Error LockScreen() override { return platform::LockScreen(); }
  base::Error OpenMavlinWorkspace() override { return agent::OpenBundledMavlinWorkspace(); }
};

}  // namespace

SystemServices& DefaultSystemServices() {
  // Built on the first call, with initialisation that is safe across threads, and shared by every
  // caller. It has no fields, so sharing needs no lock.
  static DesktopSystemServices services;
  return services;
}

// Each flag is a separate bit, so flags can be combined with | and taken out again with &~. Any
// other key code gives 0: such a key in a modifier list is pressed and released but leaves the
// flags unchanged.
std::uint64_t ModifierFlag(std::uint16_t key_code) {
  switch (key_code) {
    case kKeyCommand:
      return 0x100000;
    case kKeyShift:
      return 0x20000;
    case kKeyOption:
      return 0x80000;
    case kKeyControl:
      return 0x40000;
    default:
      return 0;
  }
}

// For key Q with Command and Shift, the flags sent are 0x100000 (Command down), 0x120000 (Shift
// down), 0x120000 (Q down and up), 0x100000 (Shift up) and 0 (Command up).
bool PostKeyComboEvents(SystemServices& system, std::uint16_t key_code,
                        std::span<const std::uint16_t> modifiers) {
  std::uint64_t flags = 0;
  std::size_t pressed = 0;
  bool ok = true;
  for (std::uint16_t mod : modifiers) {
    // flags and pressed change only after a successful post, so the release loop below skips the
    // modifier whose press failed.
    if (!system.PostKeyEvent(mod, true, flags | ModifierFlag(mod))) {
      ok = false;
      break;
    }
    flags |= ModifierFlag(mod);
    ++pressed;
  }
  // The short circuit keeps the key from being pressed without its full set of modifiers, and
  // skips the key up when the key down was not posted.
  ok = ok && system.PostKeyEvent(key_code, true, flags) &&
       system.PostKeyEvent(key_code, false, flags);
  // The modifiers pressed are released whatever failed before: one left down would stay held
  // for every later key of the system. A release that fails does not stop the others.
  while (pressed > 0) {
    // The decrement comes before the read: with two pressed, index 1 is released first, then index
    // 0.
    const std::uint16_t mod = modifiers[--pressed];
    flags &= ~ModifierFlag(mod);
    if (!system.PostKeyEvent(mod, false, flags)) ok = false;
  }
  return ok;
}

base::Error PostKeyCombo(SystemServices& system, std::uint16_t key_code,
                         std::span<const std::uint16_t> modifiers) {
  // Checked before the first event, so a process without trust posts nothing and the user gets
  // guidance instead of a general send failure.
  if (!system.AccessibilityTrusted()) {
    return base::Error(base::Sprintf("%s，才能执行当前鼠标动作",
                                     "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许 " +
                                         product::AppName() + " 控制电脑"));
  }
  if (!PostKeyComboEvents(system, key_code, modifiers))
    return base::Error("macOS 发送键盘事件失败");
  return {};
}

base::Error RequestShowDesktop(SystemServices& system) {
  const std::optional<int> status = system.RequestShowDesktop();
  if (!status) return base::Error("未找到 macOS Dock 回到桌面接口");
  // A nonzero status still counts as success because the request was sent; it is only logged.
  if (*status != 0) log::Printf("macOS Dock 回到桌面通知已发送，返回状态: %d", *status);
  return {};
}

base::Error ShowDesktop(SystemServices& system) {
  base::Error dock = RequestShowDesktop(system);
  // An error converts to true when it is set, so this is the success path.
  if (!dock) return {};
  // No key stands in for it here: F11 toggles full screen in the focused application.
  const base::Error keys("F11 在此桌面切换全屏，未发送");
  return base::Errorf("macOS 回到桌面失败：Dock 通知不可用（%v），键盘事件也失败（%w）", dock,
                      keys);
}

base::Error OpenExternalTarget(std::string_view target) {
  if (base::Error err = platform::StartProgram("open", {std::string(target)})) {
    return base::Errorf("打开目标失败: %w", err);
  }
  return {};
}

void ShowSystemActionFailureCard(CardService& cards) {
  notification::CardOption card;
  card.title = "鼠标动作未完成";
  card.body = "系统没有允许 " + product::AppName() +
              " 执行当前动作。请在系统提示中允许，或在系统设置里允许辅助功能后重试。";
  card.card_type = notification::kCardError;
  card.duration_sec = 5;
  cards.ShowAsync(card);
}

void ShowMavlinOpenFailureCard(CardService& cards, const base::Error& err) {
  notification::CardOption card;
  card.title = kMavlinOpenFailedTitle;
  card.body = "没有成功打开 Mavlin。请从托盘重新打开，或完全退出后再启动 Mavlin。";
  // A blank message adds no error section. Trimming serves the test alone; the card shows the
  // message unchanged.
  if (err && !base::TrimSpace(err.Message()).empty()) card.body += "\n\n错误：" + err.Message();
  card.card_type = notification::kCardError;
  card.duration_sec = 4;
  cards.ShowAsync(card);
}

}  // namespace korvalune::core
