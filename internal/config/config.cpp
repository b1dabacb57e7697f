#include "internal/config/config.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <utility>

#include "internal/config/duration.h"
#include "internal/config/flags.h"
#include "internal/identity/identity.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"
#include "internal/platform/urlpath.h"
#include "tessel/text.h"

namespace config {
namespace {

using platform::trimSpace;
using tessel::Error;
using tessel::quote;

constexpr std::string_view defaultListen = "127.0.0.1:8092";
constexpr std::string_view defaultShutdownTimeout = "10s";
constexpr std::chrono::nanoseconds maxShutdownTimeout = std::chrono::minutes(5);

// envOr returns the trimmed value of the variable name, or fallback when that is empty,
// so a variable set to blanks counts as unset.
std::string envOr(const LookupEnv& lookupEnv, std::string_view name, std::string_view fallback) {
  const std::string raw = lookupEnv(name);
  const std::string_view value = trimSpace(raw);
  return std::string(value.empty() ? fallback : value);
}

// parseHosts splits raw at every comma and returns the hosts in their normal form
// (normalizeAllowedHost), de-duplicated in order of first appearance.
std::expected<std::vector<std::string>, Error> parseHosts(std::string_view raw) {
  std::vector<std::string> hosts;
  for (;;) {
    const std::size_t comma = raw.find(',');
    const std::string_view field = raw.substr(0, comma);
    auto host = platform::normalizeAllowedHost(field);
    if (!host) {
      return std::unexpected(
          Error::New("config: " + platform::hostFaultMessage(host.error(), field)));
    }
    if (std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) {
      hosts.push_back(std::move(*host));
    }
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return hosts;
}

// validateLoopbackListen holds when listen is a literal loopback IP and a port from 1
// to 65535: the server is reached only through the proxy on the same machine, and its
// metrics only by a scraper there. setting names the address in the messages ("listen",
// "metrics listen").
Error validateLoopbackListen(std::string_view setting, std::string_view listen) {
  const std::string name(setting);
  const auto split = platform::splitHostPort(listen);
  if (!split) {
    return Error::Wrap("config: " + name + " address",
                       Error::Wrap("address " + std::string(listen), split.error()));
  }
  const auto [host, port] = *split;
  const std::optional<platform::ipLiteral> ip = platform::parseIPLiteral(host);
  if (!ip || !platform::isLoopback(*ip)) {
    return Error::New("config: refusing " + name + " host " + quote(host) +
                      ": require a literal loopback IP");
  }
  if (!platform::validPort(port)) {
    return Error::New("config: invalid " + name + " port " + quote(port));
  }
  return {};
}

// sameSocketAddress reports whether two valid listen addresses name the same socket: the
// same port number, and the same IP once an IPv4-mapped IPv6 address is read as IPv4.
bool sameSocketAddress(std::string_view a, std::string_view b) {
  const auto socket = [](std::string_view address) {
    const platform::hostPort split = *platform::splitHostPort(address);
    return std::pair(platform::unmapped(*platform::parseIPLiteral(split.host)),
                     *platform::parsePort(split.port));
  };
  return socket(a) == socket(b);
}

// validateRepositoryURL holds for a plain https URL to a non-root ".git" path, with no
// user information, query, fragment or escaped path data: the URL is published as it
// is, so it must mean exactly what it shows.
Error validateRepositoryURL(std::string_view repository) {
  if (repository.find_first_of(" \t\r\n\v\f") != std::string_view::npos) {
    return Error::New("config: source repository must not contain whitespace");
  }
  const auto parsed = boost::urls::parse_uri_reference(repository);
  // After an authority the path must be empty or begin with "/"; the parser lets a bad
  // port run into the path ("https://h:8x/a.git" as port 8 and path "x/a.git").
  if (!parsed || (parsed->has_authority() && !parsed->encoded_path().empty() &&
                  !parsed->encoded_path().starts_with('/'))) {
    return Error::Wrap("config: source repository",
                       Error::New("parse " + quote(repository) + ": invalid URL syntax"));
  }
  const boost::urls::url_view& u = *parsed;
  if (!tessel::asciiEqualFold(u.scheme(), "https") || !u.has_authority() ||
      u.encoded_host().empty() || u.has_userinfo()) {
    return Error::New("config: source repository must be an HTTPS URL without user information");
  }
  const std::string path = u.path();
  if (u.has_query() || u.has_fragment() || u.encoded_path() != platform::escapePath(path)) {
    return Error::New(
        "config: source repository must not contain query, fragment, or encoded path data");
  }
  const std::string hostAndPath = u.host() + path;
  const bool hasBreak =
      hostAndPath.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  if (hasBreak || !path.ends_with(".git") || path == "/.git") {
    return Error::New("config: source repository must end in a non-root .git path");
  }
  return {};
}

}  // namespace

std::expected<Config, Error> Parse(std::span<const std::string> args, const LookupEnv& lookupEnv) {
  if (!lookupEnv) return std::unexpected(Error::New("config: nil environment reader"));

  Config cfg;
  cfg.Listen = envOr(lookupEnv, "QUORRA_VESK_SITE_LISTEN", defaultListen);
  cfg.MetricsListen = envOr(lookupEnv, "QUORRA_VESK_SITE_METRICS_LISTEN", "");
  std::string hosts =
      envOr(lookupEnv, "QUORRA_VESK_SITE_ALLOWED_HOSTS", identity::DefaultAllowedHosts);
  const std::string timeout =
      envOr(lookupEnv, "QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", defaultShutdownTimeout);
  cfg.SourceRepository =
      envOr(lookupEnv, "QUORRA_VESK_SITE_SOURCE_REPOSITORY", identity::SourceRepository);

  const std::string confine = envOr(lookupEnv, "QUORRA_VESK_SITE_CONFINE", "true");
  const std::optional<bool> confineValue = parseBool(confine);
  if (!confineValue) {
    return std::unexpected(
        Error::New("config: QUORRA_VESK_SITE_CONFINE: invalid boolean value " + quote(confine)));
  }
  cfg.Confine = *confineValue;

  const auto timeoutValue = parseDuration(timeout);
  if (!timeoutValue) {
    return std::unexpected(
        Error::Wrap("config: QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", timeoutValue.error()));
  }
  cfg.ShutdownTimeout = *timeoutValue;

  flagSet flags;
  flags.text("listen", &cfg.Listen);                         // loopback listen address
  flags.text("metrics-listen", &cfg.MetricsListen);          // loopback metrics address, or none
  flags.text("allowed-hosts", &hosts);                       // comma-separated HTTP Host allowlist
  flags.duration("shutdown-timeout", &cfg.ShutdownTimeout);  // graceful shutdown deadline
  flags.text("source-repository", &cfg.SourceRepository);    // public compiler Git repository URL
  flags.boolean("confine", &cfg.Confine);                    // confine the process once it serves
  flags.boolean("version", &cfg.ShowVersion);                // print version and exit
  if (Error err = flags.parse(args)) return std::unexpected(Error::Wrap("config: flags", err));
  if (!flags.remaining().empty()) {
    return std::unexpected(Error::New("config: unexpected positional arguments: " +
                                      platform::quoteList(flags.remaining())));
  }

  auto allowed = parseHosts(hosts);
  if (!allowed) return std::unexpected(allowed.error());
  cfg.AllowedHosts = std::move(*allowed);
  if (Error err = validateLoopbackListen("listen", cfg.Listen)) return std::unexpected(err);
  if (!cfg.MetricsListen.empty()) {
    if (Error err = validateLoopbackListen("metrics listen", cfg.MetricsListen)) {
      return std::unexpected(err);
    }
    if (sameSocketAddress(cfg.MetricsListen, cfg.Listen)) {
      return std::unexpected(Error::New("config: metrics listen address " +
                                        quote(cfg.MetricsListen) +
                                        " must differ from the listen address"));
    }
  }
  if (cfg.ShutdownTimeout <= std::chrono::nanoseconds::zero() ||
      cfg.ShutdownTimeout > maxShutdownTimeout) {
    return std::unexpected(
        Error::New("config: shutdown timeout must be greater than zero and at most 5m"));
  }
  if (Error err = validateRepositoryURL(cfg.SourceRepository)) return std::unexpected(err);
  return cfg;
}

}  // namespace config
