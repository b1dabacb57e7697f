#include "internal/config/duration.h"

#include <cstdint>
#include <string>

#include "tessel/text.h"

namespace config {
namespace {

using std::uint64_t;

// All arithmetic is on magnitudes up to 2^63, which is the most negative duration.
constexpr uint64_t maxMagnitude = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

tessel::Error invalid(std::string_view orig) {
  return tessel::Error::New("time: invalid duration " + tessel::quote(orig));
}

// leadingInt consumes the leading digits of s into v; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& v) {
  v = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (v > maxMagnitude / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > maxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// leadingFraction consumes the leading digits of s as a fraction f / scale. Digits past
// what 63 bits can hold are consumed and ignored: they are below a nanosecond anyway.
void leadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f > (maxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t next = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > maxMagnitude) {
      overflow = true;
      continue;
    }
    f = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// unitNanoseconds returns the length of unit in nanoseconds, or 0 when it is unknown.
uint64_t unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00B5s" || unit == "\u03BCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60 * uint64_t{1'000'000'000};
  if (unit == "h") return 3600 * uint64_t{1'000'000'000};
  return 0;
}

}  // namespace

std::expected<std::chrono::nanoseconds, tessel::Error> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return std::unexpected(invalid(orig));

    const std::size_t before = s.size();
    uint64_t whole = 0;
    if (!leadingInt(s, whole)) return std::unexpected(invalid(orig));
    const bool hasWhole = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t fractionStart = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = s.size() != fractionStart;
    }
    if (!hasWhole && !hasFraction) return std::unexpected(invalid(orig));  // "." or ".s"

    std::size_t unitEnd = 0;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !isDigit(s[unitEnd])) ++unitEnd;
    const std::string_view unitText = s.substr(0, unitEnd);
    s.remove_prefix(unitEnd);
    if (unitText.empty()) {
      return std::unexpected(
          tessel::Error::New("time: missing unit in duration " + tessel::quote(orig)));
    }
    const uint64_t unit = unitNanoseconds(unitText);
    if (unit == 0) {
      return std::unexpected(tessel::Error::New("time: unknown unit " + tessel::quote(unitText) +
                                                " in duration " + tessel::quote(orig)));
    }

    if (whole > maxMagnitude / unit) return std::unexpected(invalid(orig));
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // The fraction's share is below one unit, so it fits; only the sum can overflow.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (value > maxMagnitude) return std::unexpected(invalid(orig));
    }
    if (value > maxMagnitude - total) return std::unexpected(invalid(orig));
    total += value;
  }

  if (negative) {
    // -2^63 is representable; compute it without overflowing a signed value.
    if (total == maxMagnitude) return std::chrono::nanoseconds(INT64_MIN);
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total > maxMagnitude - 1) return std::unexpected(invalid(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace config
