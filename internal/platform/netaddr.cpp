/*
 * Splits and parses network addresses given as text, and decides whether a request's host is among
 * the allowed ones. normalizeAllowedHost gives configured names the form that a hostSet expects;
 * hostAllowed takes a request's host apart with splitHostPort and validPort and looks up the bare
 * name. Both refuse the same bytes through one constant table. No function keeps mutable state,
 * and the views from splitHostPort point into its argument, which must outlive them.
 */
#include "internal/platform/netaddr.h"

#include <algorithm>
#include <array>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <cstring>
#include <string>

#include "internal/platform/text.h"
#include "tessel/text.h"

namespace platform {

namespace {

// forbiddenHostBytes would end or redirect a Host value (path, user information, query,
// fragment) or make it a pattern; no allowed host holds one.
constexpr std::string_view forbiddenHostBytes = {"\0/\\@*?#", 7};

// isForbidden marks the forbidden bytes, so that a request's host, checked on every
// request, is scanned once.
constexpr std::array<bool, 256> isForbidden = [] {
  // The cast keeps a byte above 127 from becoming a negative index where char is signed;
  // hasForbiddenByte casts the same way.
  std::array<bool, 256> t{};
  for (char c : forbiddenHostBytes) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool hasForbiddenByte(std::string_view host) {
  return std::any_of(host.begin(), host.end(),
                     [](char c) { return isForbidden[static_cast<unsigned char>(c)]; });
}

}  // namespace

// A bracketed host must close right before the last colon: in "[::1]:8092" the bracket closes at 4
// and the colon is at 5, which gives "::1" and "8092". An empty address returns at the missing
// colon, so front() has a byte to read.
std::expected<hostPort, tessel::Error> splitHostPort(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(ErrMissingPort);
  std::string_view host;
  std::size_t hostStart = 0;
  std::size_t hostEnd = 0;
  if (hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected(ErrMissingBracket);
    if (close + 1 == hostport.size()) return std::unexpected(ErrMissingPort);
    if (close + 1 != colon) {
      // The byte after the bracket exists, since a bracket at the very end has already returned.
      // It is a colon in "[::1]::80" but not in "[::1]x:80".
      return std::unexpected(hostport[close + 1] == ':' ? ErrTooManyColons : ErrMissingPort);
    }
    host = hostport.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::unexpected(ErrTooManyColons);
  }
  // This search and the next skip the accepted pair of brackets, starting at 1 and at close + 1;
  // without brackets both start at 0.
  if (hostport.find('[', hostStart) != std::string_view::npos) {
    return std::unexpected(ErrUnexpectedOpenBracket);
  }
  if (hostport.find(']', hostEnd) != std::string_view::npos) {
    return std::unexpected(ErrUnexpectedCloseBracket);
  }
  return hostPort{host, hostport.substr(colon + 1)};
}

std::optional<std::uint16_t> parsePort(std::string_view port) {
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (!tessel::isASCIIDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so a
    // port of any length cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool validPort(std::string_view port) { return parsePort(port).has_value(); }

std::optional<ipLiteral> parseIPLiteral(std::string_view s) {
  ipLiteral ip;
  if (const auto v4 = boost::urls::parse_ipv4_address(s)) {
    const auto bytes = v4->to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.bytes);
    ip.v4 = true;
    return ip;
  }
  if (const auto v6 = boost::urls::parse_ipv6_address(s)) {
    const auto bytes = v6->to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.bytes);
    return ip;
  }
  return std::nullopt;
}

ipLiteral unmapped(const ipLiteral& ip) {
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.v4 || std::memcmp(ip.bytes, mappedPrefix, sizeof mappedPrefix) != 0) return ip;
  ipLiteral v4;
  v4.v4 = true;
  // The IPv4 address is the last four bytes: ::ffff:7f00:1 ends in 7F 00 00 01, which becomes
  // 127.0.0.1.
  std::memcpy(v4.bytes, ip.bytes + 12, 4);
  return v4;
}

bool isLoopback(const ipLiteral& ip) {
  const ipLiteral u = unmapped(ip);
  if (u.v4) return u.bytes[0] == 127;
  static constexpr unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(u.bytes, loopback6, sizeof loopback6) == 0;
}

std::expected<std::string, hostFault> normalizeAllowedHost(std::string_view entry) {
  std::string host = toLower(trimSpace(entry));
  // Trimming comes first, so that blanks around "[::1]" do not hide its brackets. "[]" becomes
  // empty here and is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host.pop_back();
    host.erase(0, 1);
  }
  if (host.empty() || hasForbiddenByte(host)) {
    return std::unexpected(hostFault::invalid);
  }
  // A host with a colon is never an IPv4 literal, so it must be an IPv6 one.
  if (host.find(':') != std::string::npos && !parseIPLiteral(host)) {
    return std::unexpected(hostFault::hasPort);
  }
  return host;
}

// Names that asciiFoldEqual holds equal must hash alike, so each byte is folded before it is mixed
// in.
std::size_t asciiFoldHash::operator()(std::string_view s) const {
  // FNV-1a over the lower-cased bytes.
  std::size_t h = 14695981039346656037ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(tessel::asciiLower(c));
    h *= 1099511628211ULL;
  }
  return h;
}

bool asciiFoldEqual::operator()(std::string_view a, std::string_view b) const {
  return tessel::asciiEqualFold(a, b);
}

bool hostAllowed(const hostSet& allowed, std::string_view host) {
  if (host.empty() || hasForbiddenByte(host)) return false;
  // Most hosts are a plain name without a port, which needs no split.
  const bool hasColon = host.find(':') != std::string_view::npos;
  std::expected<hostPort, tessel::Error> split;
  // A failed split is not yet a refusal: "[::1]" has no port and goes on to the bracket branch,
  // while a bare "::1" falls through to the last one.
  if (hasColon && (split = splitHostPort(host))) {
    if (!validPort(split->port)) return false;
    host = split->host;
  } else if (host.starts_with('[') && host.ends_with(']') && host.size() >= 2) {
    host = host.substr(1, host.size() - 2);
  } else if (hasColon) {
    return false;
  }
  // The entries are lower-cased by toLower. On ASCII it lower-cases the letters only,
  // which the set's lookup does by itself without a copy.
  if (tessel::isASCII(host)) return allowed.contains(host);
  // Letters beyond ASCII need the lower-cased copy: the Kelvin sign becomes "k", which the set's
  // own folding would not find.
  return allowed.contains(toLower(host));
}

std::string hostFaultMessage(hostFault fault, std::string_view entry) {
  if (fault == hostFault::invalid) return "invalid allowed host " + tessel::quote(entry);
  return "allowed host " + tessel::quote(entry) + " must not include a port";
}

}  // namespace platform
