/*
 * Pins down the text that the formatter produces for verbs, flags, quoting, wrapped errors and
 * durations, in the style of Go's fmt. Compile-time checks first fix which types may become a
 * formatting argument. Tables of input and expected text follow, and the Errorf tests also check
 * that %w keeps the wrapped error reachable through Is and As, which the text alone would not.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <type_traits>

namespace korvalune::base {
namespace {

using namespace std::chrono_literals;

// A char, a plain enum or a pointer is no formatting argument: each used to turn silently into
// a bool ("%d" of 'x' printed "%!d(bool=true)"). Callers convert them explicitly.
enum PlainEnum { kPlainValue = 3 };
enum class ScopedEnum { kValue };
// is_constructible_v also counts explicit constructors, so these types are refused even where a
// caller writes FmtArg(x).
static_assert(!std::is_constructible_v<FmtArg, char>);
static_assert(!std::is_constructible_v<FmtArg, PlainEnum>);
static_assert(!std::is_constructible_v<FmtArg, ScopedEnum>);
static_assert(!std::is_constructible_v<FmtArg, const void*>);
static_assert(!std::is_constructible_v<FmtArg, int*>);
static_assert(!std::is_constructible_v<FmtArg, const Error*>);
static_assert(std::is_constructible_v<FmtArg, bool>);
static_assert(std::is_constructible_v<FmtArg, const char*>);
static_assert(std::is_constructible_v<FmtArg, char*>);
static_assert(std::is_constructible_v<FmtArg, const char (&)[3]>);
static_assert(std::is_constructible_v<FmtArg, unsigned char>);

// Width and precision count code points, not bytes: %4s of one three-byte character adds three
// spaces, and %.2s keeps two characters, six bytes. In %05d the sign takes one of the five places,
// giving -0042. A wrong, missing or surplus argument is reported inside the text, and the call
// still returns.
TEST(Sprintf, VerbsAndFlags) {
  const Error err("boom");
  // A duration prints as text with %v but as nanoseconds with %d, so 1500ms gives 1.5s or
  // 1500000000. The lowest 64-bit integer is included because its magnitude does not fit in the
  // signed type.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s and %d", "a", 42), "a and 42"},
      {Sprintf("%v|%v|%v", "s", -7, true), "s|-7|true"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X", 255, 255u), "ff FF"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%6s|%-6s|", "ab", "ab"), "    ab|ab    |"},
      {Sprintf("%.2s", "中文字"), "中文"},
      {Sprintf("%4s|", "中"), "   中|"},
      {Sprintf("%.2f %v %v %v", 3.14159, 0.5, 1e6, 123456.0), "3.14 0.5 1e+06 123456"},
      {Sprintf("%v %v", 1e-5, 0.0001), "1e-05 0.0001"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%d", 1500ms), "1500000000"},
      {Sprintf("%v %s", err, err), "boom boom"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("%s", "a", 2), "a%!(EXTRA int=2)"},
      {Sprintf("%v", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// %q follows Go: named escapes, \x for other control bytes, DEL and invalid UTF-8, \u and \U
// for non-printable code points; printable non-ASCII text stays as it is.
TEST(Sprintf, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half
      {"中文 ok", R"("中文 ok")"},
      {"\u3000", R"("\u3000")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b", R"("\u200b")"},  // zero-width space: format character
      {"\u2028", R"("\u2028")"},
      {"\U000e0001", R"("\U000e0001")"},  // language tag: format character
      {"é😀", R"("é😀")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Sprintf("%q", c.in), c.want);
  }
}

TEST(Errorf, WrapsEveryPercentW) {
  const Error first("first");
  const Error second("second");
  const Error unrelated("unrelated");

  const Error one = Errorf("ctx: %w", first);
  EXPECT_EQ(one.Message(), "ctx: first");
  EXPECT_TRUE(Is(one, first));
  EXPECT_FALSE(Is(one, unrelated));

  // Both arguments must become causes, not just the first.
  const Error two = Errorf("%w: %w", first, second);
  EXPECT_EQ(two.Message(), "first: second");
  EXPECT_TRUE(Is(two, first));
  EXPECT_TRUE(Is(two, second));

  // `second` is now two levels down, so Is has to descend through `two`.
  const Error outer = Errorf("outer: %w", two);
  EXPECT_TRUE(Is(outer, second));

  // %v formats but does not wrap.
  EXPECT_FALSE(Is(Errorf("ctx: %v", first), first));
  // An empty argument still gives an error with text of its own, in which a marker stands for what
  // could not be wrapped.
  EXPECT_EQ(Errorf("ctx: %w", Error()).Message(), "ctx: %!w(<nil>)");
}

struct CodeError {
  int code;
};

TEST(Error, IdentityTypesAndJoin) {
  const Error a("same text");
  const Error b("same text");
  EXPECT_FALSE(Is(a, b)) << "errors with equal text are still different errors";
  Error copy = a;
  EXPECT_TRUE(Is(copy, a));

  const Error typed = Error::Typed("bad code", CodeError{7});
  // Errorf keeps the typed error itself as a cause, so As can still reach the payload through the
  // wrapper.
  const Error wrapped = Errorf("outer: %w", typed);
  ASSERT_NE(As<CodeError>(wrapped), nullptr);
  EXPECT_EQ(As<CodeError>(wrapped)->code, 7);
  EXPECT_EQ(As<CodeError>(a), nullptr);

  const Error joined = Join({Error(), a, Error(), typed});
  EXPECT_EQ(joined.Message(), "same text\nbad code");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_NE(As<CodeError>(joined), nullptr);
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(Error().Message(), "<nil>");
}

// From one second up, a larger unit brings all smaller ones along, so two hours read 2h0m0s;
// shorter times use a single unit with a fraction. The last case is the lowest 64-bit count, which
// cannot be negated in its own type: 2^63 ns are 9223372036.854775808 s, or 2562047 h, 47 min and
// 16.854775808 s.
TEST(FormatDuration, GoText) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {850ms, "850ms"},
      {1ms + 500us, "1.5ms"},
      {1500ms, "1.5s"},
      {5min, "5m0s"},
      {30s, "30s"},
      {1h + 2min + 3s, "1h2m3s"},
      {2h, "2h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {-2s, "-2s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace korvalune::base
