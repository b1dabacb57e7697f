/*
 * Checks path escaping byte by byte, covering both the characters kept bare and those that must
 * become a percent sign and two digits.
 */
#include "internal/platform/urlpath.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// The controls case passes its length of 4 because a view built from a plain literal would end at
// the NUL. U+00E9 is two bytes in UTF-8, hence two escapes.
TEST(EscapePath, Table) {
  const struct {
    std::string_view name, in, want;
  } cases[] = {
      {"empty", "", ""},
      {"kept characters", "/Az09-_.~$&+,/:;=@", "/Az09-_.~$&+,/:;=@"},
      {"space", "/a b.git", "/a%20b.git"},
      {"non-ASCII in upper-case hexadecimal", "/\u00E9t\u00E9", "/%C3%A9t%C3%A9"},
      {"percent sign", "/100%", "/100%25"},
      {"query and fragment marks", "/a?b#c", "/a%3Fb%23c"},
      {"sub-delimiters that are escaped", "/!'()*", "/%21%27%28%29%2A"},
      {"controls", std::string_view("/\0\n\x7f", 4), "/%00%0A%7F"},
      {"invalid UTF-8 byte", "/\xff", "/%FF"},
      {"brackets and backslash", "/[\\]", "/%5B%5C%5D"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(escapePath(tc.in), tc.want);
  }
}

}  // namespace
}  // namespace platform
