/*
 * Turns clock times into text and RFC 3339 text back into clock times. Formatting first splits the
 * time into calendar fields, a zone offset and a non-negative nanosecond part, then walks the
 * layout once, replacing the words it knows and copying other characters. Parsing checks the text
 * from left to right, subtracts the zone offset to reach UTC and gives no value for malformed text
 * or a time outside the clock's range.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace korvalune::base {
namespace {

struct Parts {
  std::tm tm{};
  long offset_seconds = 0;
  std::int64_t nanos = 0;
};

Parts Split(WallTime t, bool utc) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // The casts round toward zero, so a time before 1970 can leave a negative remainder: -0.25 s
  // gives 0 s and -250,000,000 ns, which becomes -1 s and 750,000,000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  Parts p;
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  if (utc) {
    gmtime_r(&tt, &p.tm);
  } else {
    localtime_r(&tt, &p.tm);
    p.offset_seconds = p.tm.tm_gmtoff;
  }
  p.nanos = nanos;
  return p;
}

void AppendZone(std::string& out, long offset, bool z, bool colon) {
  if (z && offset == 0) {
    out += 'Z';
    return;
  }
  // Dividing the magnitude keeps the minutes positive: -12600 gives sign '-', 3 hours and 210 % 60
  // = 30 minutes, so -03:30 or -0330.
  const char sign = offset < 0 ? '-' : '+';
  const long mag = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}", sign, mag / 3600);
  if (colon) out += ':';
  out += fmt::format("{:02}", (mag / 60) % 60);
}

}  // namespace

std::string FormatTime(WallTime t, std::string_view layout, bool utc) {
  const Parts p = Split(t, utc);
  std::string out;
  std::size_t i = 0;
  // Moves i past word only on a match; near the end substr comes back shorter and so compares
  // unequal.
  auto take = [&](std::string_view word) {
    if (layout.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  while (i < layout.size()) {
    if (take("2006")) {
      out += fmt::format("{:04}", p.tm.tm_year + 1900);
    } else if (take("01")) {
      out += fmt::format("{:02}", p.tm.tm_mon + 1);
    } else if (take("02")) {
      out += fmt::format("{:02}", p.tm.tm_mday);
    } else if (take("15")) {
      out += fmt::format("{:02}", p.tm.tm_hour);
    } else if (take("04")) {
      out += fmt::format("{:02}", p.tm.tm_min);
    } else if (take("05")) {
      out += fmt::format("{:02}", p.tm.tm_sec);
    } else if (take("Z07:00")) {
      AppendZone(out, p.offset_seconds, true, true);
    } else if (take("-07:00")) {
      AppendZone(out, p.offset_seconds, false, true);
    } else if (take("Z0700")) {
      AppendZone(out, p.offset_seconds, true, false);
    } else if (take("-0700")) {
      AppendZone(out, p.offset_seconds, false, false);
    } else if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      const char kind = layout[i + 1];
      std::size_t n = 0;
      while (i + 1 + n < layout.size() && layout[i + 1 + n] == kind) ++n;
      // The nine padded digits are cut, not rounded: 500,000,000 ns gives .500 for .000 and .5 for
      // .999, and with no digits left the separator goes too.
      std::string digits = fmt::format("{:09}", p.nanos).substr(0, n);
      if (kind == '9') {
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
      }
      if (!digits.empty()) {
        out += layout[i];
        out += digits;
      }
      i += 1 + n;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

std::string FormatLogTime(WallTime t) { return FormatTime(t, kLogLayout, false); }

std::string FormatRFC3339Nano(WallTime t) { return FormatTime(t, kRFC3339Nano, true); }

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& into) {
    if (pos + n > s.size()) return false;
    into = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      into = into * 10 + (c - '0');
    }
    return true;
  };
  // Go's strict form: upper-case T and Z, second 0-59, zone offset within ±23:59.
  int year, month, day, hour, minute, second;
  // The size test stands before the fixed indexes, so short text is turned away before s[4] to
  // s[16] are read.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped; fewer are scaled up below, so .5 becomes
      // 500,000,000.
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i, ++n;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // +05:30 gives 19800, taken off below, so 08:00 there is 02:30 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month lacks, such as 30 February, which pass the 1 to 31 test.
  if (!ymd.ok()) return std::nullopt;
  // Seconds since the epoch fit easily for years 0000-9999; nanoseconds only from about
  // 1677-09-21 to 2262-04-11, the range of the clock.
  std::int64_t secs = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + hour * 3600 +
                      minute * 60 + second - offset;
  // The earliest value needs this: -9223372037 s + 145224192 ns would overflow when multiplied,
  // while -9223372036 s - 854775808 ns fits exactly.
  if (secs < 0 && nanos > 0) {  // the earliest times: count the fraction down from the next second
    ++secs;
    nanos -= 1'000'000'000;
  }
  std::int64_t ns;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return std::nullopt;
  }
  static_assert(std::is_same_v<WallTime::duration, nanoseconds>);
  return WallTime{nanoseconds{ns}};
}

}  // namespace korvalune::base
