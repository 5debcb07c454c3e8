// The text an application reports for a text object on the accessibility bus, and the text its
// field holds.
//
// An application may add characters of its own to the text it reports: a browser engine follows
// every character outside the Basic Multilingual Plane with a U+FEFF, so that its character
// offsets count as its UTF-16 units do. The field does not hold them (the page's own value has
// none), and a read-back that kept them would differ from what was typed. So the field's text is
// the reported text without a U+FEFF that directly follows a character outside the BMP (only
// that one: a U+FEFF anywhere else, or a second one after the same character, is the field's),
// and every offset the application gives or takes crosses between the two.
//
// Offsets: the field counts UTF-16 units; the reported text counts in the application's own
// unit. AT-SPI says characters, and most toolkits count code points (GTK 3 and 4, the browser
// engines, whose additions make their code points line up with their UTF-16 units), but Qt and
// LibreOffice count UTF-16 units, in every offset they give or take and in their character
// count. The character count an application gives for its text tells which (UnitOfCount); an
// application that counts UTF-16 units adds nothing of its own, and its offsets are the field's.
// Pure functions; any input gives an answer or nothing, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalune::platform {

// How an application counts the offsets of a text it reports.
enum class OffsetUnit { kCodePoints, kUtf16Units };

struct AccessibleText {
  std::u16string value;  // the field's text
  // Where the reported text holds a character the field does not: the field offset (UTF-16
  // units) right after the character it follows, one entry per such character, ascending.
  std::vector<std::size_t> added;
  OffsetUnit unit = OffsetUnit::kCodePoints;
};

// The field's text of a reported text in UTF-8 (an invalid byte reads as U+FFFD, one code
// point, as everywhere else), whose application counts in `unit` (one that counts UTF-16 units
// adds nothing: the reported text is the field's).
AccessibleText FieldTextOf(std::string_view reported, OffsetUnit unit = OffsetUnit::kCodePoints);

// The unit an application counts in, told by the character count it gives for the text it
// reported: code points when the count is the text's code points, UTF-16 units when it is the
// text's UTF-16 units (the two differ only for a text with characters outside the BMP; a text
// without any counts the same either way and reads as code points); nothing when the count is
// neither (the text changed between the two reads).
std::optional<OffsetUnit> UnitOfCount(std::string_view reported, std::int64_t count);

// The field offset of an offset into the reported text (in the text's unit). An offset between a
// character and the one added after it is the field offset after that character. Nothing for an
// offset that is negative or past the text.
std::optional<std::size_t> FieldOffsetOf(const AccessibleText& text, std::int64_t reported);

// The offset into the reported text (in the text's unit) of a field offset. A field offset right
// after a character that has one added after it lands after the added one, so that a caret placed
// there, or a range that ends or starts there, keeps the character and its addition together.
// Nothing for an offset past the text or inside a surrogate pair.
std::optional<std::int64_t> ReportedOffsetOf(const AccessibleText& text, std::size_t field);

}  // namespace korvalune::platform
