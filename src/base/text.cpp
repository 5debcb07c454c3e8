/*
 * Decodes and encodes UTF-8 and builds text helpers on top: counting, truncating, trimming,
 * quoting and conversion to and from UTF-16. The helpers that walk UTF-8 advance by the size
 * DecodeRune reports, which is at least 1 inside the string, so their loops end on malformed input
 * too, taking one bad byte per step. Case folding and replacement work on bytes instead.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace korvalune::base {

// Size tells the outcomes apart: 0 means pos is at or past the end, kRuneError with size 1 means a
// malformed byte, and a genuinely encoded U+FFFD comes back with size 3.
DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // pos + need is the index of the last byte, so a sequence cut off by the end of the string is
  // malformed.
  if (pos + need >= s.size()) return {kRuneError, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms, such as E0 80 80, which would decode to 0.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values beyond Unicode are replaced first, so what is appended is always valid
  // UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : DecodeRune(s, i).size;
  }
  return n;
}

std::string_view TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Cuts only between decoded runes, so no valid sequence is split; a count beyond the length
  // returns all of s.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r == kRuneError) return true;  // U+FFFD is a symbol; invalid bytes are handled by callers
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s, start);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t begin = end - 1;
    // Steps back over continuation bytes, to at most four bytes in total, the longest UTF-8
    // sequence. For a trailing U+3000 (E3 80 80) it moves back twice to E3.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const DecodedRune d = DecodeRune(s, begin);
    // The decoded rune must end exactly at end; otherwise the tail is malformed and is kept.
    if (begin + d.size != end || !IsSpace(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string NormalizeWord(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern would match at pos without moving it, and the loop below would never finish.
  if (from.empty()) return std::string(s);
  std::size_t pos = 0;
  // The search resumes after the match in s, so inserted text is not scanned again: replacing "aa"
  // by "b" in "aaa" gives "ba".
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  // Goes from the highest digit down, keeping leading zeros: 0xA0 with four digits gives "00a0".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    // Escapes the raw byte itself, so 0xFF becomes \xff; the size check lets a real U+FFFD through
    // as printable text.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, d.size));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += d.size;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::u16string EncodeUTF16(std::string_view s) {
  std::u16string out;
  // The byte count is enough room: one to three bytes yield one unit, and four bytes yield two.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedRune r = DecodeRune(s, pos);
    pos += r.size;
    if (r.rune >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00.
      const char32_t v = r.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.rune));
    }
  }
  return out;
}

std::size_t UTF16Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedRune r = DecodeRune(s, pos);
    pos += r.size;
    // Must match what EncodeUTF16 emits, malformed bytes included, at one unit each.
    n += r.rune >= 0x10000 ? 2 : 1;
  }
  return n;
}

std::string DecodeUTF16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // Only a high surrogate directly followed by a low one forms a pair; a lone one of either kind
    // becomes U+FFFD below.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      AppendRune(out, kRuneError);
    } else {
      AppendRune(out, u);
    }
  }
  return out;
}

// The pieces are views into s, so its storage must outlive them. Joined in order they give back s
// exactly, since a malformed byte is a piece of its own.
std::vector<std::string_view> SplitRunes(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t size = DecodeRune(s, pos).size;
    out.push_back(s.substr(pos, size));
    pos += size;
  }
  return out;
}

}  // namespace korvalune::base
