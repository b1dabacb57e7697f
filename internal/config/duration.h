#ifndef INTERNAL_CONFIG_DURATION_H_
#define INTERNAL_CONFIG_DURATION_H_

#include <chrono>
#include <expected>
#include <string_view>

#include "tessel/error.h"

namespace config {

// parseDuration reads an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us" or "µs", "ms", "s", "m", "h"), such as "10s",
// "1m30s", "-1.5h" or "250ms"; a lone "0" needs no unit. Values beyond the range of
// std::chrono::nanoseconds are refused rather than wrapped.
std::expected<std::chrono::nanoseconds, tessel::Error> parseDuration(std::string_view s);

}  // namespace config

#endif  // INTERNAL_CONFIG_DURATION_H_
