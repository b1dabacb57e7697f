// Runs configuration parsing over random arguments and environment. The input is a list
// of NUL-separated words: the first byte says how many are arguments, the rest are
// environment entries NAME=value. Parse must not crash, must give the same answer twice,
// must prefix every failure with "config: ", in UTF-8 when the input is, and what it accepts must
// hold its promises: a loopback listen address, no metrics address or another loopback
// one, a timeout in (0, 5m], https repository.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/config/config.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"
#include "tessel/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t argCount = data[0] % 8;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = rest.find('\0', start);
    words.emplace_back(rest.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> env;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i < argCount) {
      args.push_back(words[i]);
    } else if (const std::size_t eq = words[i].find('='); eq != std::string::npos) {
      env[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
  }
  const config::LookupEnv lookup = [&](std::string_view name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };

  const auto got = config::Parse(args, lookup);
  const auto again = config::Parse(args, lookup);
  check(got.has_value() == again.has_value());
  if (!got) {
    const std::string_view msg = got.error().Message();
    check(msg.starts_with("config: "));
    // Quoted values are escaped, but a flag name is written as given ("-%s"), so only
    // input in UTF-8 promises a message in UTF-8.
    if (tessel::validUTF8(rest)) check(tessel::validUTF8(msg));
    check(msg == again.error().Message());
    return 0;
  }
  const config::Config& c = *got;
  check(c.Listen == again->Listen && c.MetricsListen == again->MetricsListen &&
        c.AllowedHosts == again->AllowedHosts && c.SourceRepository == again->SourceRepository);
  if (c.ShowVersion) return 0;
  const auto split = platform::splitHostPort(c.Listen);
  check(split.has_value());
  const auto ip = platform::parseIPLiteral(split->host);
  check(ip.has_value() && platform::isLoopback(*ip));
  check(platform::validPort(split->port));
  if (!c.MetricsListen.empty()) {
    const auto metrics = platform::splitHostPort(c.MetricsListen);
    check(metrics.has_value());
    const auto metricsIP = platform::parseIPLiteral(metrics->host);
    check(metricsIP.has_value() && platform::isLoopback(*metricsIP));
    check(platform::validPort(metrics->port));
    check(platform::unmapped(*metricsIP) != platform::unmapped(*ip) ||
          platform::parsePort(metrics->port) != platform::parsePort(split->port));
  }
  check(c.ShutdownTimeout > std::chrono::nanoseconds(0) &&
        c.ShutdownTimeout <= std::chrono::minutes(5));
  check(!c.AllowedHosts.empty());
  for (const std::string& h : c.AllowedHosts) check(!h.empty());
  check(c.SourceRepository.size() >= 8);
  check(platform::toLower(c.SourceRepository.substr(0, 8)) == "https://");
  return 0;
}
