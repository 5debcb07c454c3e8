// Time stamps in the layouts the system writes, with Go's layout words.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvalune::base {

using WallTime = std::chrono::system_clock::time_point;

// Formats t with a Go layout: 2006 01 02 15 04 05, fractions .000 (kept) and .999 (trailing
// zeros dropped), and the zones Z07:00, -07:00, Z0700, -0700. Local time unless utc.
std::string FormatTime(WallTime t, std::string_view layout, bool utc);

inline constexpr std::string_view kLogLayout = "2006/01/02 15:04:05";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// "2006/01/02 15:04:05" in local time: the prefix of every log line.
std::string FormatLogTime(WallTime t);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped ("...T08:00:00.5Z").
std::string FormatRFC3339Nano(WallTime t);
// Parses RFC 3339 with an optional fraction and a Z or +hh:mm zone.
std::optional<WallTime> ParseRFC3339(std::string_view text);

}  // namespace korvalune::base
