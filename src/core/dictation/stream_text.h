// Text functions of the dictation stream engine: the normalized alignment view, merging the
// text of overlapping recognition windows into one whole-utterance hypothesis, the stable part
// of a hypothesis, the commit plan and the append decision at the cursor.
//
// Everything here is pure and thread-agnostic. The normalized form of a text drops every
// punctuation code point (Unicode general category P*) and every white-space code point
// (Unicode White_Space), because the recogniser changes punctuation and spacing from one window
// to the next while the words stay. Lengths called "normalized" count normalized code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalune::core {

// ---- Character classes -----------------------------------------------------------------

// Punctuation (P*) or white space: left out of the normalized form.
bool IsDictationAlignmentIgnorable(char32_t r);
// A character of the Latin script or a decimal digit (general category Nd).
bool IsLatinOrDigit(char32_t r);

// ---- Alignment view --------------------------------------------------------------------

struct DictationAlignmentView {
  std::u32string runes;                   // code points of the text (invalid bytes are U+FFFD)
  std::vector<std::size_t> byte_offsets;  // byte offset of each code point, plus the length
  std::u32string normalized;              // code points without punctuation and white space
  std::vector<std::size_t> positions;     // index in `runes` of each normalized code point

  // Byte offset just past the n-th normalized code point (n >= 1).
  std::size_t BytesThroughNormalized(std::size_t n) const {
    return byte_offsets[positions[n - 1] + 1];
  }
};

DictationAlignmentView NewDictationAlignmentView(std::string_view text);
bool DictationStreamSameNormalized(std::string_view a, std::string_view b);

// White space trimmed from both ends; when not final, terminal punctuation at the end removed
// as well (a window's text ends with "。" only because the window ended there).
std::string NormalizeDictationStreamText(std::string_view text, bool final);
bool IsDictationStreamTerminalPunctuation(char32_t r);

// ---- Merging windows -------------------------------------------------------------------

struct DictationMergeResult {
  std::string text;
  bool ok = false;
  bool operator==(const DictationMergeResult&) const = default;
};

// Merges the text of a window into the text before it through their overlap: the longest
// suffix of prev's normalized form that equals a prefix of next's normalized form, at least 2
// normalized code points. A 2-code-point overlap is trusted only next to punctuation or white
// space; an overlap that starts with a Latin letter or digit must start on a word boundary in
// prev. The merge is prev up to the overlap followed by the whole of next; without a trusted
// overlap the result is (prev, not ok).
DictationMergeResult AlignAndMergeStreamText(std::string_view prev, std::string_view next);

// Joins two texts around a pause that the recogniser reported as silent: nothing overlaps, so
// next follows prev; one space goes between them when the touching characters are both Latin
// letters or digits.
std::string JoinSilentGapText(std::string_view prev, std::string_view next);

// True when a whole-recording text (full) is so much shorter than the streamed text that it
// more likely lost speech than corrected it.
bool IsDictationFullTextObviouslyShorter(std::string_view stream, std::string_view full);

// What the session knows when a window's text arrives.
struct DictationWindowContext {
  std::string hypothesis;
  std::string prev_window_text;
  std::int64_t prev_window_start = 0;
  std::int64_t prev_window_end = 0;
  bool silent_gap_valid = false;
  std::int64_t silent_gap_start = 0;
  std::int64_t silent_gap_end = 0;
};

// Merges the text of the window that starts at byte `start` into the hypothesis.
DictationMergeResult ReconcileDictationWindowText(const DictationWindowContext& ctx,
                                                  std::string_view text, std::int64_t start);

// ---- Stable text -----------------------------------------------------------------------

// The first normalized code points that a and b share, as text of b (punctuation after the
// last shared code point excluded).
std::string DictationStreamAgreedText(std::string_view a, std::string_view b);
// text without the part that the next window will recognise again: of the window's normalized
// text, the share unsettled/window (rounded up) is dropped from the end of text.
std::string DictationStreamSettledText(std::string_view text, std::string_view window_text,
                                       std::int64_t unsettled_bytes, std::int64_t window_bytes);

inline constexpr std::int64_t kDictationIdleSettleBytes = 32000;

struct DictationStableInput {
  std::string_view old_hypothesis;
  std::string_view merged;
  std::string_view window_text;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool final = false;
  // The session's state after the merge was stored.
  std::string_view hypothesis;
  std::int64_t hypothesis_since = 0;
  bool prefix_phase_done = false;
  std::int64_t next_window_start = 0;
};
std::string DictationStableText(const DictationStableInput& in);

// The hypothesis has not changed in its normalized form for a second of audio.
bool DictationHypothesisIdleSettled(std::string_view hypothesis, std::int64_t hypothesis_since,
                                    std::int64_t end);

// ---- Word boundaries -------------------------------------------------------------------

// Han, Hiragana, Katakana, Hangul or Thai: scripts written without spaces between words, in
// which every character boundary may end a commit.
bool IsDictationCharacterScript(char32_t r);
// A letter or digit of a script that separates its words (Latin, Cyrillic, ...).
bool IsDictationWordRune(char32_t r);
// True when a text may end between a and b: not both word runes.
bool IsDictationWordBoundary(char32_t a, char32_t b);
// stable cut back so that it does not end inside a word of hypothesis (stable is a prefix of
// it; the unfinished word waits for the next window), white space at its end dropped. A
// stable text that is the whole hypothesis, or not a prefix of it, is returned unchanged.
std::string DictationWordBoundaryPrefix(std::string_view stable, std::string_view hypothesis);
// The byte offset of the start of the word that contains byte offset `at` of text (at itself
// when it lies on a word boundary).
std::size_t DictationWordStart(std::string_view text, std::size_t at);

// ---- Commit plan -----------------------------------------------------------------------

enum class DictationStreamCommitMode { kHold, kPrefixAppend, kAnchoredAppend };
std::string_view DictationStreamCommitModeWord(DictationStreamCommitMode m);

struct DictationStreamCommitPlan {
  std::string stable;
  std::string target;  // what the target should show after the commit
  DictationStreamCommitMode mode = DictationStreamCommitMode::kHold;
  std::int64_t anchor_edits = 0;
  bool operator==(const DictationStreamCommitPlan&) const = default;
};

struct DictationCommitAnchor {
  std::int64_t length = 0;  // normalized code points of the stable text that match committed
  std::int64_t edits = 0;
  bool ok = false;
  bool operator==(const DictationCommitAnchor&) const = default;
};

// Where the committed text (normalized c) ends inside the stable text (normalized s): the
// prefix of s, 2 code points shorter to 2 longer than c, closest to c by edit distance.
DictationCommitAnchor DictationStreamCommitAnchor(std::u32string_view c, std::u32string_view s,
                                                  std::int64_t holds);
DictationStreamCommitPlan PlanDictationStreamCommit(std::string_view committed,
                                                    std::string_view stable, std::int64_t holds);

// ---- Appending at the cursor -----------------------------------------------------------

enum class DictationStreamAppendMode {
  kPrefixAppend,
  kCommittedBoundaryAppend,
  kDeferredCorrection
};
std::string_view DictationStreamAppendModeWord(DictationStreamAppendMode m);

struct DictationStreamAppendDecision {
  std::string delta;    // the text to type
  std::string written;  // the written text after typing it
  DictationStreamAppendMode mode = DictationStreamAppendMode::kDeferredCorrection;
  std::int64_t common_prefix = 0;  // code points
  std::int64_t anchor = 0;         // code points
  bool operator==(const DictationStreamAppendDecision&) const = default;
};

// What may be typed after `written` so that the field moves towards `next` without deleting.
DictationStreamAppendDecision DecideDictationStreamAppend(std::string_view written,
                                                          std::string_view next,
                                                          bool allow_boundary);

}  // namespace korvalune::core
