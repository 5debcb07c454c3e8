#include "core/trace/dictation_fallback_reason.h"

#include <array>
#include <utility>

namespace korvalune::core {

namespace {

using R = DictationFallbackReason;

constexpr std::array<std::pair<R, std::string_view>, 12> kWords{{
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
}};

}  // namespace

std::string_view DictationFallbackReasonName(DictationFallbackReason reason) {
  for (const auto& [value, word] : kWords) {
    if (value == reason) return word;
  }
  return "unknown";
}

std::optional<DictationFallbackReason> ParseDictationFallbackReason(std::string_view word) {
  for (const auto& [value, w] : kWords) {
    if (w == word) return value;
  }
  return std::nullopt;
}

}  // namespace korvalune::core
