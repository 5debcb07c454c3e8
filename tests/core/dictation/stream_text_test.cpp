/*
 * Table-driven tests for the text rules that turn recognised windows of streamed speech into one
 * growing transcript. They start with the normalized view, which ignores punctuation and spacing,
 * then cover merging a window into the running hypothesis, choosing which part of that hypothesis
 * is stable, and finally committing and typing text that is only ever extended. Later rules lean
 * on earlier ones: a merge compares normalized text but keeps original spelling, and a commit
 * finds its anchor the same way. No fixture is shared, but the window and stable-text tests change
 * one input step by step, so the order of their assertions matters.
 */
#include "core/dictation/stream_text.h"

#include <gtest/gtest.h>

namespace korvalune::core {
namespace {

TEST(DictationAlignmentView, DropsPunctuationAndWhiteSpaceAndMapsBack) {
  const DictationAlignmentView v = NewDictationAlignmentView("你好， world!\u3000ok");
  EXPECT_EQ(v.normalized, U"你好worldok");
  // Positions are code point indexes into the original text, not byte offsets: 'w' has index 4,
  // while its UTF-8 byte offset would be 10 (three 3-byte characters and a space).
  ASSERT_EQ(v.positions.size(), 9u);
  EXPECT_EQ(v.positions[2], 4u);   // 'w' after "，" and " "
  EXPECT_EQ(v.positions[7], 11u);  // 'o' after "!" and U+3000
  // The byte count stops right after the second kept character, so the "，" that follows it is left
  // out: 6 bytes, not 9.
  EXPECT_EQ(std::string("你好， world!\u3000ok").substr(0, v.BytesThroughNormalized(2)), "你好");

  // Marks are ignored ahead of and inside the text as well as at its end, but one missing letter
  // still makes two texts differ.
  EXPECT_TRUE(DictationStreamSameNormalized("hello, world.", "hello world"));
  EXPECT_TRUE(DictationStreamSameNormalized("「今天」天气", "今天天气。"));
  EXPECT_FALSE(DictationStreamSameNormalized("hello world", "hello word"));
}

// Outer white space goes in both modes. Only a partial window also loses its closing marks, and it
// loses the whole run of them, so "really?!…" becomes "really" and a text of nothing but marks
// becomes empty.
TEST(NormalizeDictationStreamText, TrimsAndDropsTerminalPunctuationOfPartialWindows) {
  struct Case {
    const char* in;
    bool final;
    const char* want;
  } cases[] = {
      {"  今天天气不错。 ", false, "今天天气不错"},
      {"  今天天气不错。 ", true, "今天天气不错。"},
      {"really?!…", false, "really"},
      {"好！？", false, "好"},
      {"一，二，", false, "一，二，"},  // a comma ends no sentence
      {"。。。", false, ""},
      {" \t", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeDictationStreamText(c.in, c.final), c.want);
  }
}

// A merge looks for an end of prev that matches the start of next. "今天天气不错" ends in the four
// characters that open "天气不错我们出去", so only "我们出去" is new. With no acceptable match prev comes back
// unchanged and the flag is false.
TEST(AlignAndMergeStreamText, MergesTrueOverlaps) {
  struct Case {
    const char* prev;
    const char* next;
    // The flag tells a merge that added nothing from a refusal: "今天" with "今天" gives true, "今天"
    // with "明天" gives false, and the text is "今天" both times.
    DictationMergeResult want;
  } cases[] = {
      {"今天天气不错", "天气不错我们出去", {"今天天气不错我们出去", true}},
      // Two code points with nothing around them are too weak; punctuation makes them count.
      {"ab", "abcd", {"ab", false}},
      {"ab。", "abcd", {"abcd", true}},
      {"xy ab", "ab, cd", {"xy ab, cd", true}},
      {"今天", "今天", {"今天", true}},
      // Overlaps longer than a handful of characters are what consecutive windows share.
      {"我们今天去公园散步然后", "今天去公园散步然后吃饭", {"我们今天去公园散步然后吃饭", true}},
      {"大家好我们今天去公园散步然后",
       "今天去公园散步然后吃饭",
       {"大家好我们今天去公园散步然后吃饭", true}},
      {"hello there my friend how",
       "my friend how are you",
       {"hello there my friend how are you", true}},
      // The recogniser changed punctuation and spacing in the overlap: the new text wins.
      {"Hello there, my friend.",
       "my friend how are you",
       {"Hello there, my friend how are you", true}},
      // A short match inside the true overlap would repeat the words between.
      {"I saw the cat and then the",
       "the cat and then the dog",
       {"I saw the cat and then the dog", true}},
      // A match that starts inside a word of prev is no overlap.
      {"we bathe", "the dog", {"we bathe", false}},
      {"我们出去", "", {"我们出去", false}},
      {"。", "天气", {"。", false}},
      {"今天", "明天", {"今天", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prev) + " + " + c.next);
    EXPECT_EQ(AlignAndMergeStreamText(c.prev, c.next), c.want);
  }
}

// Comparing whole words would find one edit in five here, which the next test accepts. The
// expected text shows that the exact match on the final "the" takes precedence, so " bat and then
// the dog" is appended after it.
TEST(AlignAndMergeStreamText, OverlapRecognisedDifferentlyRepeatsTheChangedStretch) {
  // One word differs inside the true overlap ("cat" / "bat"), so only the last "the" matches.
  // The merge keeps both versions; the calibration at release replaces the whole text.
  EXPECT_EQ(AlignAndMergeStreamText("I saw the cat and then the", "the bat and then the dog"),
            (DictationMergeResult{"I saw the cat and then the bat and then the dog", true}));
}

// Without an exact overlap, whole words are compared and a few edits are tolerated. From the start
// of the overlap the text of next replaces that of prev: "hello" is kept, then "here my friend how
// are you" follows, so "there" turns into "here".
TEST(AlignAndMergeStreamText, WordsOverlapDespiteTheirEdgesCaseAndPunctuation) {
  struct Case {
    const char* prev;
    const char* next;
    DictationMergeResult want;
  } cases[] = {
      // The next window heard the word at its edge differently: one edit in five words.
      {"hello there my friend how are",
       "here my friend how are you",
       {"hello here my friend how are you", true}},
      {"hello there my friend how are",
       "there my friend how art you",
       {"hello there my friend how art you", true}},
      // Case and punctuation do not count.
      {"Hello there, my friend. How",
       "my Friend how are you",
       {"Hello there, my Friend how are you", true}},
      // One word overlaps only when it has four letters.
      {"we went home", "Home again", {"we went Home again", true}},
      {"I saw the", "The dog", {"I saw the", false}},
      // Two edits in four words are too many.
      {"one two three four", "one too tree four five", {"one two three four", false}},
      // Texts without spaces keep to the exact overlap.
      {"今天天气不错", "天汽不错我们", {"今天天气不错", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prev) + " + " + c.next);
    EXPECT_EQ(AlignAndMergeStreamText(c.prev, c.next), c.want);
  }
}

// Cuts stable back to its last word end when the hypothesis goes on inside that word. In "wife th"
// the next letter is the "a" of "that", so "th" and the space before it go; "wife" followed by a
// space stays whole. Scripts written without spaces may end after any character, and a lone
// unfinished word leaves nothing.
TEST(DictationWordBoundaryPrefix, CommitsEndBetweenWordsOrAtCharacterScripts) {
  struct Case {
    const char* stable;
    const char* hypothesis;
    const char* want;
  } cases[] = {
      {"grief and a wife th", "grief and a wife that was", "grief and a wife"},
      {"grief and a wife", "grief and a wife that", "grief and a wife"},
      {"grief and a wife ", "grief and a wife that", "grief and a wife"},
      {"room 1", "room 12", "room"},
      {"今天天", "今天天气", "今天天"},
      {"我们去 par", "我们去 park", "我们去"},
      {"hello 世", "hello 世界", "hello 世"},
      {"go to 東京", "go to 東京タワー", "go to 東京"},
      {"ภาษา", "ภาษาไทย", "ภาษา"},
      {"word", "words", ""},
      // The whole hypothesis, or a text that is not its prefix, stays as it is.
      {"wife th", "wife th", "wife th"},
      {"xy", "ab", "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stable) + " of " + c.hypothesis);
    EXPECT_EQ(DictationWordBoundaryPrefix(c.stable, c.hypothesis), c.want);
  }
}

// A space is added only when the characters on both sides of the join are Latin letters or digits.
// A full stop, an existing space or a Chinese character on either side prevents it. The "café olé"
// row shows that accented letters count as Latin, so a check for ASCII alone would fail.
TEST(JoinSilentGapText, SpacesOnlyBetweenLatinOrDigitRuns) {
  struct Case {
    const char* prev;
    const char* next;
    const char* want;
  } cases[] = {
      {"hello", "world", "hello world"},  {"room 4", "2 people", "room 4 2 people"},
      {"hello.", "world", "hello.world"}, {"hello ", "world", "hello world"},
      {"你好", "世界", "你好世界"},       {"你好", "world", "你好world"},
      {"café", "olé", "café olé"},        {"", "world", "world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinSilentGapText(c.prev, c.next), c.want);
  }
}

// With s and f as the code point counts of stream and full, a stream under 8 needs s > f + 2; from
// 8 on it needs both s > f + 3 and 10f < 7s. A blank full text gives false even though 3 > 0 + 2,
// so emptiness is decided before the lengths.
TEST(IsDictationFullTextObviouslyShorter, Thresholds) {
  struct Case {
    const char* stream;
    const char* full;
    bool want;
  } cases[] = {
      {"1234567", "1234", true},  // s = 7 < 8: s > f + 2
      {"1234567", "12345", false},
      {"1234567890", "123456", true},    // s = 10: 10 > 9 and 60 < 70
      {"1234567890", "1234567", false},  // 70 < 70 fails
      {"12345678", "1234", true},
      {"12345678", "12345", false},  // 8 > 8 fails
      {"", "1", false},
      {"123", "  ", false},
      {" 一二三四五六七 ", "一二三四", true},  // counted in code points after trimming
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " / " + c.full);
    EXPECT_EQ(IsDictationFullTextObviouslyShorter(c.stream, c.full), c.want);
  }
}

TEST(ReconcileDictationWindowText, ChoosesTheMergeByWindowPosition) {
  // The previous window covers bytes 32000 to 128000. Where a new window starts relative to that
  // range picks the rule: 64000 lies inside and needs an overlap, 16000 lies before it and
  // replaces everything, 160000 lies past its end and needs a silent gap to bridge.
  DictationWindowContext sliding;
  sliding.hypothesis = "今天天气不错";
  sliding.prev_window_text = "天气不错";
  sliding.prev_window_start = 32000;
  sliding.prev_window_end = 128000;

  // The gap from 100000 to 200000 begins before the previous window ends and still covers the new
  // start at 160000, so nothing spoken lies between the two texts and they can be joined without
  // an overlap.
  DictationWindowContext bridged = sliding;
  bridged.hypothesis = "hello";
  bridged.silent_gap_valid = true;
  bridged.silent_gap_start = 100000;
  bridged.silent_gap_end = 200000;

  DictationWindowContext stale_gap = bridged;
  stale_gap.silent_gap_start = 130000;  // the silent run began after the previous window

  // Ten characters against the six of the new text meet the "obviously shorter" rule, so even a
  // window from byte 0 may not replace this hypothesis.
  DictationWindowContext long_hyp = sliding;
  long_hyp.hypothesis = "一二三四五六七八九十";

  struct Case {
    const char* name;
    const DictationWindowContext* ctx;
    const char* text;
    std::int64_t start;
    DictationMergeResult want;
  } cases[] = {
      {"empty hypothesis", nullptr, "你好", 64000, {"你好", true}},
      {"sliding overlap", &sliding, "天气不错我们出去", 64000, {"今天天气不错我们出去", true}},
      {"sliding without overlap", &sliding, "我们出去", 64000, {"今天天气不错", false}},
      {"after a silent gap", &bridged, "world", 160000, {"hello world", true}},
      {"gap not bridged", &stale_gap, "world", 160000, {"hello", false}},
      {"from byte 0 replaces", &sliding, "今天天气真不错", 0, {"今天天气真不错", true}},
      {"from byte 0 obviously shorter",
       &long_hyp,
       "一二三四五六",
       0,
       {"一二三四五六七八九十", false}},
      {"before the previous start", &sliding, "天气好", 16000, {"天气好", true}},
      {"same start re-recognised", &sliding, "天气真不错", 32000, {"今天天气真不错", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null ctx stands for a fresh context. Its row starts at 64000, so it is the empty
    // hypothesis, not a start at byte 0, that lets the text in.
    const DictationWindowContext empty;
    EXPECT_EQ(ReconcileDictationWindowText(c.ctx ? *c.ctx : empty, c.text, c.start), c.want);
  }
  // Re-recognising from the same start swaps the old window text at the end of the hypothesis for
  // the new one: "今天" + "天气不错" becomes "今天" + "天气真不错". Here the hypothesis no longer ends in the
  // stored window text, so there is nothing to swap and it stays.
  DictationWindowContext moved = sliding;
  moved.prev_window_text = "别的";
  EXPECT_EQ(ReconcileDictationWindowText(moved, "天气真不错", 32000),
            (DictationMergeResult{"今天天气不错", false}));
}

TEST(DictationStableText, AgreedAndSettledText) {
  // Agreement is the common normalized prefix, spelled as in the second text: three characters
  // match, and the "，" between them comes from the newer window. Letter case counts here, unlike
  // in the word overlap, so "hello" and "Hello" agree on nothing.
  EXPECT_EQ(DictationStreamAgreedText("", "今天天气"), "");
  EXPECT_EQ(DictationStreamAgreedText("今天天汽", "今天，天气不错"), "今天，天");
  EXPECT_EQ(DictationStreamAgreedText("今天天气", "今天天气，不错"), "今天天气");  // no "，"
  EXPECT_EQ(DictationStreamAgreedText("hello world", "Hello world"), "");

  // The window's characters are taken as spread evenly over its bytes, and the share that falls in
  // the unsettled bytes is dropped from the end of text, rounded up. In the third row 2 * 48000 /
  // 96000 = 1, so "四" goes along with the mark after it. A window of 0 bytes drops nothing.
  struct Case {
    const char* text;
    const char* window;
    std::int64_t unsettled, window_bytes;
    const char* want;
  } cases[] = {
      {"一二三四五六", "三四五六", 64000, 96000, "一二三"},    // drop ceil(4 * 2 / 3) = 3
      {"一二三四五六", "三四五六", 32000, 96000, "一二三四"},  // drop ceil(4 / 3) = 2
      {"一二，三四。", "三四", 48000, 96000, "一二，三"},
      {"一二三", "一二三四五六", 96000, 96000, ""},
      {"一二三", "一二三", 200000, 96000, ""},  // unsettled capped at the window
      {"一二三", "一二三", 0, 96000, "一二三"},
      {"一二三", "一二三", 64000, 0, "一二三"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DictationStreamSettledText(c.text, c.window, c.unsettled, c.window_bytes), c.want);
  }
}

// One input is changed between assertions, so each check depends on the fields set before it. The
// window spans 128000 - 32000 = 96000 bytes, and the next one starts at 64000, which leaves 64000
// bytes unsettled.
TEST(DictationStableText, PhaseDecidesTheRule) {
  DictationStableInput in;
  in.old_hypothesis = "今天天气";
  in.merged = "今天天气不错我们";
  in.window_text = "天气不错我们";
  in.start = 32000;
  in.end = 128000;
  in.hypothesis = in.merged;
  in.hypothesis_since = 128000;
  in.next_window_start = 64000;

  EXPECT_EQ(DictationStableText(in), "今天天气");  // prefix phase: what two windows agree on
  in.prefix_phase_done = true;
  EXPECT_EQ(DictationStableText(in), "今天天气");  // drop ceil(6 * 64000 / 96000) = 4 of 8
  in.hypothesis_since = 96001;
  EXPECT_EQ(DictationStableText(in), "今天天气");  // one byte short of a settled second
  in.hypothesis_since = 96000;
  EXPECT_TRUE(DictationHypothesisIdleSettled(in.hypothesis, in.hypothesis_since, in.end));
  EXPECT_EQ(DictationStableText(in), "今天天气不错我们");
  // Moving the time of the last change back to the window end rules out the idle rule, so the full
  // text now comes from the final flag alone.
  in.hypothesis_since = 128000;
  in.final = true;
  EXPECT_EQ(DictationStableText(in), "今天天气不错我们");
}

// Finds how much of s the committed text c already covers, allowing for small recognition changes.
// The result holds that length in code points, the edit count and whether it is accepted; a
// default value means no anchor. Two edits over ten code points pass, as each edit has five to
// carry it.
TEST(DictationStreamCommitAnchor, EditDistanceWindowAndAcceptance) {
  struct Case {
    const char32_t* c;
    const char32_t* s;
    std::int64_t holds;
    DictationCommitAnchor want;
  } cases[] = {
      {U"helloworld", U"helloworldagain", 0, {10, 0, true}},
      {U"abcd", U"abxdef", 0, {}},  // 1 edit needs 5 code points per edit
      {U"abcd", U"abxdef", 1, {}},
      {U"abcd", U"abxdef", 2, {4, 1, true}},  // ... or two holds before
      {U"abcdefghij", U"abcdefghXjkl", 0, {10, 1, true}},
      {U"abcdefghij", U"abcdeXghXjkl", 0, {10, 2, true}},
      {U"abcdefghij", U"abXdeXghXjkl", 5, {}},  // 3 edits never anchor
      // One edit at lengths 4 and 5 is a tie: the closer length wins, but only after holds.
      {U"abcde", U"abcdd", 0, {}},
      {U"abcde", U"abcdd", 2, {5, 1, true}},
      {U"abcde", U"abcxde", 0, {6, 1, true}},  // an inserted code point, no tie
      {U"ab", U"", 0, {}},
  };
  for (const Case& c : cases) {
    // A narrow stream cannot print char32_t text, so the trace carries the length of s instead.
    SCOPED_TRACE(std::u32string(c.s).size());
    EXPECT_EQ(DictationStreamCommitAnchor(c.c, c.s, c.holds), c.want);
  }
}

// The plan returns the stable text as given and a target, which is the committed text plus the
// part of stable beyond the anchor. "今天天汽" therefore keeps its "汽" when "不错" is added. Eight
// characters carry one edit at once, four must wait for two holds, and unrelated text holds
// however long it waits.
TEST(PlanDictationStreamCommit, NeverShortensTheCommittedText) {
  using M = DictationStreamCommitMode;
  struct Case {
    const char* committed;
    const char* stable;
    std::int64_t holds;
    DictationStreamCommitPlan want;
  } cases[] = {
      {"", "今天", 0, {"今天", "今天", M::kPrefixAppend, 0}},
      {"今天", "今天天气", 0, {"今天天气", "今天天气", M::kPrefixAppend, 0}},
      {"hello, world",
       "hello world again",
       0,
       {"hello world again", "hello, world again", M::kPrefixAppend, 0}},
      {"今天天汽", "今天天气不错", 0, {"今天天气不错", "今天天汽", M::kHold, 0}},
      {"今天天汽", "今天天气不错", 2, {"今天天气不错", "今天天汽不错", M::kAnchoredAppend, 1}},
      {"我们今天天汽不错",
       "我们今天天气不错，出去",
       0,
       {"我们今天天气不错，出去", "我们今天天汽不错，出去", M::kAnchoredAppend, 1}},
      {"今天天气", "明年", 5, {"明年", "今天天气", M::kHold, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stable);
    const DictationStreamCommitPlan plan =
        PlanDictationStreamCommit(c.committed, c.stable, c.holds);
    EXPECT_EQ(plan, c.want);
    // Checked for every row, holds included: the target may grow but must never rewrite what is
    // already committed.
    EXPECT_TRUE(plan.target.starts_with(c.committed));
  }
  EXPECT_EQ(DictationStreamCommitModeWord(M::kAnchoredAppend), "anchored_append");
}

TEST(PlanDictationStreamCommit, ShortCommittedTextAnchorsAfterTwoHolds) {
  // The caller counts holds: two hold plans, then the third anchors.
  std::int64_t holds = 0;
  std::vector<std::string> modes;
  for (int i = 0; i < 3; ++i) {
    const DictationStreamCommitPlan plan = PlanDictationStreamCommit("abcd", "abxdef", holds);
    modes.emplace_back(DictationStreamCommitModeWord(plan.mode));
    // A hold raises the count and an append resets it. The plans see 0, 1 and 2 holds in turn, and
    // only the third may anchor four characters with one edit.
    holds = plan.mode == DictationStreamCommitMode::kHold ? holds + 1 : 0;
    if (i == 2) {
      EXPECT_EQ(plan.target, "abcdef");
    }
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"hold", "hold", "anchored_append"}));
}

// The two numbers count code points: the prefix shared by written and next, and where written
// begins inside next. Text ahead of that place, such as "我说", is never typed. Such an append needs
// the boundary flag, a single occurrence and something after it; with "你好" found twice the place
// is ambiguous, so the correction is deferred and written stays as it is.
TEST(DecideDictationStreamAppend, TypesOnlyWhatExtendsTheWrittenText) {
  using M = DictationStreamAppendMode;
  struct Case {
    const char* written;
    const char* next;
    bool boundary;
    DictationStreamAppendDecision want;
  } cases[] = {
      {"你好", "你好世界", false, {"世界", "你好世界", M::kPrefixAppend, 2, 0}},
      {"你好", "我说你好世界", true, {"世界", "你好世界", M::kCommittedBoundaryAppend, 0, 2}},
      {"你好", "我说你好世界", false, {"", "你好", M::kDeferredCorrection, 0, 0}},
      {"你好", "我说你好你好世界", true, {"", "你好", M::kDeferredCorrection, 0, 0}},
      {"你好", "我说你好你好世界", false, {"", "你好", M::kDeferredCorrection, 0, 0}},
      {"你好", "我说你好", true, {"", "你好", M::kDeferredCorrection, 0, 0}},  // nothing follows
      {"", "你好", true, {"你好", "你好", M::kPrefixAppend, 0, 0}},
      {"你好吗", "你好", true, {"", "你好吗", M::kDeferredCorrection, 2, 0}},
      {"你好", "你好", false, {"", "你好", M::kPrefixAppend, 2, 0}},
      {"今天天汽", "今天天气", true, {"", "今天天汽", M::kDeferredCorrection, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.written) + " -> " + c.next);
    EXPECT_EQ(DecideDictationStreamAppend(c.written, c.next, c.boundary), c.want);
  }
}

}  // namespace
}  // namespace korvalune::core
