#include "platform/dbus/accessible_text.h"

#include <algorithm>

#include "base/text.h"

namespace korvalune::platform {

namespace {

constexpr char32_t kAddedAfterWide = 0xFEFF;

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The UTF-16 units of the code point at value[i] (a lone surrogate counts as one).
std::size_t Width(std::u16string_view value, std::size_t i) {
  return IsHigh(value[i]) && i + 1 < value.size() && IsLow(value[i + 1]) ? 2 : 1;
}

// Moves *next past the entries of `added` before field offset i.
void SkipAddedBefore(const std::vector<std::size_t>& added, std::size_t i, std::size_t* next) {
  while (*next < added.size() && added[*next] < i) ++*next;
}

}  // namespace

AccessibleText FieldTextOf(std::string_view reported, OffsetUnit unit) {
  AccessibleText out;
  out.unit = unit;
  out.value.reserve(reported.size());
  char32_t previous = 0;
  for (std::size_t pos = 0; pos < reported.size();) {
    const base::DecodedRune r = base::DecodeRune(reported, pos);
    pos += std::max<std::size_t>(r.size, 1);
    if (unit == OffsetUnit::kCodePoints && r.rune == kAddedAfterWide && previous >= 0x10000) {
      out.added.push_back(out.value.size());
    } else if (r.rune >= 0x10000) {
      const char32_t v = r.rune - 0x10000;
      out.value.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.value.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.value.push_back(static_cast<char16_t>(r.rune));
    }
    previous = r.rune;
  }
  return out;
}

std::optional<OffsetUnit> UnitOfCount(std::string_view reported, std::int64_t count) {
  std::int64_t code_points = 0;
  std::int64_t units = 0;
  for (std::size_t pos = 0; pos < reported.size();) {
    const base::DecodedRune r = base::DecodeRune(reported, pos);
    pos += std::max<std::size_t>(r.size, 1);
    ++code_points;
    units += r.rune >= 0x10000 ? 2 : 1;
  }
  if (count == code_points) return OffsetUnit::kCodePoints;
  if (count == units) return OffsetUnit::kUtf16Units;
  return std::nullopt;
}

std::optional<std::size_t> FieldOffsetOf(const AccessibleText& text, std::int64_t reported) {
  if (reported < 0) return std::nullopt;
  if (text.unit == OffsetUnit::kUtf16Units) {
    // The application's offsets are the field's (one inside a surrogate pair included: it is
    // where the application says its caret is).
    if (static_cast<std::uint64_t>(reported) > text.value.size()) return std::nullopt;
    return static_cast<std::size_t>(reported);
  }
  std::size_t i = 0;
  std::size_t next = 0;
  for (std::int64_t at = 0; at < reported; ++at) {
    SkipAddedBefore(text.added, i, &next);
    if (next < text.added.size() && text.added[next] == i) {
      ++next;  // the added character: the field offset stays
      continue;
    }
    if (i >= text.value.size()) return std::nullopt;
    i += Width(text.value, i);
  }
  return i;
}

std::optional<std::int64_t> ReportedOffsetOf(const AccessibleText& text, std::size_t field) {
  if (field > text.value.size()) return std::nullopt;
  if (text.unit == OffsetUnit::kUtf16Units) {
    if (field > 0 && field < text.value.size() && IsHigh(text.value[field - 1]) &&
        IsLow(text.value[field])) {
      return std::nullopt;  // inside a surrogate pair
    }
    return static_cast<std::int64_t>(field);
  }
  std::size_t i = 0;
  std::size_t next = 0;
  std::int64_t at = 0;
  while (i < field) {
    i += Width(text.value, i);
    ++at;
    // The characters added after this one go with it.
    SkipAddedBefore(text.added, i, &next);
    for (; next < text.added.size() && text.added[next] == i; ++next) ++at;
  }
  if (i != field) return std::nullopt;  // inside a surrogate pair
  return at;
}

}  // namespace korvalune::platform
