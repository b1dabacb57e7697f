/*
 * Compares each time and duration format with exact expected text. The cases concentrate on where
 * digits are cut, rounded or dropped, on times before the epoch, and on offsets that move the
 * date. The two helpers build time points from a day and a time within it, and call the appending
 * formatter on a string that already has content.
 */
#include "internal/platform/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace platform {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The sum is cast to the system clock's own tick, so cases that expect single nanoseconds in the
// output need a clock that counts them.
system_clock::time_point at(sys_days day, nanoseconds since) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(day.time_since_epoch() + since));
}

// The leading "x" is removed again before comparing. Had the formatter replaced the string,
// substr(1) would cut the first digit of the year and the comparison would fail.
std::string rfc3339(system_clock::time_point t, seconds offset, int fractionDigits) {
  std::string out = "x";  // appended to, never replaced
  appendRFC3339(out, t, offset, fractionDigits);
  return out.substr(1);
}

// 58 s and 999600 us must give .999, as rounding would carry into second 59. The case before the
// epoch lies 0.75 s below zero: flooring gives second -1 and a remainder of 250 ms, where
// truncation toward zero would give second 0 and a negative fraction.
TEST(AppendRFC3339, MillisecondsInUTC) {
  constexpr sys_days day = 2026y / August / 24;
  const struct {
    std::string_view name;
    system_clock::time_point t;
    std::string_view rfc3339, readable;
  } cases[] = {
      {"fraction cut to milliseconds", at(day, 18h + 44min + 58s + 999600us),
       "2026-08-24T18:44:58.999Z", "2026-08-24 18:44:58.999 UTC"},
      {"half second", at(day, 18h + 44min + 58s + 500ms), "2026-08-24T18:44:58.5Z",
       "2026-08-24 18:44:58.500 UTC"},
      {"whole second", at(day, 18h + 44min + 58s), "2026-08-24T18:44:58Z",
       "2026-08-24 18:44:58.000 UTC"},
      {"one nanosecond", at(day, 1ns), "2026-08-24T00:00:00Z", "2026-08-24 00:00:00.000 UTC"},
      {"one millisecond", at(day, 1ms), "2026-08-24T00:00:00.001Z", "2026-08-24 00:00:00.001 UTC"},
      {"last nanosecond of the day", at(day, 24h - 1ns), "2026-08-24T23:59:59.999Z",
       "2026-08-24 23:59:59.999 UTC"},
      {"before the epoch", at(sys_days(1969y / December / 31), 23h + 59min + 59s + 250ms),
       "1969-12-31T23:59:59.25Z", "1969-12-31 23:59:59.250 UTC"},
      {"leap day", at(sys_days(2028y / February / 29), 9h + 5min + 7s + 30ms),
       "2028-02-29T09:05:07.03Z", "2028-02-29 09:05:07.030 UTC"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both formats cut to milliseconds, but only this one drops trailing zeros: half a second is
    // ".5" here and ".500" in the readable form.
    EXPECT_EQ(rfc3339(tc.t, 0s, 3), tc.rfc3339);
    EXPECT_EQ(readableUTC(tc.t), tc.readable);
  }
}

// The offset is applied before the date is split off, so 01:00 at -07:30 becomes 17:30 of the day
// before. An offset of 9 min 21 s moves the clock by all 561 seconds, yet is written as 561 / 60 =
// 9 whole minutes.
TEST(AppendRFC3339, OffsetsAndNanoseconds) {
  constexpr sys_days day = 2026y / August / 24;
  const struct {
    std::string_view name;
    system_clock::time_point t;
    seconds offset;
    int fractionDigits;
    std::string_view want;
  } cases[] = {
      {"nine digits", at(day, 1s + 123456789ns), 0s, 9, "2026-08-24T00:00:01.123456789Z"},
      {"nine digits trimmed", at(day, 1s + 120ms), 0s, 9, "2026-08-24T00:00:01.12Z"},
      {"no fraction wanted", at(day, 1s + 999ms), 0s, 0, "2026-08-24T00:00:01Z"},
      {"east", at(day, 1h), 2h, 9, "2026-08-24T03:00:00+02:00"},
      {"west into the day before", at(day, 1h + 5ns), -(7h + 30min), 9,
       "2026-08-23T17:30:00.000000005-07:30"},
      {"seconds of the offset shift the time only", at(day, 0s), 9min + 21s, 9,
       "2026-08-24T00:09:21+00:09"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(rfc3339(tc.t, tc.offset, tc.fractionDigits), tc.want);
  }
}

TEST(FormatHTTPDate, IMFFixdate) {
  // Exactly the size of the date: no terminating NUL is written, which is why the view below is
  // given its length.
  char out[29];
  FormatHTTPDate(system_clock::from_time_t(784111777), out);
  EXPECT_EQ(std::string_view(out, 29), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// For 25 us the fraction is 25000 ns; dropping three zeros leaves 25 to be padded to six digits,
// "000025". For -2.5 s the sign goes first and the magnitude is then split into 2 and 500000000.
TEST(AppendSeconds, ExactDecimal) {
  const struct {
    std::string_view name;
    nanoseconds d;
    std::string_view want;
  } cases[] = {
      {"zero", 0ns, "0"},
      {"whole", 3s, "3"},
      {"half", 1500ms, "1.5"},
      {"microseconds", 25us, "0.000025"},
      {"nanosecond", 1ns, "0.000000001"},
      {"all digits", 1'234'567'891ns, "1.234567891"},
      {"a time stamp", 1'767'225'600'500ms, "1767225600.5"},
      {"negative", -2500ms, "-2.5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string out = "x";  // appended to, never replaced
    appendSeconds(out, tc.d);
    EXPECT_EQ(out, "x" + std::string(tc.want));
  }
}

// Unlike the date formats, this one rounds: 1.234567 ms becomes 1.235, and 0.0004 ms becomes
// 0.000.
TEST(ServerTiming, ThreeDecimalsOfMilliseconds) {
  const struct {
    std::string_view name;
    nanoseconds d;
    std::string_view want;
  } cases[] = {
      {"one and a half", 1500us, "m;dur=1.500;desc=\"a b\""},
      {"zero", 0ns, "m;dur=0.000;desc=\"a b\""},
      {"rounded up", 1234567ns, "m;dur=1.235;desc=\"a b\""},
      {"below the last digit", 400ns, "m;dur=0.000;desc=\"a b\""},
      {"seconds", 12s, "m;dur=12000.000;desc=\"a b\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(serverTiming("m", tc.d, "a b"), tc.want);
  }
}

}  // namespace
}  // namespace platform
