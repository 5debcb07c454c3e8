// How far a dictation's text reached its target, as the voice-input summary and the quality
// ledger record it ("inputOutcome"). The outcomes are ordered from knowing nothing to the text
// standing exactly as recognised; a dictation keeps the strongest outcome any of its writes
// reported.
//
// Threads: any; nothing here holds state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalune::core {

// Weakest first: the order is the rank MergeVoiceInputOutcome compares.
enum class VoiceInputOutcome : std::uint8_t {
  kNone,  // nothing reported
  kUnknown,
  kNotApplied,
  kApplied,
  kAppliedDegraded,
  kRetainedExact,
};

// "" for kNone, else "unknown", "not_applied", "applied", "applied_degraded", "retained_exact".
std::string_view VoiceInputOutcomeName(VoiceInputOutcome outcome);
// The outcome of one of those words; none for any other text (the empty text included).
std::optional<VoiceInputOutcome> ParseVoiceInputOutcome(std::string_view word);
// next unless it is kNone or weaker than current.
VoiceInputOutcome MergeVoiceInputOutcome(VoiceInputOutcome current, VoiceInputOutcome next);

}  // namespace korvalune::core
