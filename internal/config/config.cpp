#include "internal/config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/config/duration.h"
#include "internal/config/flags.h"
#include "internal/config/quote.h"
#include "internal/config/utf8.h"
#include "internal/identity/identity.h"

namespace config {
namespace {

using tessel::Error;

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

// ipLiteral is an IP address in its binary form; IPv4 addresses are kept as four bytes.
struct ipLiteral {
  bool v4 = false;
  unsigned char bytes[16] = {};
};

// parseIP accepts IPv4 as four dotted decimal octets and IPv6 in its standard text form
// (an embedded dotted IPv4 tail included), but no zone.
std::optional<ipLiteral> parseIP(const std::string& s) {
  ipLiteral ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) return ip;
  return std::nullopt;
}

// isLoopback holds for 127.0.0.0/8, the same in IPv4-mapped IPv6 form, and ::1.
bool isLoopback(const ipLiteral& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip.bytes, mappedPrefix, sizeof mappedPrefix) == 0) return ip.bytes[12] == 127;
  static constexpr unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, loopback6, sizeof loopback6) == 0;
}

// The characters an allowed host never contains: they would end or redirect a Host
// value (path, user information, query, fragment) or make it a pattern.
constexpr std::string_view forbiddenHostBytes = {"\0/\\@*?#", 7};

// parseHosts splits raw at every comma and returns the trimmed, lower-cased,
// de-duplicated hosts in order of first appearance, with one pair of IPv6 brackets
// removed. Literal IPv6 hosts keep their written form.
std::expected<std::vector<std::string>, Error> parseHosts(std::string_view raw) {
  std::vector<std::string> hosts;
  for (;;) {
    const std::size_t comma = raw.find(',');
    const std::string_view field = raw.substr(0, comma);
    std::string host = toLower(trimSpace(field));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host.empty() || host.find_first_of(forbiddenHostBytes) != std::string::npos) {
      return std::unexpected(Error::New("config: invalid allowed host " + quote(field)));
    }
    if (host.find(':') != std::string::npos && !parseIP(host)) {
      return std::unexpected(
          Error::New("config: allowed host " + quote(field) + " must not include a port"));
    }
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return hosts;
}

// splitHostPort splits at the last colon; an IPv6 host must be in square brackets,
// which are removed.
std::expected<std::pair<std::string_view, std::string_view>, Error> splitHostPort(
    std::string_view hostport) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(
        Error::New("address " + std::string(hostport) + ": " + std::string(why)));
  };
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t hostStart = 0;
  std::size_t hostEnd = 0;
  if (hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(hostport[close + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    host = hostport.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', hostStart) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', hostEnd) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair{host, hostport.substr(colon + 1)};
}

// validateLoopbackListen holds when listen is a literal loopback IP and a port from 1
// to 65535: the server is reached only through the proxy on the same machine.
Error validateLoopbackListen(std::string_view listen) {
  const auto split = splitHostPort(listen);
  if (!split) return Error::Wrap("config: listen address", split.error());
  const auto [host, port] = *split;
  const std::optional<ipLiteral> ip = parseIP(std::string(host));
  if (!ip || !isLoopback(*ip)) {
    return Error::New("config: refusing listen host " + quote(host) +
                      ": require a literal loopback IP");
  }
  const bool digitsOnly = !port.empty() && std::all_of(port.begin(), port.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!digitsOnly || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return Error::New("config: invalid listen port " + quote(port));
  }
  return {};
}

// isCanonicalPathByte reports whether canonical path encoding writes c as it is.
bool isCanonicalPathByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// canonicalPath percent-encodes every byte of a decoded path that is not kept as it is,
// with upper-case hexadecimal digits.
std::string canonicalPath(std::string_view decoded) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : decoded) {
    if (isCanonicalPathByte(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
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
  std::string scheme(u.scheme());
  if (toLower(scheme) != "https" || !u.has_authority() || u.encoded_host().empty() ||
      u.has_userinfo()) {
    return Error::New("config: source repository must be an HTTPS URL without user information");
  }
  const std::string path = u.path();
  if (u.has_query() || u.has_fragment() || u.encoded_path() != canonicalPath(path)) {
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
  std::string hosts =
      envOr(lookupEnv, "QUORRA_VESK_SITE_ALLOWED_HOSTS", identity::DefaultAllowedHosts);
  const std::string timeout =
      envOr(lookupEnv, "QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", defaultShutdownTimeout);
  cfg.SourceRepository =
      envOr(lookupEnv, "QUORRA_VESK_SITE_SOURCE_REPOSITORY", identity::SourceRepository);

  const auto timeoutValue = parseDuration(timeout);
  if (!timeoutValue) {
    return std::unexpected(
        Error::Wrap("config: QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", timeoutValue.error()));
  }
  cfg.ShutdownTimeout = *timeoutValue;

  flagSet flags;
  flags.text("listen", &cfg.Listen);                         // loopback listen address
  flags.text("allowed-hosts", &hosts);                       // comma-separated HTTP Host allowlist
  flags.duration("shutdown-timeout", &cfg.ShutdownTimeout);  // graceful shutdown deadline
  flags.text("source-repository", &cfg.SourceRepository);    // public compiler Git repository URL
  flags.boolean("version", &cfg.ShowVersion);                // print version and exit
  if (Error err = flags.parse(args)) return std::unexpected(Error::Wrap("config: flags", err));
  if (!flags.remaining().empty()) {
    return std::unexpected(
        Error::New("config: unexpected positional arguments: " + quoteList(flags.remaining())));
  }

  auto allowed = parseHosts(hosts);
  if (!allowed) return std::unexpected(allowed.error());
  cfg.AllowedHosts = std::move(*allowed);
  if (Error err = validateLoopbackListen(cfg.Listen)) return std::unexpected(err);
  if (cfg.ShutdownTimeout <= std::chrono::nanoseconds::zero() ||
      cfg.ShutdownTimeout > maxShutdownTimeout) {
    return std::unexpected(
        Error::New("config: shutdown timeout must be greater than zero and at most 5m"));
  }
  if (Error err = validateRepositoryURL(cfg.SourceRepository)) return std::unexpected(err);
  return cfg;
}

}  // namespace config
