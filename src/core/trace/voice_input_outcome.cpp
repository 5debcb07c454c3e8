#include "core/trace/voice_input_outcome.h"

#include <array>
#include <utility>

namespace korvalune::core {

namespace {

constexpr std::array<std::pair<VoiceInputOutcome, std::string_view>, 5> kWords{{
    {VoiceInputOutcome::kUnknown, "unknown"},
    {VoiceInputOutcome::kNotApplied, "not_applied"},
    {VoiceInputOutcome::kApplied, "applied"},
    {VoiceInputOutcome::kAppliedDegraded, "applied_degraded"},
    {VoiceInputOutcome::kRetainedExact, "retained_exact"},
}};

}  // namespace

std::string_view VoiceInputOutcomeName(VoiceInputOutcome outcome) {
  for (const auto& [value, word] : kWords) {
    if (value == outcome) return word;
  }
  return "";
}

std::optional<VoiceInputOutcome> ParseVoiceInputOutcome(std::string_view word) {
  for (const auto& [value, w] : kWords) {
    if (w == word) return value;
  }
  return std::nullopt;
}

VoiceInputOutcome MergeVoiceInputOutcome(VoiceInputOutcome current, VoiceInputOutcome next) {
  if (next == VoiceInputOutcome::kNone) return current;
  return next >= current ? next : current;
}

}  // namespace korvalune::core
