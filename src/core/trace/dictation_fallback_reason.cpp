/*
 * Maps fallback reasons to the words of the trace and back through a single table, so the two
 * directions cannot drift apart.
 */
#include "core/trace/dictation_fallback_reason.h"

#include "core/trace/word_table.h"

namespace korvalune::core {

namespace {

using R = DictationFallbackReason;

// A new enumerator needs a row here and a higher count. Without a row, its name comes out as
// "unknown".
constexpr WordTable<R, 17> kWords{{
    {R::kNone, "none"},
    {R::kUnknown, "unknown"},
    {R::kCommitFailed, "commit_failed"},
    {R::kTextTooLong, "text_too_long"},
    {R::kOwnershipLost, "ownership_lost"},
    {R::kStreamTimeout, "stream_timeout"},
    {R::kTargetChanged, "target_changed"},
    {R::kMutationFailed, "mutation_failed"},
    {R::kSessionExpired, "session_expired"},
    {R::kTerminalUnproven, "terminal_unproven"},
    {R::kSessionInitFailed, "session_init_failed"},
    {R::kTerminalTextChanged, "terminal_text_changed"},
    {R::kPasswordField, "password_field"},
    {R::kPasswordFieldUnknown, "password_field_unknown"},
    {R::kUserInputWhileHeld, "user_input_while_held"},
    {R::kUserInput, "user_input"},
    {R::kNewRecording, "new_recording"},
}};

}  // namespace

std::string_view DictationFallbackReasonName(DictationFallbackReason reason) {
  // A value with no row shares the word of kUnknown, so parsing that word back gives kUnknown and
  // not the original value.
  return WordOf(kWords, reason).value_or("unknown");
}

std::optional<DictationFallbackReason> ParseDictationFallbackReason(std::string_view word) {
  return ValueOf(kWords, word);
}

}  // namespace korvalune::core
