#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace version {
namespace {

TEST(Version, String) {
  EXPECT_EQ(String(), std::string(Version) + " (commit " + std::string(Commit) + ", built " +
                          std::string(BuildTime) + ")");
  EXPECT_TRUE(
      std::regex_match(String(), std::regex(R"(v0\.1\.0-preview\.32 \(commit [0-9a-f]{40}, )"
                                            R"(built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\))")))
      << String();
}

}  // namespace
}  // namespace version
