/*
 * Cleans up dictated text in one left-to-right pass and chooses between the streamed and the
 * whole-recording text. The pass decides about each run of spaces and each ASCII mark from the
 * last character kept and the next non-space one, so earlier replacements influence later
 * decisions. The choice falls back to the streamed text when the full text is empty, obviously
 * shorter or the same. A failed calibration is turned into a reason string by looking at the error
 * and its message.
 */
#include "core/dictation/final_text.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/context.h"
#include "base/text.h"
#include "core/dictation/stream_text.h"

namespace korvalune::core {

namespace {

constexpr char32_t kFullStop = U'\u3002';         // 。
constexpr char32_t kFullExclamation = U'\uFF01';  // ！
constexpr char32_t kFullComma = U'\uFF0C';        // ，
constexpr char32_t kFullColon = U'\uFF1A';        // ：
constexpr char32_t kFullSemicolon = U'\uFF1B';    // ；
constexpr char32_t kFullQuestion = U'\uFF1F';     // ？

constexpr std::string_view kLabelTrim = "去除首尾空格";
constexpr std::string_view kLabelMergeSpaces = "合并连续空格";
constexpr std::string_view kLabelDropSpaces = "清理中文和标点空格";
constexpr std::string_view kLabelFullWidth = "中文标点全角化";
constexpr std::string_view kLabelCollapse = "压缩重复标点";

// Goes by the Unicode category, so full-width digits count as well as 0 to 9.
bool IsDecimalDigit(char32_t r) {
  return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

bool IsFullWidthSentence(char32_t r) {
  return r == kFullStop || r == kFullExclamation || r == kFullComma || r == kFullColon ||
         r == kFullSemicolon || r == kFullQuestion;
}

void Record(std::vector<std::string>& labels, std::string_view label) {
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.emplace_back(label);
}

}  // namespace

bool IsCJKRune(char32_t r) {
  return (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) ||
         (r >= 0xF900 && r <= 0xFAFF);
}

bool IsDictationSentencePunctuation(char32_t r) {
  switch (r) {
    case U'!':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
      return true;
    default:
      return IsFullWidthSentence(r);
  }
}

bool IsDictationClosingPunctuation(char32_t r) {
  switch (r) {
    case U')':
    case U']':
    case U'\u3011':
    case U'\uFF09':
      return true;
    default:
      return IsDictationSentencePunctuation(r);
  }
}

bool IsDictationOpeningPunctuation(char32_t r) {
  return r == U'(' || r == U'[' || r == U'\u3010' || r == U'\uFF08';
}

// 0 means there is no full-width form, so callers test for it before using or comparing the
// result.
char32_t ChineseDictationPunctuation(char32_t r) {
  switch (r) {
    case U'!':
      return kFullExclamation;
    case U',':
      return kFullComma;
    case U'.':
      return kFullStop;
    case U':':
      return kFullColon;
    case U';':
      return kFullSemicolon;
    case U'?':
      return kFullQuestion;
    default:
      return 0;
  }
}

bool SameDictationPunctuationClass(char32_t a, char32_t b) {
  if (a == b) return true;
  const char32_t ca = ChineseDictationPunctuation(a), cb = ChineseDictationPunctuation(b);
  // The tests against 0 keep two characters without a full-width form from matching through it.
  // '.' matches 。 in either order, but ',' does not match 。.
  return (ca != 0 && ca == b) || (cb != 0 && cb == a);
}

// The order of the tests matters: punctuation comes before the Latin rule, so "ok ," loses its
// space, and Latin comes before CJK, so "中 A" keeps it.
bool ShouldKeepDictationSpace(char32_t prev, char32_t next) {
  if (prev == 0) return false;
  if (IsDictationClosingPunctuation(next)) return false;
  if (IsDictationOpeningPunctuation(prev)) return false;
  if (IsLatinOrDigit(prev) || IsLatinOrDigit(next)) return true;
  if (IsCJKRune(prev) || IsCJKRune(next)) return false;
  return true;
}

bool ShouldUseChineseDictationPunctuation(char32_t /*r*/, char32_t prev, char32_t next) {
  if (prev == 0 && next == 0) return false;
  // Keeps the marks inside numbers such as 3.14 or 12:30 as they are; the next test does the same
  // for Latin text such as a.b.
  if (IsDecimalDigit(prev) && IsDecimalDigit(next)) return false;
  if (IsLatinOrDigit(prev) && IsLatinOrDigit(next)) return false;
  if (IsDictationSentencePunctuation(prev)) return true;
  return IsCJKRune(prev) || IsCJKRune(next);
}

DictationCleanup FinalizeDictationTextWithDetails(std::string_view text) {
  DictationCleanup out;
  const std::string_view trimmed = base::TrimSpace(text);
  // Text of nothing but spaces gives an empty result without any label, not even the one for
  // trimming.
  if (trimmed.empty()) return out;
  if (trimmed.size() != text.size()) Record(out.changes, kLabelTrim);

  std::u32string runes;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const base::DecodedRune d = base::DecodeRune(trimmed, pos);
    runes.push_back(d.rune);
    pos += d.size;
  }
  std::u32string result;
  result.reserve(runes.size());
  // Spaces seen since the last character handled; they are held back because keeping one depends
  // on the character that follows.
  int pending = 0;
  for (std::size_t i = 0; i < runes.size(); ++i) {
    char32_t r = runes[i];
    if (base::IsSpace(r)) {
      if (!result.empty()) ++pending;
      continue;
    }
    if (pending > 0) {
      // A run of spaces becomes one space or none: "a", three spaces, "b" gives "a b" and the
      // merge label.
      if (ShouldKeepDictationSpace(result.empty() ? 0 : result.back(), r)) {
        result.push_back(U' ');
        if (pending > 1) Record(out.changes, kLabelMergeSpaces);
      } else {
        Record(out.changes, kLabelDropSpaces);
      }
    }
    // Read after the spaces are settled. No space is kept before a sentence mark, so for such a
    // mark this is the last non-space character.
    const char32_t prev = result.empty() ? 0 : result.back();
    char32_t next = 0;
    // Looks past spaces, so in "你好. 我" the mark sees 好 and 我 and becomes 。, after which the space
    // is dropped too.
    for (std::size_t j = i + 1; j < runes.size(); ++j) {
      if (!base::IsSpace(runes[j])) {
        next = runes[j];
        break;
      }
    }
    if (const char32_t chinese = ChineseDictationPunctuation(r);
        chinese != 0 && ShouldUseChineseDictationPunctuation(r, prev, next)) {
      r = chinese;
      Record(out.changes, kLabelFullWidth);
    }
    // Runs after the conversion, so it compares the final forms. Marks that had spaces between
    // them collapse as well, since those spaces are already gone.
    if (IsDictationSentencePunctuation(r) && !result.empty() &&
        SameDictationPunctuationClass(result.back(), r)) {
      // The full-width form wins in a mixed pair: "ok!！" ends as "ok！".
      if (!IsFullWidthSentence(result.back())) result.back() = r;
      Record(out.changes, kLabelCollapse);
    } else {
      result.push_back(r);
    }
    pending = 0;
  }
  for (char32_t r : result) base::AppendRune(out.text, r);
  return out;
}

DictationFinalChoice ChooseDictationFinalText(std::string_view stream, std::string_view full) {
  const std::string_view s = base::TrimSpace(stream);
  const std::string_view f = base::TrimSpace(full);
  // With both texts empty, use_full stays false.
  if (s.empty()) return {std::string(f), "无流式文本，使用整段结果", !f.empty()};
  if (f.empty()) return {std::string(s), "整段结果为空，保留流式文本", false};
  if (IsDictationFullTextObviouslyShorter(s, f)) {
    return {std::string(s), "整段结果明显过短，保留流式文本", false};
  }
  // Both sides are trimmed, so a difference in outer spaces alone does not cause a replacement.
  if (s == f) return {std::string(s), "整段结果一致，保留流式文本", false};
  return {std::string(f), "使用整段校准结果", true};
}

std::string DictationCalibrationErrorReason(const base::Error& err) {
  if (!err) return {};
  const std::string text = base::ToLowerASCII(err.Message());
  // Tested first, so a message that mentions both silence and a timeout is reported as silence.
  if (text.find("vad silent") != std::string::npos) return "整段校准静音，保留流式文本";
  // The message is searched as well, for timeouts that do not wrap the deadline error.
  if (base::Is(err, base::ErrDeadlineExceeded()) || text.find("timeout") != std::string::npos ||
      text.find("timed out") != std::string::npos) {
    return "整段校准超时，保留流式文本";
  }
  return "整段校准失败，保留流式文本";
}

}  // namespace korvalune::core
