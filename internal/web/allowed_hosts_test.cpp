/*
 * Runs each host name through both layers that normalise it, then through the test that decides
 * whether a request is served or gets 421. Each row passes its configured text to config::Parse
 * and, separately, to normalizeHosts, and compares both with one expected form. A handler built
 * from the parsed list then judges the raw request hosts.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/identity/identity.h"
#include "internal/web/handler.h"
#include "internal/web/handler_internal.h"

namespace web {
namespace {

// One table of configured hosts, each with request hosts that must and must not match
// it. The configuration's list, the handler's set and its host test must agree on every
// one, non-ASCII names included: a host is configured once and checked at both layers.
TEST(AllowedHosts, ConfigurationAndHandlerAgree) {
  // Request hosts are held to more than configured ones: the padding of " LocalHost " is dropped,
  // yet " localhost" in a request is refused. Each invalid byte becomes one U+FFFD, so \xFE
  // matches a configured \xFF, but two bad bytes do not. IPv6 is compared as text, so the long
  // form of ::1 is refused.
  const struct {
    std::string_view name, configured, normal;
    std::vector<std::string_view> allowed, refused;
  } cases[] = {
      {"ASCII",
       " LocalHost ",
       "localhost",
       {"localhost", "LOCALHOST", "localhost:8092"},
       {" localhost", "localhost."}},
      {"non-ASCII capital",
       "\u00C9XAMPLE.test",
       "\u00E9xample.test",
       {"\u00E9xample.test", "\u00C9XAMPLE.test", "\u00C9xample.TEST:443"},
       {"example.test", "e\u0301xample.test"}},
      {"capital sharp s",
       "\u00A0STRA\u1E9EE.test\u3000",
       "stra\u00DFe.test",
       {"stra\u00DFe.test", "STRA\u1E9EE.TEST"},
       {"strasse.test", "STRASSE.test"}},
      {"Kelvin sign",
       "\u212Aelvin.test",
       "kelvin.test",
       {"kelvin.test", "Kelvin.test", "\u212Aelvin.test"},
       {"\u212Aelvin.test."}},
      {"invalid byte",
       "bad\xFF.test",
       "bad\uFFFD.test",
       {"bad\xFF.test", "BAD\xFE.test", "bad\uFFFD.test"},
       {"bad.test", "bad\xFF\xFF.test"}},
      {"bracketed IPv6", "[::1]", "::1", {"[::1]", "[::1]:8092"}, {"::1", "[0:0:0:0:0:0:0:1]"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::vector<std::string> args = {"--allowed-hosts=" + std::string(tc.configured)};
    const auto cfg = config::Parse(args, [](std::string_view) { return std::string(); });
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->AllowedHosts, std::vector<std::string>{std::string(tc.normal)});

    // The raw text skips the configuration here, so its normalising cannot hide a difference in
    // the handler's.
    const std::vector<std::string> raw = {std::string(tc.configured)};
    const auto set = normalizeHosts(raw);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    EXPECT_EQ(*set, platform::hostSet{std::string(tc.normal)});
    // Normalising twice must change nothing, because the handler receives hosts that the
    // configuration has already normalised.
    const auto again = normalizeHosts(cfg->AllowedHosts);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, *set);

    const auto h = New(cfg->AllowedHosts, identity::SourceRepository, nullptr, nullptr);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    for (std::string_view host : tc.allowed) {
      SCOPED_TRACE(host);
      EXPECT_TRUE(preparedCatalogue(**h).hostAllowed(host));
    }
    for (std::string_view host : tc.refused) {
      SCOPED_TRACE(host);
      EXPECT_FALSE(preparedCatalogue(**h).hostAllowed(host));
    }
  }
}

}  // namespace
}  // namespace web
