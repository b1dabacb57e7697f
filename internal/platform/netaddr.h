#ifndef INTERNAL_PLATFORM_NETADDR_H_
#define INTERNAL_PLATFORM_NETADDR_H_

// Network addresses as text: host and port, IP literals, the loopback test, the normal
// form of an allowed host name and the match of a request's host against those names.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tessel/error.h"

namespace platform {

// The ways splitHostPort refuses an address. Each names only the fault; a caller that
// reports one adds the address ("address [::1: missing ']' in address").
inline const tessel::Error ErrMissingPort = tessel::Error::New("missing port in address");
inline const tessel::Error ErrMissingBracket = tessel::Error::New("missing ']' in address");
inline const tessel::Error ErrTooManyColons = tessel::Error::New("too many colons in address");
inline const tessel::Error ErrUnexpectedOpenBracket =
    tessel::Error::New("unexpected '[' in address");
inline const tessel::Error ErrUnexpectedCloseBracket =
    tessel::Error::New("unexpected ']' in address");

// hostPort is an address split into its host and its port, both views of the address.
struct hostPort {
  std::string_view host, port;
};

// splitHostPort splits "host:port" or "[host]:port" at the last colon and removes the
// brackets. A host with a colon must be in brackets, and no other bracket may appear.
// Neither part is checked further: either may be empty.
std::expected<hostPort, tessel::Error> splitHostPort(std::string_view hostport);

// parsePort returns the number of a decimal port from 1 to 65535: ASCII digits only,
// leading zeros allowed, no sign. validPort reports whether there is one.
std::optional<std::uint16_t> parsePort(std::string_view port);
bool validPort(std::string_view port);

// ipLiteral is an IP address in its binary form; an IPv4 address is kept in the first
// four bytes, and the rest are zero.
struct ipLiteral {
  bool v4 = false;
  unsigned char bytes[16] = {};
  friend bool operator==(const ipLiteral&, const ipLiteral&) = default;
};

// parseIPLiteral accepts IPv4 as four dotted decimal octets without leading zeros, and
// IPv6 in its standard text form (an embedded dotted IPv4 tail included), without
// brackets and without a zone. Every byte of s counts: a NUL ends nothing.
std::optional<ipLiteral> parseIPLiteral(std::string_view s);

// unmapped returns ip with an IPv4-mapped IPv6 address (::ffff:a.b.c.d) in its IPv4
// form, the address that a socket bound to it has.
ipLiteral unmapped(const ipLiteral& ip);

// isLoopback holds for 127.0.0.0/8, the same in IPv4-mapped IPv6 form, and ::1.
bool isLoopback(const ipLiteral& ip);

// hostFault names the rule of normalizeAllowedHost that an entry breaks; the caller
// words the message for its own layer.
enum class hostFault {
  invalid,  // empty, or holds NUL, "/", "\", "@", "*", "?" or "#"
  hasPort,  // holds ":" but is not an IPv6 literal
};

// normalizeAllowedHost is the one form of a configured host name, shared by the
// configuration and the handler so that both hold the same bytes: white space trimmed
// (trimSpace), every letter lower-cased as toLower does it (an invalid byte becomes
// U+FFFD), then one pair of enclosing square brackets removed. IPv6 literals keep their
// written form. A request's host matches an entry when toLower of it equals the entry.
std::expected<std::string, hostFault> normalizeAllowedHost(std::string_view entry);

// hostSet holds allowed host names in the form normalizeAllowedHost gives them. Lookups
// ignore ASCII case, so a request's host is compared as if lower-cased without making a
// lower-cased copy of it.
struct asciiFoldHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const;
};
struct asciiFoldEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using hostSet = std::unordered_set<std::string, asciiFoldHash, asciiFoldEqual>;

// hostAllowed reports whether a request's host (the Host field, or the host of an
// absolute-form target) names a host of allowed: with or without a port, which must then
// be a valid one, an IPv6 literal in brackets. Its name matches an entry when toLower of
// it equals the entry; a name holding a byte that normalizeAllowedHost refuses matches
// none.
bool hostAllowed(const hostSet& allowed, std::string_view host);

// hostFaultMessage words fault for entry, quoted as given ("invalid allowed host %q",
// "allowed host %q must not include a port"); each layer puts its own prefix before it.
std::string hostFaultMessage(hostFault fault, std::string_view entry);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_NETADDR_H_
