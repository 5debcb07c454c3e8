// Why a dictation's text went to the copy fallback instead of staying in its target, as the
// voice-input summary records it ("fallbackReason").
//
// Threads: any; nothing here holds state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalune::core {

enum class DictationFallbackReason : std::uint8_t {
  kNone,
  kUnknown,
  kCommitFailed,
  kTextTooLong,
  kOwnershipLost,
  kStreamTimeout,
  kTargetChanged,
  kMutationFailed,
  kSessionExpired,
  kTerminalUnproven,
  kSessionInitFailed,
  kTerminalTextChanged,
  kPasswordField,  // the focused field was a password field: nothing typed, nothing copied
  // Whether the focused field was a password field could not be told: nothing typed, the text
  // copied.
  kPasswordFieldUnknown,
  // Taken over before the text was written whole: the user's own key or click in the target
  // while the key was held, the user's input after the release, a newer recording.
  kUserInputWhileHeld,
  kUserInput,
  kNewRecording,
};

// "none", "unknown", "commit_failed", "text_too_long", "ownership_lost", "stream_timeout",
// "target_changed", "mutation_failed", "session_expired", "terminal_unproven",
// "session_init_failed", "terminal_text_changed", "password_field", "password_field_unknown",
// "user_input_while_held", "user_input" or "new_recording".
std::string_view DictationFallbackReasonName(DictationFallbackReason reason);
// The reason of one of those words; none for any other text.
std::optional<DictationFallbackReason> ParseDictationFallbackReason(std::string_view word);

}  // namespace korvalune::core
