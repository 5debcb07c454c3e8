// The final text of a dictation: choosing between the streamed text and the whole-recording
// (calibration) text, and the clean-up that the final text passes before it replaces what was
// typed. Pure functions: no configuration, no locale, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvalune::core {

// ---- Clean-up --------------------------------------------------------------------------

struct DictationCleanup {
  std::string text;
  std::vector<std::string> changes;  // change labels in the order of first use, each once
  bool operator==(const DictationCleanup&) const = default;
};

// Surplus spaces go, spaces between Chinese text and punctuation go, ASCII punctuation in a
// Chinese context becomes full-width, doubled sentence punctuation collapses.
DictationCleanup FinalizeDictationTextWithDetails(std::string_view text);

bool IsCJKRune(char32_t r);
bool IsDictationSentencePunctuation(char32_t r);
bool IsDictationClosingPunctuation(char32_t r);
bool IsDictationOpeningPunctuation(char32_t r);
// The full-width Chinese form of ! , . : ; ? and 0 for every other character.
char32_t ChineseDictationPunctuation(char32_t r);
bool SameDictationPunctuationClass(char32_t a, char32_t b);
bool ShouldKeepDictationSpace(char32_t prev, char32_t next);
bool ShouldUseChineseDictationPunctuation(char32_t r, char32_t prev, char32_t next);

// ---- Choosing the final text -----------------------------------------------------------

struct DictationFinalChoice {
  std::string text;
  std::string reason;
  bool use_full = false;
  bool operator==(const DictationFinalChoice&) const = default;
};

// stream: what was typed while the key was held; full: the calibration text of the recording.
DictationFinalChoice ChooseDictationFinalText(std::string_view stream, std::string_view full);

// Why the calibration was skipped; empty without an error.
std::string DictationCalibrationErrorReason(const base::Error& err);

}  // namespace korvalune::core
