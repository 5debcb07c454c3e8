// The field's text of what an application reports on the accessibility bus: a U+FEFF that an
// application adds after each character outside the BMP is not the field's, and offsets cross
// between the two texts at every boundary, both ways; an application that counts UTF-16 units
// (told by its character count) gives the field's offsets.
#include "platform/dbus/accessible_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/text.h"

namespace korvalune {
namespace {

using platform::AccessibleText;
using platform::FieldOffsetOf;
using platform::FieldTextOf;
using platform::OffsetUnit;
using platform::ReportedOffsetOf;
using platform::UnitOfCount;

constexpr int kNone = -1;

TEST(AccessibleTextTest, DropsTheAdditionAfterAWideCharacterAndMapsOffsetsBothWays) {
  struct Case {
    const char* name;
    std::string reported;
    std::string field;
    // Reported offset (code points) 0, 1, ... → field offset (UTF-16 units), one past the end
    // included.
    std::vector<int> to_field;
    // Field offset 0, 1, ... → reported offset, one past the end included.
    std::vector<int> to_reported;
  };
  const Case cases[] = {
      {"empty", "", "", {0, kNone}, {0, kNone}},
      {"an emoji in the middle",
       "a😀\uFEFFb",
       "a😀b",
       {0, 1, 3, 3, 4, kNone},
       {0, 1, kNone, 3, 4, kNone}},
      {"an emoji at the start", "😀\uFEFFa", "😀a", {0, 2, 2, 3, kNone}, {0, kNone, 2, 3, kNone}},
      {"an emoji at the end", "a😀\uFEFF", "a😀", {0, 1, 3, 3, kNone}, {0, 1, kNone, 3, kNone}},
      {"several in a row",
       "😀\uFEFF👍\uFEFF🎉\uFEFF",
       "😀👍🎉",
       {0, 2, 2, 4, 4, 6, 6, kNone},
       {0, kNone, 2, kNone, 4, kNone, 6, kNone}},
      {"an emoji with its skin tone",
       "👍\uFEFF🏽\uFEFFx",
       "👍🏽x",
       {0, 2, 2, 4, 4, 5, kNone},
       {0, kNone, 2, kNone, 4, 5, kNone}},
      {"a lone U+FEFF stays", "a\uFEFFb", "a\uFEFFb", {0, 1, 2, 3, kNone}, {0, 1, 2, 3, kNone}},
      {"a U+FEFF at the start stays", "\uFEFFa", "\uFEFFa", {0, 1, 2, kNone}, {0, 1, 2, kNone}},
      {"a U+FEFF after a character of the BMP stays",
       "中\uFEFF",
       "中\uFEFF",
       {0, 1, 2, kNone},
       {0, 1, 2, kNone}},
      {"a second U+FEFF after the same emoji stays",
       "😀\uFEFF\uFEFF",
       "😀\uFEFF",
       {0, 2, 2, 3, kNone},
       {0, kNone, 2, 3, kNone}},
      {"an emoji without an addition",
       "a😀b",
       "a😀b",
       {0, 1, 3, 4, kNone},
       {0, 1, kNone, 2, 3, kNone}},
      {"a combining mark",
       "e\u0301😀\uFEFF",
       "e\u0301😀",
       {0, 1, 2, 4, 4, kNone},
       {0, 1, 2, kNone, 4, kNone}},
      // A cut emoji reads as three U+FFFD (characters of the BMP): its U+FEFF stays.
      {"invalid bytes",
       "\xF0\x9F\x98\uFEFF",
       "\uFFFD\uFFFD\uFFFD\uFEFF",
       {0, 1, 2, 3, 4, kNone},
       {0, 1, 2, 3, 4, kNone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessibleText text = FieldTextOf(c.reported);
    EXPECT_EQ(text.value, base::EncodeUTF16(c.field));
    for (std::size_t r = 0; r < c.to_field.size(); ++r) {
      SCOPED_TRACE("reported offset " + std::to_string(r));
      const std::optional<std::size_t> f = FieldOffsetOf(text, static_cast<std::int64_t>(r));
      if (c.to_field[r] == kNone) {
        EXPECT_FALSE(f.has_value());
      } else {
        EXPECT_EQ(f, static_cast<std::size_t>(c.to_field[r]));
      }
    }
    for (std::size_t f = 0; f < c.to_reported.size(); ++f) {
      SCOPED_TRACE("field offset " + std::to_string(f));
      const std::optional<std::int64_t> r = ReportedOffsetOf(text, f);
      if (c.to_reported[f] == kNone) {
        EXPECT_FALSE(r.has_value());
        continue;
      }
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.to_reported[f]);
      EXPECT_EQ(FieldOffsetOf(text, *r), f);  // and back to where it came from
    }
    EXPECT_FALSE(FieldOffsetOf(text, -1).has_value());
    EXPECT_FALSE(FieldOffsetOf(text, std::numeric_limits<std::int64_t>::max()).has_value());
    EXPECT_FALSE(ReportedOffsetOf(text, std::numeric_limits<std::size_t>::max()).has_value());
  }
}

// Qt and LibreOffice count UTF-16 units: the character count of "ab👍cd天汽x" is 9, and 5..7 is
// "d天". Their offsets are the field's, except that a range never ends inside a surrogate pair;
// the text is theirs as reported, a U+FEFF after a wide character included.
TEST(AccessibleTextTest, AnApplicationThatCountsUtf16UnitsGivesTheFieldsOffsets) {
  struct Case {
    const char* name;
    std::string reported;
    std::int64_t count;              // the application's character count
    std::optional<OffsetUnit> unit;  // what the count tells
  };
  const Case cases[] = {
      {"Qt's count", "ab👍cd天汽x", 9, OffsetUnit::kUtf16Units},
      {"GTK's count", "ab👍cd天汽x", 8, OffsetUnit::kCodePoints},
      {"a flag, two regional indicators", "🇫🇷", 4, OffsetUnit::kUtf16Units},
      {"a flag counted in code points", "🇫🇷", 2, OffsetUnit::kCodePoints},
      {"a browser's additions count as code points", "a😀\uFEFF", 3, OffsetUnit::kCodePoints},
      {"the BMP alone counts the same", "天汽", 2, OffsetUnit::kCodePoints},
      {"empty", "", 0, OffsetUnit::kCodePoints},
      {"a count of neither (the text changed)", "ab👍", 5, std::nullopt},
      {"a negative count", "ab👍", -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnitOfCount(c.reported, c.count), c.unit);
  }

  const AccessibleText text = FieldTextOf("ab👍cd天汽x", OffsetUnit::kUtf16Units);
  EXPECT_EQ(text.value, u"ab👍cd天汽x");
  EXPECT_TRUE(text.added.empty());
  for (std::int64_t r = 0; r <= 9; ++r) EXPECT_EQ(FieldOffsetOf(text, r), r);
  EXPECT_FALSE(FieldOffsetOf(text, 10).has_value());
  EXPECT_FALSE(FieldOffsetOf(text, -1).has_value());
  const std::vector<int> to_reported = {0, 1, 2, kNone, 4, 5, 6, 7, 8, 9, kNone};
  for (std::size_t f = 0; f < to_reported.size(); ++f) {
    SCOPED_TRACE("field offset " + std::to_string(f));
    const std::optional<std::int64_t> r = ReportedOffsetOf(text, f);
    if (to_reported[f] == kNone) {
      EXPECT_FALSE(r.has_value());
    } else {
      EXPECT_EQ(r, to_reported[f]);
    }
  }
  // A U+FEFF after a wide character is the field's in an application that counts units.
  EXPECT_EQ(FieldTextOf("😀\uFEFF", OffsetUnit::kUtf16Units).value, u"😀\uFEFF");
}

// A text put together by hand (the public struct) with additions out of order, inside a
// surrogate pair or past the end, and lone surrogates: every offset gives an answer or nothing.
TEST(AccessibleTextTest, MalformedTextsNeverCrash) {
  const AccessibleText texts[] = {
      {u"ab", {5, 1, 1, 0}},
      {std::u16string(u"\xD83D") + u"a" + u"\xDE00", {1, 2, 3}},
      {u"😀", {1, 2, 2}},
      {u"", {0, 0}},
      {u"😀", {1, 2, 2}, OffsetUnit::kUtf16Units},
      {std::u16string(u"\xDE00") + u"\xD83D", {}, OffsetUnit::kUtf16Units},
  };
  for (const AccessibleText& text : texts) {
    for (std::int64_t r = -2; r < 10; ++r) {
      if (const std::optional<std::size_t> f = FieldOffsetOf(text, r)) {
        EXPECT_LE(*f, text.value.size());
      }
    }
    for (std::size_t f = 0; f < 10; ++f) {
      if (const std::optional<std::int64_t> r = ReportedOffsetOf(text, f)) {
        EXPECT_LE(*r, static_cast<std::int64_t>(text.value.size() + text.added.size()));
      }
    }
  }
}

}  // namespace
}  // namespace korvalune
