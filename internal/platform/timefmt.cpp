#include "internal/platform/timefmt.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// putPadded writes v in decimal with at least width digits, at most 20, at p and returns
// the end of what it wrote.
char* putPadded(char* p, std::uint64_t v, std::size_t width) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width && n < sizeof digits) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// appendPadded appends v in decimal with at least width digits, at most 20.
void appendPadded(std::string& out, std::uint64_t v, std::size_t width) {
  char buf[20];
  out.append(buf, putPadded(buf, v, width));
}

// appendDateTime appends t as "YYYY-MM-DD", sep, "HH:MM:SS", read as UTC, in one append.
void appendDateTime(std::string& out, std::chrono::sys_seconds t, char sep) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms(t - day);
  int year = static_cast<int>(ymd.year());
  char buf[48];
  char* p = buf;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  p = putPadded(p, static_cast<std::uint64_t>(year), 4);
  *p++ = '-';
  p = putPadded(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = putPadded(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = sep;
  p = putPadded(p, static_cast<std::uint64_t>(hms.hours().count()), 2);
  *p++ = ':';
  p = putPadded(p, static_cast<std::uint64_t>(hms.minutes().count()), 2);
  *p++ = ':';
  p = putPadded(p, static_cast<std::uint64_t>(hms.seconds().count()), 2);
  out.append(buf, p);
}

// appendFraction appends ".", then nanos (below one second) as a decimal fraction cut
// (not rounded) to digits digits, at most nine, with its trailing zeros dropped; it
// appends nothing when no digit remains.
void appendFraction(std::string& out, std::uint64_t nanos, int digits) {
  int kept = 9;
  for (; kept > digits; --kept) nanos /= 10;
  if (nanos == 0) return;
  for (; nanos % 10 == 0; --kept) nanos /= 10;
  out += '.';
  appendPadded(out, nanos, static_cast<std::size_t>(kept));
}

}  // namespace

void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t,
                   std::chrono::seconds offset, int fractionDigits) {
  using namespace std::chrono;
  const auto local = floor<nanoseconds>(t) + offset;
  const auto sec = floor<seconds>(local);
  appendDateTime(out, sec, 'T');
  appendFraction(out, static_cast<std::uint64_t>((local - sec).count()), fractionDigits);
  auto minutes = static_cast<std::int64_t>(offset.count() / 60);
  if (minutes == 0) {
    out += 'Z';
    return;
  }
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendPadded(out, static_cast<std::uint64_t>(minutes / 60), 2);
  out += ':';
  appendPadded(out, static_cast<std::uint64_t>(minutes % 60), 2);
}

std::string readableUTC(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto sec = std::chrono::floor<std::chrono::seconds>(ms);
  std::string out;
  appendDateTime(out, sec, ' ');
  out += '.';
  appendPadded(out, static_cast<std::uint64_t>((ms - sec).count()), 3);
  out += " UTC";
  return out;
}

void FormatHTTPDate(std::chrono::system_clock::time_point t, char* out) {
  static constexpr char days[] = "SunMonTueWedThuFriSat";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, days + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, months + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  const int year = tm.tm_year + 1900;
  two(out + 12, (year / 100) % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string serverTiming(std::string_view metric, std::chrono::nanoseconds d,
                         std::string_view description) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), ms, std::chars_format::fixed, 3);
  (void)ec;  // 64 characters hold any duration in milliseconds with three decimals
  std::string out(metric);
  out += ";dur=";
  out.append(buf.data(), end);
  out += ";desc=\"";
  out += description;
  out += '"';
  return out;
}

void appendSeconds(std::string& out, std::chrono::nanoseconds d) {
  std::uint64_t n = static_cast<std::uint64_t>(d.count());
  if (d.count() < 0) {
    out += '-';
    n = 0 - n;
  }
  appendPadded(out, n / 1000000000, 1);
  appendFraction(out, n % 1000000000, 9);
}

}  // namespace platform
