/*
 * Checks parseDuration against two tables: inputs that must give an exact nanosecond count, and
 * inputs that must fail with an exact message, so rewording an error means changing rows here.
 * Each loop asserts which side of the result is present before reading it, since reading the
 * absent side is undefined. The scoped trace names the input when a row fails.
 */
#include "internal/config/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace config {
namespace {

TEST(ParseDuration, Accepted) {
  constexpr std::int64_t second = 1'000'000'000;
  const struct {
    std::string_view in;
    std::int64_t want;  // nanoseconds
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"10s", 10 * second},
      {"+10s", 10 * second},
      {"-10s", -10 * second},
      {"1m30s", 90 * second},
      {"1.5m", 90 * second},
      {"1.5h", 5400 * second},
      {"250ms", 250'000'000},
      {"7ns", 7},
      {"7us", 7'000},
      {"7\u00B5s", 7'000},  // micro sign
      {"7\u03BCs", 7'000},  // Greek small letter mu
      {".5s", 500'000'000},
      {"5.s", 5 * second},
      {"1h1m1s1ms1us1ns", 3661 * second + 1'001'001},
      {"0.000000001s", 1},
      {"0.0000000009s", 0},                                // below a nanosecond
      {"1.00000000000000000000000000000000001s", second},  // fraction digits past 63 bits
      {"5m0.000000001s", 300 * second + 1},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    const auto got = parseDuration(tc.in);
    // A refused row ends the test here, while a wrong count lets the loop go on.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->count(), tc.want);
  }
}

// A unit runs to the next digit or dot, so "1s " reports the unit "s " with its space, while " 1s"
// fails before a number is read. 2562048h is refused because 2^63 ns holds only 2562047 whole
// hours.
TEST(ParseDuration, Refused) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {".", "time: invalid duration \".\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"00", "time: missing unit in duration \"00\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"5000000000h5000000000h", "time: invalid duration \"5000000000h5000000000h\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    const auto got = parseDuration(tc.in);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().Message(), tc.want);
  }
}

}  // namespace
}  // namespace config
