/*
 * Table tests for splitting addresses, parsing ports and IP literals, unmapping, the loopback test
 * and the host match. Each test runs its rows through the function under test and traces the row's
 * label or address, so that a failure names its row. The unmapping and loopback tests build their
 * input with parseIPLiteral, so a change in the parser can show up there too.
 */
#include "internal/platform/netaddr.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace platform {
namespace {

// The rows fix what is left to the caller: an empty host, an empty port and the port "http" all
// split without an error, and a zone stays part of the host.
TEST(SplitHostPort, Splits) {
  const struct {
    std::string_view name, in, host, port;
  } cases[] = {
      {"IPv4", "127.0.0.1:8092", "127.0.0.1", "8092"},
      {"name", "localhost:80", "localhost", "80"},
      {"bracketed IPv6", "[::1]:8092", "::1", "8092"},
      {"bracketed zone", "[::1%lo]:80", "::1%lo", "80"},
      {"empty host", ":8092", "", "8092"},
      {"empty port", "localhost:", "localhost", ""},
      {"empty brackets", "[]:80", "", "80"},
      {"port not checked", "h:http", "h", "http"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = splitHostPort(tc.in);
    // The assertion ends the test before a missing value is read, and shows which error came
    // instead.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->host, tc.host);
    EXPECT_EQ(got->port, tc.port);
  }
}

// The expected error depends on the order of the checks. "[::1]]:80" gives the missing port, not
// the stray bracket, because the byte after the first "]" is not a colon and that test comes
// first. "[::1]:80]" passes that test and is caught by the later search for "]".
TEST(SplitHostPort, Refuses) {
  const struct {
    std::string_view name, in;
    // A reference is enough, as the errors are namespace-level constants that outlive the table.
    const tessel::Error& want;
  } cases[] = {
      {"empty", "", ErrMissingPort},
      {"no port", "127.0.0.1", ErrMissingPort},
      {"unbracketed IPv6", "::1:8092", ErrTooManyColons},
      {"unclosed bracket", "[::1:8092", ErrMissingBracket},
      {"bracket without port", "[::1]", ErrMissingPort},
      {"junk after bracket", "[::1]x:80", ErrMissingPort},
      {"two closing brackets", "[::1]]:80", ErrMissingPort},
      {"two colons after bracket", "[::1]::80", ErrTooManyColons},
      {"bracket after port", "[::1]:80]", ErrUnexpectedCloseBracket},
      {"stray closing bracket", "127.0.0.1]:80", ErrUnexpectedCloseBracket},
      {"stray opening bracket", "a[b:80", ErrUnexpectedOpenBracket},
      {"second opening bracket", "[a[b]:80", ErrUnexpectedOpenBracket},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = splitHostPort(tc.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), tc.want);
  }
}

// Zero can stand for a refusal because parsePort never returns it. The row with twenty nines is
// refused at its fifth digit, when the value reaches 99999, so its length does not matter.
TEST(ParsePort, Table) {
  const struct {
    std::string_view name, port;
    unsigned want;  // 0: not a port
  } cases[] = {
      {"lowest", "1", 1},
      {"highest", "65535", 65535},
      {"leading zeros", "000000080", 80},
      {"zero", "0", 0},
      {"zeros", "000", 0},
      {"too large", "65536", 0},
      {"huge", "99999999999999999999", 0},
      {"signed", "+80", 0},
      {"negative", "-1", 0},
      {"empty", "", 0},
      {"service name", "http", 0},
      {"blank", " 80", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(parsePort(tc.port).value_or(0), tc.want);
    EXPECT_EQ(validPort(tc.port), tc.want != 0);
  }
}

// unmapped gives a mapped IPv4 address the IPv4 form and leaves any other as it is.
TEST(Unmapped, Table) {
  const struct {
    std::string_view name, in, want;
  } cases[] = {
      {"mapped", "::ffff:127.0.0.2", "127.0.0.2"},
      {"mapped in hexadecimal", "::FFFF:7F00:1", "127.0.0.1"},
      {"IPv4", "10.0.0.1", "10.0.0.1"},
      {"IPv6", "::1", "::1"},
      {"compatible, not mapped", "::127.0.0.1", "::7f00:1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both sides are dereferenced directly, so every address in the table must be a valid literal.
    // The comparison covers the v4 flag as well as the bytes; "::7f00:1" therefore also shows that
    // a compatible address stays IPv6.
    EXPECT_EQ(unmapped(*parseIPLiteral(tc.in)), *parseIPLiteral(tc.want));
  }
}

// A shorter list in want is filled with zeros, so the IPv4 rows also check that the twelve bytes
// after the address are zero. The mapped row expects v4 to be false: parsing alone does not unmap.
TEST(ParseIPLiteral, Accepted) {
  using bytes = std::array<unsigned char, 16>;
  const struct {
    std::string_view name, in;
    bool v4;
    bytes want;
  } cases[] = {
      {"IPv4", "127.0.0.1", true, {127, 0, 0, 1}},
      {"IPv4 highest", "255.255.255.255", true, {255, 255, 255, 255}},
      {"IPv6 loopback", "::1", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"IPv6 upper case",
       "FE80::AB",
       false,
       {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB}},
      {"IPv6 in full", "1:2:3:4:5:6:7:8", false, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"IPv4-mapped",
       "::ffff:10.0.0.1",
       false,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = parseIPLiteral(tc.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->v4, tc.v4);
    bytes have{};
    // std::array compares by content, which a plain array member does not.
    std::copy(std::begin(got->bytes), std::end(got->bytes), have.begin());
    EXPECT_EQ(have, tc.want);
  }
}

TEST(ParseIPLiteral, Refused) {
  const struct {
    std::string_view name, in;
  } cases[] = {
      {"empty", ""},
      {"name", "localhost"},
      {"leading zeros", "127.000.0.1"},
      {"three octets", "127.0.1"},
      {"octet too large", "256.0.0.1"},
      {"trailing dot", "127.0.0.1."},
      {"blank", " 127.0.0.1"},
      {"NUL inside", std::string_view("127.0.0.1\0x", 11)},
      {"zone", "::1%lo"},
      {"brackets", "[::1]"},
      {"nine groups", "1:2:3:4:5:6:7:8:9"},
      {"two double colons", "1::2::3"},
      {"group too long", "00000::1"},
      {"mapped octet too large", "::ffff:256.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(parseIPLiteral(tc.in).has_value());
  }
}

TEST(IsLoopback, Table) {
  const struct {
    std::string_view ip;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"0:0::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped
      {"::2", false},
      {"::", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ip);
    const auto ip = parseIPLiteral(tc.ip);
    // Without this check a mistyped address would be dereferenced as an empty optional.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(isLoopback(*ip), tc.want);
  }
}

// Names are compared as text once brackets and port are gone, so "[0:0:0:0:0:0:0:1]" does not
// match the entry "::1", and "localhost." does not match "localhost". "[::1]:80]" fails to split,
// loses its outer brackets and is looked up as "::1]:80", which is no entry.
TEST(HostAllowed, Table) {
  // The entries are written in lower case and without brackets, since the set stores them as given
  // and hostAllowed does not normalize them.
  const hostSet allowed = {"localhost", "::1", "key.test", "\u017elu\u0165.test"};
  const struct {
    std::string_view name, host;
    bool want;
  } cases[] = {
      {"upper case", "LOCALHOST", true},
      {"with port", "localhost:8092", true},
      {"lowest port", "localhost:1", true},
      {"highest port", "localhost:65535", true},
      {"port zero", "localhost:0", false},
      {"port too large", "localhost:65536", false},
      {"leading zeros", "localhost:000000080", true},
      {"huge port", "localhost:99999999999999999999", false},
      {"signed port", "localhost:+80", false},
      {"empty port", "localhost:", false},
      {"trailing dot", "localhost.", false},
      {"user information", "user@localhost", false},
      {"path", "localhost/x", false},
      {"backslash", "localhost\\x", false},
      {"nul", std::string_view("local\0host", 10), false},
      {"empty", "", false},
      {"port only", ":8092", false},
      {"bracketed ipv6", "[::1]", true},
      {"bracketed ipv6 with port", "[::1]:8092", true},
      {"bare ipv6", "::1", false},
      {"ipv6 spelled out", "[0:0:0:0:0:0:0:1]", false},
      {"unclosed bracket", "[::1", false},
      {"bracket after port", "[::1]:80]", false},
      {"other host", "example.test", false},
      {"pattern", "local*", false},
      {"query", "localhost?", false},
      {"fragment", "localhost#", false},
      {"non-ASCII upper case", "\u017dLU\u0164.TEST", true},
      {"Kelvin sign lower-cases to k", "\u212Aey.test", true},
      {"surrounding blank", " localhost", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(hostAllowed(allowed, tc.host), tc.want);
  }
}

}  // namespace
}  // namespace platform
