// Typing at the program in front now, for the X11 suites that start a program in front and type
// into it as a user's keys would land: each call captures the front once and types to that
// capture, which the text layer checks again before every run. For tests only: the program
// captures a target when the work that types begins (a key press) and never types at whatever
// is in front at the moment of a write.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"
#include "support/open_guard.h"

namespace korvalune::test {

class TypingInFront final : public core::text::TextInput {
 public:
  using core::text::TextInput::TextInput;

  [[nodiscard]] base::Error InsertTextAtCursor(std::string_view text) {
    base::Result<core::text::TextTarget> front = CaptureTypingTarget();
    if (!front) return front.error();
    return InsertTextAtPinnedTargetGuarded(text, *front, OpenGuard());
  }
  [[nodiscard]] base::Error ReplaceTextAtCursorGuarded(
      std::string_view old, std::string_view new_text,
      const core::text::DictationWriteGuard& guard) {
    base::Result<core::text::TextTarget> front = CaptureTypingTarget();
    if (!front) return front.error();
    return ReplaceTextAtPinnedTargetGuarded(old, new_text, *front, guard);
  }
};

}  // namespace korvalune::test
