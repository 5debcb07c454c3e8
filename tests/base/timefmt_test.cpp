/*
 * Checks the writing of wall times as text and the reading of RFC 3339 text back into them.
 * Expected times are built from UTC fields by At, so they do not depend on the parser under test.
 * Parsing answers with an optional that is empty for refused text. The tables put accepted and
 * refused values side by side at the edges: zone offsets, fraction digits and the limits of the
 * clock.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace korvalune::base {
namespace {

using namespace std::chrono;

// The fields are UTC and the day is not validated: 30 February would roll over into March. ns is
// added forwards even before 1970, so 23:59:59 with 900'000'000 on the last day of 1969 is 100 ms
// before the epoch.
WallTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return time_point_cast<system_clock::duration>(sys_days{year{y} / mo / d} + hours{h} +
                                                 minutes{mi} + seconds{s} + nanoseconds{ns});
}

TEST(TimeFormat, RFC3339NanoTrimsTheFraction) {
  struct Case {
    WallTime t;
    std::string want;
  } cases[] = {
      {At(2026, 7, 20, 8, 0, 0), "2026-07-20T08:00:00Z"},
      {At(2026, 7, 20, 8, 0, 0, 500'000'000), "2026-07-20T08:00:00.5Z"},
      {At(2026, 7, 20, 8, 0, 0, 123'456'789), "2026-07-20T08:00:00.123456789Z"},
      {At(2026, 7, 20, 8, 0, 0, 1'000), "2026-07-20T08:00:00.000001Z"},
      {At(1969, 12, 31, 23, 59, 59, 900'000'000), "1969-12-31T23:59:59.9Z"},
  };
  // Only trailing zeros go: 1'000 ns keeps its leading ones as .000001, and a zero fraction loses
  // its point too. Before the epoch the second must round down, or 59.9 would come out with a
  // negative fraction.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

TEST(TimeFormat, LayoutsInUTC) {
  const WallTime t = At(2026, 1, 2, 15, 4, 5, 70'000'000);
  // Layouts spell out Go's reference time: 2006 stands for the year, 01 for the month, 15 for the
  // hour and 04 for the minute.
  EXPECT_EQ(FormatTime(t, "2006/01/02 15:04:05", true), "2026/01/02 15:04:05");
  EXPECT_EQ(FormatTime(t, "20060102-150405", true), "20260102-150405");
  // A fraction of zeros in the layout has a fixed width, so 70 ms is written .070 and not trimmed
  // to .07.
  EXPECT_EQ(FormatTime(t, "15:04:05.000", true), "15:04:05.070");
  EXPECT_EQ(FormatTime(t, "2006-01-02T15:04:05Z07:00", true), "2026-01-02T15:04:05Z");
  // A numeric zone is written out even at offset zero, whereas Z07:00 above shortens it to Z.
  EXPECT_EQ(FormatTime(t, "-0700", true), "+0000");
}

TEST(TimeFormat, LogTimeIsLocal) {
  const WallTime t = At(2026, 1, 2, 15, 4, 5);
  // The text depends on the machine's zone, so it is compared with the local form of FormatTime
  // and not with a literal.
  EXPECT_EQ(FormatLogTime(t), FormatTime(t, kLogLayout, false));
  EXPECT_EQ(FormatLogTime(t).size(), 19u);
}

TEST(TimeFormat, ParseRFC3339) {
  EXPECT_EQ(ParseRFC3339("2026-07-20T08:00:00Z"), At(2026, 7, 20, 8, 0, 0));
  EXPECT_EQ(ParseRFC3339("2026-07-20T08:00:00.5Z"), At(2026, 7, 20, 8, 0, 0, 500'000'000));
  // The offset is subtracted to reach UTC: 16:00 at +08:00 is 08:00.
  EXPECT_EQ(ParseRFC3339("2026-07-20T16:00:00+08:00"), At(2026, 7, 20, 8, 0, 0));
  // Digits after the ninth are accepted but lie below a nanosecond, so 123 is dropped.
  EXPECT_EQ(ParseRFC3339("2026-07-20T08:00:00.123456789123Z"),
            At(2026, 7, 20, 8, 0, 0, 123'456'789));
  for (const char* bad :
       {"", "2026-07-20", "2026-07-20T08:00:00", "2026-02-30T08:00:00Z", "2026-07-20T08:00:00.Z",
        "2026-07-20T08:00:00Zjunk", "2026-13-01T00:00:00Z", "2026-07-20 08:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  const WallTime t = At(2026, 3, 4, 5, 6, 7, 890'000'000);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)), t);
}

// What Go's RFC 3339 parser refuses, refused here too: second 60, lower-case separators,
// zone offsets beyond 23:59. And times our nanosecond clock cannot hold (about 1677-09-21 to
// 2262-04-11) are refused rather than wrapped.
TEST(TimeFormat, ParseRFC3339RefusesWhatGoRefusesAndWhatTheClockCannotHold) {
  for (const char* bad : {
           "2026-07-20T08:00:60Z",
           "2016-12-31T23:59:60Z",
           "2026-07-20t08:00:00Z",
           "2026-07-20T08:00:00z",
           "2026-07-20T08:00:00+99:99",
           "2026-07-20T08:00:00+24:00",
           "2026-07-20T08:00:00-24:00",
           "2026-07-20T08:00:00+23:60",
           "2026-07-20T24:00:00Z",
           "0001-01-01T00:00:00Z",
           "9999-12-31T23:59:59Z",
           "1677-09-20T00:00:00Z",
           "2262-04-12T00:00:00Z",
           "2262-04-11T23:47:16.854775808Z",
       }) {
    // The last entry is one nanosecond past the greatest time the clock holds, which the table
    // below accepts.
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  struct Case {
    const char* text;
    WallTime want;
  } good[] = {
      {"2026-07-20T08:00:00+23:59", At(2026, 7, 19, 8, 1, 0)},
      {"2026-07-20T08:00:00-23:59", At(2026, 7, 21, 7, 59, 0)},
      {"2026-07-20T08:00:00.5-00:00", At(2026, 7, 20, 8, 0, 0, 500'000'000)},
      {"1678-01-01T00:00:00Z", At(1678, 1, 1, 0, 0, 0)},
      {"2261-12-31T23:59:59.999999999Z", At(2261, 12, 31, 23, 59, 59, 999'999'999)},
      {"2262-04-11T23:47:16.854775807Z", WallTime::max()},
      {"1677-09-21T00:12:43.145224192Z", WallTime::min()},
  };
  // The offsets of 23:59 cross midnight: 08:00 less 23:59 is 08:01 the day before. For the
  // minimum, the whole second alone, -9223372037 s, is already below the 64-bit nanosecond range;
  // only with its fraction of .145224192 does it fit.
  for (const auto& c : good) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace korvalune::base
