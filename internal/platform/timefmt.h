#ifndef INTERNAL_PLATFORM_TIMEFMT_H_
#define INTERNAL_PLATFORM_TIMEFMT_H_

// Text forms of times and durations: RFC 3339 date-times, the reader's form of a UTC
// time, the HTTP Date and the Server-Timing value of a measured duration.

#include <chrono>
#include <string>
#include <string_view>

namespace platform {

// appendRFC3339 appends t as an RFC 3339 date-time at the UTC offset: the wall-clock time
// there, the fraction of the second cut (not rounded) to fractionDigits digits, at most
// nine, with its trailing zeros dropped and left out with its dot when nothing remains,
// then "Z" for a zero offset or the offset's sign, hours and whole minutes.
void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t,
                   std::chrono::seconds offset, int fractionDigits);

// appendSeconds appends d as a decimal number of seconds, exactly: up to nine
// fractional digits, trailing zeros dropped, and the dot too when nothing follows it
// ("0.000025", "1.5", "3").
void appendSeconds(std::string& out, std::chrono::nanoseconds d);

// readableUTC is t in UTC as a reader sees it: "2026-08-24 18:44:58.500 UTC", with
// exactly three digits of milliseconds, cut rather than rounded.
std::string readableUTC(std::chrono::system_clock::time_point t);

// FormatHTTPDate writes t as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the
// 29 bytes of an HTTP Date value, to out.
void FormatHTTPDate(std::chrono::system_clock::time_point t, char* out);

// serverTiming is the Server-Timing value of one metric that took d: its name, the
// duration in milliseconds with three decimals, and its description in double quotes,
// which must need no escaping.
std::string serverTiming(std::string_view metric, std::chrono::nanoseconds d,
                         std::string_view description);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_TIMEFMT_H_
