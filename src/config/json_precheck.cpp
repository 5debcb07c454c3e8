/*
 * Copies configuration text through while tracking whether the scan is inside a string, and swaps
 * a number outside strings that a double cannot hold for a zero literal.
 */
#include "config/json_precheck.h"

#include <charconv>
#include <system_error>

namespace korvalune::config {
namespace {

// Length of the JSON number at the start of s; 0 when there is none.
std::size_t NumberLength(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

}  // namespace

std::string ParsableJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    // An escape is copied as a pair so that an escaped quote does not flip in_string; digits later
    // in the same string would otherwise be taken for numbers.
    if (in_string && c == '\\' && i + 1 < s.size()) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      if (const std::size_t n = NumberLength(s.substr(i))) {
        double value = 0;
        // from_chars reports overflow and underflow alike here, so 1e999 and 1e-999 both become
        // 0e0, while 1e300 is copied as written.
        const bool out_of_range = std::from_chars(s.data() + i, s.data() + i + n, value).ec ==
                                  std::errc::result_out_of_range;
        out.append(out_of_range ? "0e0" : s.substr(i, n));
        i += n;
        continue;
      }
    }
    if (c == '"') in_string = !in_string;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace korvalune::config
