#include "base/text.h"

#include <gtest/gtest.h>

namespace korvalune::base {
namespace {

TEST(Text, RuneCountCountsInvalidBytesAsOne) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("中文"), 2u);
  EXPECT_EQ(RuneCount("😀a"), 2u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("a\xe4\xb8"), 3u);  // a cut sequence: each byte counts
}

TEST(Text, TruncateRunesKeepsWholeCodePoints) {
  EXPECT_EQ(TruncateRunes("中文字符", 2), "中文");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(TruncateRunes("😀😀", 1), "😀");
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  en-US \t\n", "en-US"},
      {"\u3000中文\u3000", "中文"},
      {"\u00a0x\u00a0", "x"},
      {"\u2003\u2028x\u205f\u0085", "x"},
      {"\u200bx", "\u200bx"},     // zero-width space is not white space
      {"\xffx ", "\xffx"},        // an invalid byte stops the trim
      {" \xe3\x80", "\xe3\x80"},  // a cut U+3000 is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Text, CaseAndReplace) {
  EXPECT_EQ(NormalizeWord("  Domestic "), "domestic");
  EXPECT_TRUE(EqualFoldASCII("KORVALUNE", "korvalune"));
  EXPECT_FALSE(EqualFoldASCII("korvalune", "korvalune-m"));
  EXPECT_EQ(ReplaceAll("Mavlin and Mavlin", "Mavlin", "X"), "X and X");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("50%s", "%s", "%d"), "50%d");
}

}  // namespace
}  // namespace korvalune::base
