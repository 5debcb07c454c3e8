/*
 * Maps input outcomes to their log words and back through one table, and merges two reports by
 * comparing enum rank.
 */
#include "core/trace/voice_input_outcome.h"

#include "core/trace/word_table.h"

namespace korvalune::core {

namespace {

// kNone has no row, so its name falls back to the empty text.
constexpr WordTable<VoiceInputOutcome, 5> kWords{{
    {VoiceInputOutcome::kUnknown, "unknown"},
    {VoiceInputOutcome::kNotApplied, "not_applied"},
    {VoiceInputOutcome::kApplied, "applied"},
    {VoiceInputOutcome::kAppliedDegraded, "applied_degraded"},
    {VoiceInputOutcome::kRetainedExact, "retained_exact"},
}};

}  // namespace

std::string_view VoiceInputOutcomeName(VoiceInputOutcome outcome) {
  return WordOf(kWords, outcome).value_or("");
}

std::optional<VoiceInputOutcome> ParseVoiceInputOutcome(std::string_view word) {
  return ValueOf(kWords, word);
}

VoiceInputOutcome MergeVoiceInputOutcome(VoiceInputOutcome current, VoiceInputOutcome next) {
  if (next == VoiceInputOutcome::kNone) return current;
  // Example: kApplied followed by kNotApplied stays kApplied.
  return next >= current ? next : current;
}

}  // namespace korvalune::core
