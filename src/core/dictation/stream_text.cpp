/*
 * Turns the text of overlapping recognition windows into one hypothesis, decides how much of it is
 * stable, and plans what can be added to text already typed. Most comparisons run over a view
 * without punctuation and white space, whose offsets lead back to the original bytes, so results
 * keep their own punctuation. ReconcileDictationWindowText produces the merged text,
 * DictationStableText takes the stable part of it, and the commit plan and the append decision set
 * that part against what stands written. Nothing here holds state: positions, the earlier
 * hypothesis and the count of holds come in as arguments.
 */
#include "core/dictation/stream_text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace korvalune::core {

// ---- Character classes -----------------------------------------------------------------

bool IsDictationAlignmentIgnorable(char32_t r) {
  // The mask covers the Unicode punctuation categories only, so symbols such as "+" and "$" still
  // count in comparisons, while "it's" compares as "its".
  const auto c = static_cast<UChar32>(r);
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0 || u_isUWhiteSpace(c);
}

bool IsLatinOrDigit(char32_t r) {
  const auto c = static_cast<UChar32>(r);
  // Digits need their own test: Unicode gives the common ones no script of their own, so the Latin
  // test below would miss them.
  if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) return true;
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(c, &status) == USCRIPT_LATIN && U_SUCCESS(status);
}

// ---- Alignment view --------------------------------------------------------------------

DictationAlignmentView NewDictationAlignmentView(std::string_view text) {
  // Two pairs of arrays grow here: runes and byte_offsets cover every code point, normalized and
  // positions only the compared ones. For "a, b" normalized is "ab", positions is 0, 3 and
  // byte_offsets is 0, 1, 2, 3, 4.
  DictationAlignmentView v;
  v.byte_offsets.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, pos);
    if (!IsDictationAlignmentIgnorable(d.rune)) {
      v.normalized.push_back(d.rune);
      // Must come before the push to runes: the size is then still the index of this code point.
      v.positions.push_back(v.runes.size());
    }
    v.runes.push_back(d.rune);
    v.byte_offsets.push_back(pos);
    pos += d.size;
  }
  // One entry more than there are code points, so that a cut after the last one has an offset too.
  v.byte_offsets.push_back(text.size());
  return v;
}

namespace {

// Must drop the same code points as NewDictationAlignmentView, because lengths counted here serve
// as counts into such a view in the agreed, settled and commit functions.
std::u32string Normalized(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, pos);
    if (!IsDictationAlignmentIgnorable(d.rune)) out.push_back(d.rune);
    pos += d.size;
  }
  return out;
}

// The last code point of s, 0 when s is empty.
char32_t LastRune(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t pos = s.size() - 1;
  // Step back over at most three continuation bytes to the start of the last sequence.
  for (int i = 0; i < 3 && pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80; ++i) {
    --pos;
  }
  const base::DecodedRune d = base::DecodeRune(s, pos);
  // A sequence that stops short of the end means the last bytes are broken, as in "a" followed by
  // a stray 0x80; the error rune keeps callers from taking the "a" for the last character.
  return pos + d.size == s.size() ? d.rune : base::kRuneError;
}

}  // namespace

bool DictationStreamSameNormalized(std::string_view a, std::string_view b) {
  // Case still counts: "Yes." equals "Yes" but not "yes".
  return Normalized(a) == Normalized(b);
}

bool IsDictationStreamTerminalPunctuation(char32_t r) {
  // Commas, colons and semicolons are not in the list, so a provisional text keeps them at its
  // end.
  switch (r) {
    case U'!':
    case U'.':
    case U'?':
    case U'\u2026':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

std::string NormalizeDictationStreamText(std::string_view text, bool final) {
  std::string_view t = base::TrimSpace(text);
  // A provisional text may go on, so its closing marks are taken off one at a time: "Wait?!"
  // becomes "Wait". A final text keeps them.
  if (!final) {
    while (!t.empty()) {
      const char32_t last = LastRune(t);
      if (!IsDictationStreamTerminalPunctuation(last)) break;
      // Encoding the mark again gives its length in bytes, three for U+2026. A broken ending never
      // gets here, since the error rune is not a terminal mark.
      std::string enc;
      base::AppendRune(enc, last);
      t.remove_suffix(enc.size());
    }
  }
  return std::string(t);
}

// ---- Merging windows -------------------------------------------------------------------

namespace {

// A word of a text with spaces, folded for comparison: lower case, punctuation dropped.
struct FoldedWord {
  std::u32string folded;
  std::size_t offset = 0;  // byte offset of the word in its text
};

std::vector<FoldedWord> FoldedWords(std::string_view text) {
  std::vector<FoldedWord> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const base::DecodedRune d = base::DecodeRune(text, pos);
    if (u_isUWhiteSpace(static_cast<UChar32>(d.rune))) {
      pos += d.size;
      continue;
    }
    FoldedWord w;
    // The offset is taken before punctuation is dropped, so a cut there takes an opening quote
    // along with its word: in say "Hi!" the word "hi" has offset 4, the quote's place.
    w.offset = pos;
    while (pos < text.size()) {
      const base::DecodedRune c = base::DecodeRune(text, pos);
      if (u_isUWhiteSpace(static_cast<UChar32>(c.rune))) break;
      if (!IsDictationAlignmentIgnorable(c.rune)) {
        w.folded.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c.rune))));
      }
      pos += c.size;
    }
    // A lone dash or other bare punctuation folds to nothing and is no word, so it costs no edit
    // in the overlap.
    if (!w.folded.empty()) out.push_back(std::move(w));
  }
  return out;
}

bool HasSpace(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, pos);
    if (u_isUWhiteSpace(static_cast<UChar32>(d.rune))) return true;
    pos += d.size;
  }
  return false;
}

// Word-level overlap of two texts with spaces: the end of prev against the start of next, with
// at most one word edit (insertion, deletion or substitution) per four overlap words, at least
// two words or one word of four letters. The longest overlap wins, then the fewest edits; the
// result is the byte offset in prev where the overlap starts.
std::optional<std::size_t> WordOverlapStart(std::string_view prev, std::string_view next) {
  // Text without white space, such as Chinese, would be one huge word here, so it has only the
  // character overlap. The same holds for a window of a single word.
  if (!HasSpace(prev) || !HasSpace(next)) return std::nullopt;
  const std::vector<FoldedWord> p = FoldedWords(prev);
  const std::vector<FoldedWord> n = FoldedWords(next);
  if (p.empty() || n.empty()) return std::nullopt;
  const std::size_t shorter = std::min(p.size(), n.size());
  std::optional<std::size_t> best_at;
  std::size_t best_len = 0;
  std::size_t best_edits = 0;
  // prev's suffixes of at most the shorter text's length plus one (an inserted word).
  const std::size_t max_suffix = std::min(p.size(), shorter + 1);
  std::vector<std::size_t> row(n.size() + 1), cur(n.size() + 1);
  for (std::size_t len = 1; len <= max_suffix; ++len) {
    const std::size_t i0 = p.size() - len;
    // Edit distance between p[i0..] and every prefix of n.
    for (std::size_t j = 0; j <= n.size(); ++j) row[j] = j;
    // After the pass for p[i], row[j] is the edit distance between p[i0..i] and the first j words
    // of n; cur[0] is the cost of dropping all the words of prev read so far.
    for (std::size_t i = i0; i < p.size(); ++i) {
      cur[0] = i - i0 + 1;
      for (std::size_t j = 1; j <= n.size(); ++j) {
        cur[j] = std::min({row[j] + 1, cur[j - 1] + 1,
                           row[j - 1] + (p[i].folded == n[j - 1].folded ? 0 : 1)});
      }
      std::swap(row, cur);
    }
    for (std::size_t j = 1; j <= std::min(n.size(), shorter + 1); ++j) {
      const std::size_t words = std::min(len, j);
      if (words > shorter) continue;
      const std::size_t edits = row[j];
      // In whole numbers: up to three words must match exactly, four allow one edit, eight allow
      // two.
      if (edits * 4 > words) continue;
      // With one word the test above leaves only an exact match, so len and j are both 1 and p[i0]
      // is the matching word. "the" is too short to prove an overlap, "then" is enough.
      if (words < 2 && p[i0].folded.size() < 4) continue;
      // An overlap whose ends do not match is no overlap: the edge words must agree.
      if (p[i0].folded != n[0].folded && p.back().folded != n[j - 1].folded) continue;
      // On a full tie the earlier find stays, which is the one with the shorter suffix of prev.
      if (words > best_len || (words == best_len && edits < best_edits)) {
        best_at = p[i0].offset;
        best_len = words;
        best_edits = edits;
      }
    }
  }
  return best_at;
}

}  // namespace

DictationMergeResult AlignAndMergeStreamText(std::string_view prev, std::string_view next) {
  const DictationAlignmentView p = NewDictationAlignmentView(prev);
  const DictationAlignmentView n = NewDictationAlignmentView(next);
  // With nothing to compare there is no overlap to find; prev stays and false reports that next
  // was not merged. An empty hypothesis is therefore handled by ReconcileDictationWindowText
  // before it calls here.
  if (p.normalized.empty() || n.normalized.empty()) return {std::string(prev), false};
  // Also covers two equal texts of one character, which the loop below, starting at two, would not
  // match.
  if (prev == next) return {std::string(next), true};

  const std::size_t plen = p.normalized.size();
  const std::size_t nlen = n.normalized.size();
  const std::u32string_view pn = p.normalized;
  const std::u32string_view nn = n.normalized;
  // Longest overlap first: a window overlaps the one before it by seconds of speech, so the
  // true overlap is long, and a shorter match inside it would duplicate the words between.
  for (std::size_t k = std::min(plen, nlen); k >= 2; --k) {
    if (pn.substr(plen - k) != nn.substr(0, k)) continue;
    const std::size_t first = p.positions[plen - k];  // the overlap's first code point in prev
    if (IsLatinOrDigit(p.runes[first]) && first > 0 && IsLatinOrDigit(p.runes[first - 1])) {
      continue;  // starts inside a word of prev: "the" in "bathe" is no overlap
    }
    // Two matching characters may be chance, so they count only when a space or punctuation mark
    // sets them off in one of the texts. "我们今天" and "今天去" do not join, but "我们今天。" and "今天去" do,
    // as the full stop makes three code points from the overlap on.
    if (k == 2) {
      const bool spaced_in_prev = p.runes.size() - first > 2;
      const std::size_t third = nlen > 2 ? n.positions[2] : n.runes.size();
      if (!spaced_in_prev && third <= 2) continue;
    }
    // The overlap is taken from next, with its newer punctuation: "we met at noon" and "at noon,
    // by the lake" share "atnoon" and give "we met at noon, by the lake".
    std::string merged(prev.substr(0, p.byte_offsets[first]));
    merged.append(next);
    return {std::move(merged), true};
  }
  // Real recognisers seldom repeat the same characters at a window's edge: words that agree
  // but for case, punctuation or one word in four still overlap; next's words are kept.
  if (std::optional<std::size_t> at = WordOverlapStart(prev, next)) {
    // For example "we should meet on Monday morning" and "meet on Tuesday morning at nine" overlap
    // by four words with one edit, starting at byte 10, and give "we should meet on Tuesday
    // morning at nine".
    std::string merged(prev.substr(0, *at));
    merged.append(next);
    return {std::move(merged), true};
  }
  return {std::string(prev), false};
}

std::string JoinSilentGapText(std::string_view prev, std::string_view next) {
  std::string out(prev);
  // Only two Latin letters or digits would run together, "one" and "two" into "onetwo"; Chinese
  // text is joined without a space.
  if (!prev.empty() && !next.empty() && IsLatinOrDigit(LastRune(prev)) &&
      IsLatinOrDigit(base::DecodeRune(next).rune)) {
    out.push_back(' ');
  }
  out.append(next);
  return out;
}

bool IsDictationFullTextObviouslyShorter(std::string_view stream, std::string_view full) {
  const auto s = static_cast<std::int64_t>(base::RuneCount(base::TrimSpace(stream)));
  const auto f = static_cast<std::int64_t>(base::RuneCount(base::TrimSpace(full)));
  // An empty side gives no ground for a comparison, so it is not reported as shorter.
  if (s == 0 || f == 0) return false;
  // Short texts go by the difference alone: with 7 code points in the stream, a full text of 4 is
  // too short and one of 5 is not. Longer ones must also fall under 70 percent: against 20, a full
  // text of 13 is too short and 14 is not.
  if (s < 8) return s > f + 2;
  return s > f + 3 && 10 * f < 7 * s;
}

DictationMergeResult ReconcileDictationWindowText(const DictationWindowContext& ctx,
                                                  std::string_view text, std::int64_t start) {
  if (base::TrimSpace(ctx.hypothesis).empty()) return {std::string(text), true};
  if (start > ctx.prev_window_start) {
    // The silence must begin no later than the previous window's end and last until this window's
    // start; otherwise speech between the two could be missing.
    const bool bridged = ctx.silent_gap_valid && ctx.silent_gap_start <= ctx.prev_window_end &&
                         start <= ctx.silent_gap_end;
    // Past the previous end the windows share no audio, so no repeated words can be expected and
    // the texts are simply joined. Windows that do share audio, and gaps not known to be silent,
    // go through the overlap search.
    if (start > ctx.prev_window_end && bridged) {
      return {JoinSilentGapText(ctx.hypothesis, text), true};
    }
    return AlignAndMergeStreamText(ctx.hypothesis, text);
  }
  // A window from byte 0 hears the utterance from its beginning, so its text replaces the whole
  // hypothesis, unless it is so short that the recogniser seems to have lost words.
  if (start == 0) {
    if (IsDictationFullTextObviouslyShorter(ctx.hypothesis, text)) return {ctx.hypothesis, false};
    return {std::string(text), true};
  }
  if (start < ctx.prev_window_start) return {std::string(text), true};
  // The same start again: the re-recognised window replaces its earlier text.
  if (std::string_view(ctx.hypothesis).ends_with(ctx.prev_window_text)) {
    std::string out = ctx.hypothesis.substr(0, ctx.hypothesis.size() - ctx.prev_window_text.size());
    out.append(text);
    return {std::move(out), true};
  }
  // The hypothesis no longer ends with that window's text, so there is no known place to cut; it
  // stays and false reports that the new text was not used.
  return {ctx.hypothesis, false};
}

// ---- Stable text -----------------------------------------------------------------------

std::string DictationStreamAgreedText(std::string_view a, std::string_view b) {
  // The result is cut from b, with b's punctuation: "Hello wor" and "Hello, world" agree on eight
  // compared characters and give "Hello, wor". It can end inside a word.
  const std::u32string an = Normalized(a);
  const DictationAlignmentView bv = NewDictationAlignmentView(b);
  const std::size_t limit = std::min(an.size(), bv.normalized.size());
  std::size_t n = 0;
  while (n < limit && an[n] == bv.normalized[n]) ++n;
  if (n == 0) return {};
  return std::string(b.substr(0, bv.BytesThroughNormalized(n)));
}

std::string DictationStreamSettledText(std::string_view text, std::string_view window_text,
                                       std::int64_t unsettled_bytes, std::int64_t window_bytes) {
  if (unsettled_bytes <= 0 || window_bytes <= 0) return std::string(text);
  const auto window_len = static_cast<std::int64_t>(Normalized(window_text).size());
  // Takes the window's characters as spread evenly over its audio and rounds the unsettled share
  // up, so a character in doubt is held back. With 31 characters in 160000 bytes, of which 32000
  // are unsettled, the share is 6.2 and 7 are dropped. The min keeps the drop within the window's
  // own length.
  const std::int64_t drop =
      (window_len * std::min(unsettled_bytes, window_bytes) + window_bytes - 1) / window_bytes;
  const DictationAlignmentView v = NewDictationAlignmentView(text);
  const std::int64_t keep = static_cast<std::int64_t>(v.normalized.size()) - drop;
  // The unsettled share covers the whole text, so nothing of it is settled yet.
  if (keep <= 0) return {};
  return std::string(text.substr(0, v.BytesThroughNormalized(static_cast<std::size_t>(keep))));
}

bool DictationHypothesisIdleSettled(std::string_view hypothesis, std::int64_t hypothesis_since,
                                    std::int64_t end) {
  // Both positions are bytes of audio, so the wait is measured in audio received since the
  // hypothesis last changed, not in time on a clock.
  return !hypothesis.empty() && end - hypothesis_since >= kDictationIdleSettleBytes;
}

std::string DictationStableText(const DictationStableInput& in) {
  // The order matters: a final text and one unchanged for long enough are taken whole, before the
  // rules that hold something back.
  if (in.final) return std::string(in.merged);
  if (DictationHypothesisIdleSettled(in.hypothesis, in.hypothesis_since, in.end)) {
    return std::string(in.merged);
  }
  // The next window will hear the audio from next_window_start on again and may change its words,
  // so the text of that stretch is held back.
  if (in.prefix_phase_done) {
    return DictationStreamSettledText(in.merged, in.window_text, in.end - in.next_window_start,
                                      in.end - in.start);
  }
  // Early on, only what two successive hypotheses share counts as stable; with no old hypothesis
  // that is nothing.
  return DictationStreamAgreedText(in.old_hypothesis, in.merged);
}

// ---- Word boundaries -------------------------------------------------------------------

bool IsDictationCharacterScript(char32_t r) {
  // Text in these scripts may be cut between any two characters, so they never form a word run in
  // the boundary tests below.
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(r), &status);
  if (U_FAILURE(status)) return false;
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
    case USCRIPT_HANGUL:
    case USCRIPT_THAI:
      return true;
    default:
      return false;
  }
}

bool IsDictationWordRune(char32_t r) {
  // Apostrophes and hyphens are not word runes, so a boundary lies on each side of the apostrophe
  // in "don't".
  return u_isalnum(static_cast<UChar32>(r)) && !IsDictationCharacterScript(r);
}

bool IsDictationWordBoundary(char32_t a, char32_t b) {
  return !(IsDictationWordRune(a) && IsDictationWordRune(b));
}

std::size_t DictationWordStart(std::string_view text, std::size_t at) {
  // Also keeps runes.back() below from being called on an empty list.
  if (at == 0 || at > text.size()) return std::min(at, text.size());
  const std::vector<std::string_view> runes = base::SplitRunes(text.substr(0, at));
  // At the very end of the text no next character shows that the word is complete, so the search
  // steps back over it: "say hel" at 7 gives 4.
  if (at < text.size()) {
    const char32_t next = base::DecodeRune(text, at).rune;
    if (IsDictationWordBoundary(base::DecodeRune(runes.back()).rune, next)) return at;
  }
  std::size_t i = runes.size();
  // Step back over the word runes before `at`.
  while (i > 0 && IsDictationWordRune(base::DecodeRune(runes[i - 1]).rune)) --i;
  // The subtraction relies on SplitRunes returning views into text itself. When no word rune was
  // passed, the cut stays at `at`.
  return i == runes.size() ? at : static_cast<std::size_t>(runes[i].data() - text.data());
}

std::string DictationWordBoundaryPrefix(std::string_view stable, std::string_view hypothesis) {
  // Only a true prefix of the hypothesis can end inside one of its words; a stable text that is
  // the whole hypothesis, or differs from it, is returned uncut.
  if (stable.empty() || stable.size() >= hypothesis.size() || !hypothesis.starts_with(stable)) {
    return std::string(stable);
  }
  std::string_view out = stable.substr(0, DictationWordStart(hypothesis, stable.size()));
  while (!out.empty() && u_isUWhiteSpace(static_cast<UChar32>(LastRune(out)))) {
    std::string enc;
    base::AppendRune(enc, LastRune(out));
    out.remove_suffix(enc.size());
  }
  return std::string(out);
}

// ---- Commit plan -----------------------------------------------------------------------

std::string_view DictationStreamCommitModeWord(DictationStreamCommitMode m) {
  switch (m) {
    case DictationStreamCommitMode::kHold:
      return "hold";
    case DictationStreamCommitMode::kPrefixAppend:
      return "prefix_append";
    case DictationStreamCommitMode::kAnchoredAppend:
      return "anchored_append";
  }
  return "hold";
}

DictationCommitAnchor DictationStreamCommitAnchor(std::u32string_view c, std::u32string_view s,
                                                  std::int64_t holds) {
  const auto clen = static_cast<std::int64_t>(c.size());
  // The typed text may match a prefix of s up to two characters shorter or longer than itself, but
  // never an empty one. When s is shorter still, lo exceeds hi and there is no anchor.
  const std::int64_t lo = std::max<std::int64_t>(clen - 2, 1);
  const std::int64_t hi = std::min<std::int64_t>(clen + 2, static_cast<std::int64_t>(s.size()));
  if (lo > hi) return {};
  // One table over c and s[0, hi): its last row is the distance from c to every prefix of s.
  std::vector<std::int64_t> row(static_cast<std::size_t>(hi) + 1), next(row.size());
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = static_cast<std::int64_t>(j);
  for (std::size_t i = 1; i <= c.size(); ++i) {
    next[0] = static_cast<std::int64_t>(i);
    for (std::size_t j = 1; j < row.size(); ++j) {
      next[j] =
          std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (c[i - 1] == s[j - 1] ? 0 : 1)});
    }
    std::swap(row, next);
  }
  std::int64_t best = -1, best_len = 0, ties = 0;
  for (std::int64_t n = lo; n <= hi; ++n) {
    const std::int64_t d = row[static_cast<std::size_t>(n)];
    if (best < 0 || d < best) {
      best = d;
      best_len = n;
      ties = 0;
    } else if (d == best) {
      ++ties;
      // Among equal distances the length closest to the typed text wins; if two are equally close,
      // the shorter one, met first, stays.
      if (std::abs(n - clen) < std::abs(best_len - clen)) best_len = n;
    }
  }
  if (best > 2) return {};
  // An inexact match needs one clear best length and five typed characters per edit, or two
  // earlier holds. "abcde" against "abcdxyz" has distance 1 at both lengths 4 and 5, so it waits,
  // and after two holds it is anchored at 5.
  if (best == 0 || holds >= 2 || (ties == 0 && clen >= 5 * best)) return {best_len, best, true};
  return {};
}

DictationStreamCommitPlan PlanDictationStreamCommit(std::string_view committed,
                                                    std::string_view stable, std::int64_t holds) {
  // Nothing typed yet is also a prefix, so the first commit passes here and takes the stable text
  // whole.
  if (stable.starts_with(committed)) {
    // A byte prefix is a code point prefix: UTF-8 is self-synchronising.
    return {std::string(stable), std::string(stable), DictationStreamCommitMode::kPrefixAppend, 0};
  }
  const DictationAlignmentView s = NewDictationAlignmentView(stable);
  const DictationCommitAnchor anchor =
      DictationStreamCommitAnchor(Normalized(committed), s.normalized, holds);
  if (!anchor.ok) {
    // The target equals what is already committed, so a hold adds nothing.
    return {std::string(stable), std::string(committed), DictationStreamCommitMode::kHold, 0};
  }
  std::string target(committed);
  target.append(stable.substr(s.BytesThroughNormalized(static_cast<std::size_t>(anchor.length))));
  // Zero edits here means the texts differ only in punctuation or white space, so it still counts
  // as a prefix append.
  return {std::string(stable), std::move(target),
          anchor.edits == 0 ? DictationStreamCommitMode::kPrefixAppend
                            : DictationStreamCommitMode::kAnchoredAppend,
          anchor.edits};
}

// ---- Appending at the cursor -----------------------------------------------------------

std::string_view DictationStreamAppendModeWord(DictationStreamAppendMode m) {
  switch (m) {
    case DictationStreamAppendMode::kPrefixAppend:
      return "prefix_append";
    case DictationStreamAppendMode::kCommittedBoundaryAppend:
      return "committed_boundary_append";
    case DictationStreamAppendMode::kDeferredCorrection:
      return "deferred_correction";
  }
  return "deferred_correction";
}

DictationStreamAppendDecision DecideDictationStreamAppend(std::string_view written,
                                                          std::string_view next,
                                                          bool allow_boundary) {
  // Common prefix in whole code points.
  std::int64_t k = 0;
  std::size_t wp = 0, np = 0;
  while (wp < written.size() && np < next.size()) {
    const base::DecodedRune a = base::DecodeRune(written, wp);
    const base::DecodedRune b = base::DecodeRune(next, np);
    // The bytes are compared as well as the rune, because different broken sequences can decode to
    // the same error rune.
    if (a.rune != b.rune || a.size != b.size ||
        written.substr(wp, a.size) != next.substr(np, b.size)) {
      break;
    }
    wp += a.size;
    np += b.size;
    ++k;
  }
  // All of the written text matched, so the rest of next can follow it; when both are equal the
  // delta is empty.
  if (wp == written.size()) {
    std::string delta(next.substr(np));
    return {delta, std::string(written) + delta, DictationStreamAppendMode::kPrefixAppend, k, 0};
  }
  if (allow_boundary && !written.empty()) {
    const std::size_t at = next.find(written);
    // The written text must occur exactly once in next, or the place to continue from would be a
    // guess, and something must follow it.
    if (at != std::string_view::npos && at == next.rfind(written) &&
        at + written.size() < next.size()) {
      std::string delta(next.substr(at + written.size()));
      return {delta, std::string(written) + delta,
              DictationStreamAppendMode::kCommittedBoundaryAppend, k,
              static_cast<std::int64_t>(base::RuneCount(written))};
    }
  }
  // The texts part at code point k and appending cannot correct that, so the delta is empty and
  // the written text stands.
  return {{}, std::string(written), DictationStreamAppendMode::kDeferredCorrection, k, 0};
}

}  // namespace korvalune::core
