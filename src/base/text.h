// UTF-8 text helpers with Go's semantics: an invalid byte decodes as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvalune::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; 1 for an invalid byte, 0 only at the end of the text
};

// Decodes the code point that starts at s[pos].
DecodedRune DecodeRune(std::string_view s, std::size_t pos = 0);
// Appends the UTF-8 form of a code point (invalid code points become U+FFFD).
void AppendRune(std::string& out, char32_t rune);

// Number of code points; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);
// The first n code points of s (whole code points only).
std::string_view TruncateRunes(std::string_view s, std::size_t n);

// UTF-16 for typing: the units of s (an invalid byte becomes U+FFFD), the number of units, and
// the UTF-8 form of units (an unpaired surrogate becomes U+FFFD).
std::u16string EncodeUTF16(std::string_view s);
std::size_t UTF16Length(std::string_view s);
std::string DecodeUTF16(std::u16string_view units);
// The UTF-8 form of each code point of s, in order.
std::vector<std::string_view> SplitRunes(std::string_view s);

// Unicode white space as Go's unicode.IsSpace: ASCII space, \t \n \v \f \r, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);
// Printable as Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// ASCII-only lower-casing: ids, locales and provider names are ASCII.
std::string ToLowerASCII(std::string_view s);
// TrimSpace then ToLowerASCII: the normal form for comparing ids, locales and providers.
std::string NormalizeWord(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Replaces every occurrence of from (non-empty) with to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Go's strconv.Quote: double-quoted with escapes for quotes, backslashes, control and
// non-printable characters and invalid bytes; printable characters stay as they are.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace korvalune::base
