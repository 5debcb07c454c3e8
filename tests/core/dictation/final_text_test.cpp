/*
 * Checks how finished dictation text is cleaned, how the streamed text and the whole-utterance
 * result compete, and which reason a failed calibration gets. The tests share no state and run
 * tables or direct calls, so cases can be reordered. Labels and reasons are compared as exact
 * strings, so rewording one in the implementation breaks a case here.
 */
#include "core/dictation/final_text.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace korvalune::core {
namespace {

using Labels = std::vector<std::string>;

TEST(FinalizeDictationTextWithDetails, CleansSpacesAndPunctuation) {
  struct Case {
    const char* in;
    const char* want;
    // An empty list does not mean unchanged text: the whitespace-only input becomes empty and
    // still reports nothing.
    Labels labels;
  } cases[] = {
      {"  你好 世界  ", "你好世界", {"去除首尾空格", "清理中文和标点空格"}},
      {"hello   world", "hello world", {"合并连续空格"}},
      {"你好, 世界.", "你好，世界。", {"中文标点全角化", "清理中文和标点空格"}},
      {"Hello, world.", "Hello, world.", {}},
      {"3.14", "3.14", {}},
      {"1,000", "1,000", {}},
      {"好。。", "好。", {"压缩重复标点"}},
      {"好.。", "好。", {"中文标点全角化", "压缩重复标点"}},
      {"ok!!", "ok！", {"中文标点全角化", "压缩重复标点"}},
      {"ok!", "ok!", {}},
      {"a ( b )", "a (b)", {"清理中文和标点空格"}},
      {" \t\u3000\n", "", {}},
      {"", "", {}},
      {"今天 3 点", "今天 3 点", {}},  // a digit keeps its spaces
      {"他说:好", "他说：好", {"中文标点全角化"}},
      {"好?!", "好？！", {"中文标点全角化"}},  // different classes do not collapse
      {"（ 你好 ）", "（你好）", {"清理中文和标点空格"}},
      {"你好\u00A0\u00A0世界", "你好世界", {"清理中文和标点空格"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const DictationCleanup got = FinalizeDictationTextWithDetails(c.in);
    EXPECT_EQ(got.text, c.want);
    // Order counts as well: for "好.。" the widening label must come before the collapsing one.
    EXPECT_EQ(got.changes, c.labels);
  }
}

TEST(FinalizeDictationTextWithDetails, ClassTests) {
  EXPECT_TRUE(ShouldKeepDictationSpace(U'a', U'你'));
  EXPECT_FALSE(ShouldKeepDictationSpace(U'你', U'好'));
  EXPECT_FALSE(ShouldKeepDictationSpace(U'a', U')'));
  EXPECT_FALSE(ShouldKeepDictationSpace(U'（', U'a'));
  EXPECT_TRUE(ShouldKeepDictationSpace(U'-', U'='));
  // The neighbours decide: digits on both sides keep the dot of "3.14", while one Chinese
  // neighbour is enough to widen the comma below.
  EXPECT_FALSE(ShouldUseChineseDictationPunctuation(U'.', U'3', U'1'));
  EXPECT_FALSE(ShouldUseChineseDictationPunctuation(U'.', 0, 0));
  EXPECT_TRUE(ShouldUseChineseDictationPunctuation(U',', U'a', U'好'));
  // Width does not matter to the class but the kind of mark does, which is why "好.。" collapses and
  // "好?!" keeps both marks.
  EXPECT_TRUE(SameDictationPunctuationClass(U'?', U'？'));
  EXPECT_FALSE(SameDictationPunctuationClass(U'?', U'！'));
  EXPECT_TRUE(IsCJKRune(U'\u3400'));
  EXPECT_FALSE(IsCJKRune(U'。'));
}

TEST(ChooseDictationFinalText, Table) {
  struct Case {
    const char* stream;
    const char* full;
    // The flag is true only where the whole result supplies text; with both inputs blank the
    // reason still names that result, but the flag is false.
    DictationFinalChoice want;
  } cases[] = {
      {"", " 今天天气 ", {"今天天气", "无流式文本，使用整段结果", true}},
      {" ", "", {"", "无流式文本，使用整段结果", false}},
      {"今天天气", "  ", {"今天天气", "整段结果为空，保留流式文本", false}},
      {"一二三四五六七八九十",
       "一二三四五六",
       {"一二三四五六七八九十", "整段结果明显过短，保留流式文本", false}},
      {" 今天天气 ", "今天天气", {"今天天气", "整段结果一致，保留流式文本", false}},
      {"今天天汽", "今天天气不错。", {"今天天气不错。", "使用整段校准结果", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " / " + c.full);
    EXPECT_EQ(ChooseDictationFinalText(c.stream, c.full), c.want);
  }
}

TEST(DictationCalibrationErrorReason, ByErrorTextAndIdentity) {
  // Carries the deadline error as a wrapped value; the other timeout cases have only their
  // wording, in mixed case, to go by.
  const base::Error deadline =
      base::Error::Wrap("transcribe: context deadline exceeded", {base::ErrDeadlineExceeded()});
  struct Case {
    base::Error err;
    const char* want;
  } cases[] = {
      {base::Error(), ""},
      {base::Error("STT API 错误 400: VAD Silent"), "整段校准静音，保留流式文本"},
      {deadline, "整段校准超时，保留流式文本"},
      {base::Error("Operation timed out after 4000 ms"), "整段校准超时，保留流式文本"},
      {base::Error("read TIMEOUT"), "整段校准超时，保留流式文本"},
      {base::Error("STT API 错误 503: busy"), "整段校准失败，保留流式文本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DictationCalibrationErrorReason(c.err), c.want);
  }
}

}  // namespace
}  // namespace korvalune::core
