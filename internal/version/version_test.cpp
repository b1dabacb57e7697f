#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <string>

namespace version {
namespace {

// matchesShape reports whether s has the shape of pattern, where '9' stands for a decimal
// digit, 'f' for a lower-case hexadecimal digit, and any other byte for itself.
bool matchesShape(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    const bool ok = pattern[i] == '9'   ? digit
                    : pattern[i] == 'f' ? digit || (c >= 'a' && c <= 'f')
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

TEST(Version, String) {
  EXPECT_TRUE(matchesShape(Commit, std::string(40, 'f'))) << Commit;
  EXPECT_TRUE(matchesShape(BuildTime, "9999-99-99T99:99:99Z")) << BuildTime;
  EXPECT_EQ(String(), "v0.1.0-preview.32 (commit " + std::string(Commit) + ", built " +
                          std::string(BuildTime) + ")");
}

}  // namespace
}  // namespace version
