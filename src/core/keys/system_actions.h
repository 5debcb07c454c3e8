// The system actions behind the mouse actions (core/keys/mouse_actions.h): synthetic key
// combinations, showing the desktop, opening the companion workspace, opening a URL, file or
// folder with the desktop's opener, and their failure cards.
//
// Threads: any; nothing here holds a lock while it calls out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hook.h"
#include "core/shared/card_service.h"

namespace korvalune::core {

// Virtual key codes and the flag each modifier adds to the events of a combination.
inline constexpr std::uint16_t kKeyReturn = 36;
inline constexpr std::uint16_t kKeyQ = 12;
inline constexpr std::uint16_t kKeyF11 = 103;
inline constexpr std::uint16_t kKeyCommand = 55;
inline constexpr std::uint16_t kKeyShift = 56;
inline constexpr std::uint16_t kKeyOption = 58;
inline constexpr std::uint16_t kKeyControl = 59;
std::uint64_t ModifierFlag(std::uint16_t key_code);

// ---- Platform seams (process-wide, replaced by tests) -------------------------------------
// This process may post synthetic input (Accessibility trust). Default: the privacy database.
extern base::Hook<bool()> SystemActionAccessibilityTrustedHook;
// Posts one key event to the system's input stream; false when it cannot be created. Default:
// the desktop's input stream (platform::CurrentDesktop).
extern base::Hook<bool(std::uint16_t key_code, bool down, std::uint64_t flags)> PostKeyEventHook;
// Sends the Dock's show-desktop notification; false when the Dock interface is missing, else
// true with the Dock's own status in *status. Default: the desktop's show-desktop request
// (false where the window manager does not support it), status 0.
extern base::Hook<bool(int* status)> SendShowDesktopNotificationHook;
extern base::Hook<base::Error()> ShowDesktopHook;                       // default ShowDesktop
// Locks the screen through the desktop's services. Default: platform::LockScreen.
extern base::Hook<base::Error()> LockScreenHook;
extern base::Hook<base::Error()> OpenMavlinWorkspaceActionHook;  // the companion workspace

// The key combination: each modifier pressed in order (its flag added), the key down and up
// with every flag, the modifiers released in reverse order (each flag removed). An event that
// cannot be posted stops the sequence; the modifiers already pressed are released then, so no
// modifier stays held. True when every event was posted.
bool PostKeyComboEvents(std::uint16_t key_code, std::span<const std::uint16_t> modifiers);
// The combination after the Accessibility check; the guidance error without trust ("%s，才能执行
// 当前鼠标动作"), "macOS 发送键盘事件失败" when an event could not be posted.
base::Error PostKeyCombo(std::uint16_t key_code, std::span<const std::uint16_t> modifiers);
// The Dock's notification; without it the combined error, and no key is posted.
base::Error ShowDesktop();
base::Error PostShowDesktopNotification();
// Starts the desktop's opener with the target as its one argument and does not wait; the
// child is reaped in the background. A start failure gives "打开目标失败: %w".
base::Error OpenExternalTarget(std::string_view target);

void ShowSystemActionFailureCard(CardService& cards);
void ShowMavlinOpenFailureCard(CardService& cards, const base::Error& err);

}  // namespace korvalune::core
