#ifndef INTERNAL_CONFIG_CONFIG_H_
#define INTERNAL_CONFIG_CONFIG_H_

#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/error.h"

namespace config {

// Config is the validated configuration of one run.
struct Config {
  std::string Listen;  // host:port exactly as configured
  // MetricsListen is the host:port of the metrics listener exactly as configured, or
  // empty when there is none.
  std::string MetricsListen;
  std::vector<std::string> AllowedHosts;  // normalised, de-duplicated, in first-seen order
  std::chrono::nanoseconds ShutdownTimeout{};
  std::string SourceRepository;  // exactly as configured
  // Confine has the process confine itself once it serves: no file, address or program
  // is open to it afterwards. Turning it off is for debugging.
  bool Confine = true;
  bool ShowVersion = false;
};

// LookupEnv returns the value of an environment variable, empty when it is unset.
using LookupEnv = std::function<std::string(std::string_view name)>;

// Parse reads the flags in args (program name removed), then the environment through
// lookupEnv, then the built-in defaults, and validates the result. Every failure reads
// "config: ...". An empty lookupEnv is refused.
std::expected<Config, tessel::Error> Parse(std::span<const std::string> args,
                                           const LookupEnv& lookupEnv);

}  // namespace config

#endif  // INTERNAL_CONFIG_CONFIG_H_
