#include "internal/platform/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform {
namespace {

const std::string host = "Host: a.test\r\n";

// The path is the target's path with its percent-escapes decoded and nothing else: "+"
// stays as it is, the query is not decoded, and one malformed escape refuses the request.
TEST(RequestParser, PathIsPercentDecoded) {
  const struct {
    std::string_view name, target;
    int status;
    std::string_view path, rawQuery;
  } cases[] = {
      {"plain", "/docs/", 0, "/docs/", ""},
      {"escaped letter", "/%64ocs/", 0, "/docs/", ""},
      {"either case of hex digit", "/%2f%2F", 0, "///", ""},
      {"space and NUL", "/a%20b%00", 0, std::string_view("/a b\0", 5), ""},
      {"escaped percent sign decoded once", "/%2541", 0, "/%41", ""},
      {"plus kept", "/a+b", 0, "/a+b", ""},
      {"query left raw", "/a?x=%41+b", 0, "/a", "x=%41+b"},
      {"bad hex digit", "/a%zz", 400, "", ""},
      {"escape cut short", "/a%2", 400, "", ""},
      {"lone percent sign", "/a%", 400, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string head = "GET " + std::string(tc.target) + " HTTP/1.1\r\n" + host + "\r\n";
    Request r;
    Framing f;
    ASSERT_EQ(parseHead(head, r, f), tc.status);
    if (tc.status != 0) continue;
    EXPECT_EQ(r.Path, tc.path);
    EXPECT_EQ(r.RawQuery, tc.rawQuery);
  }
}

}  // namespace
}  // namespace platform
