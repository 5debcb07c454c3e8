// The system actions behind the mouse actions (core/keys/mouse_actions.h): synthetic key
// combinations, showing the desktop, opening the companion workspace, opening a URL, file or
// folder with the desktop's opener, and their failure cards.
//
// Threads: any; nothing here holds a lock while it calls out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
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

// The desktop's services behind the system actions. Threads: any.
class SystemServices {
 public:
  virtual ~SystemServices() = default;
  // This process may post synthetic input (Accessibility trust).
  virtual bool AccessibilityTrusted() = 0;
  // Posts one key event to the system's input stream; false when it cannot be created.
  virtual bool PostKeyEvent(std::uint16_t key_code, bool down, std::uint64_t flags) = 0;
  // Asks the desktop to show itself: its status (0 when it took the request), or none when the
  // desktop offers no such request.
  virtual std::optional<int> RequestShowDesktop() = 0;
  // Locks the screen through the desktop's services.
  virtual base::Error LockScreen() = 0;
  // Opens the companion workspace.
  virtual base::Error OpenMavlinWorkspace() = 0;
};

// The privacy database's trust, the desktop's input stream and show-desktop request
// (platform::CurrentDesktop; false where the window manager does not support it, status 0),
// platform::LockScreen and the bundled companion workspace.
SystemServices& DefaultSystemServices();

// The key combination: each modifier pressed in order (its flag added), the key down and up
// with every flag, the modifiers released in reverse order (each flag removed). An event that
// cannot be posted stops the sequence; the modifiers already pressed are released then, so no
// modifier stays held. True when every event was posted.
bool PostKeyComboEvents(SystemServices& system, std::uint16_t key_code,
                        std::span<const std::uint16_t> modifiers);
// The combination after the Accessibility check; the guidance error without trust ("%s，才能执行
// 当前鼠标动作"), "macOS 发送键盘事件失败" when an event could not be posted.
base::Error PostKeyCombo(SystemServices& system, std::uint16_t key_code,
                         std::span<const std::uint16_t> modifiers);
// The desktop's show-desktop request; without it the combined error, and no key is posted.
base::Error ShowDesktop(SystemServices& system);
base::Error RequestShowDesktop(SystemServices& system);
// Starts the desktop's opener with the target as its one argument and does not wait; the
// child is reaped in the background. A start failure gives "打开目标失败: %w".
base::Error OpenExternalTarget(std::string_view target);

void ShowSystemActionFailureCard(CardService& cards);
// The title of every card that says the companion workspace did not open, in every locale.
inline constexpr std::string_view kMavlinOpenFailedTitle = "Mavlin 打开失败";
void ShowMavlinOpenFailureCard(CardService& cards, const base::Error& err);

}  // namespace korvalune::core
