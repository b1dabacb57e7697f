#include "tools/tesselgen/generate.h"

#include <gtest/gtest.h>

namespace tesselgen {
namespace {

TEST(GenerateTest, RefusesANameWithoutExtension) {
  std::expected<Generated, Diagnostic> g = Generate("dir/page.html", "");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().String(), "dir/page.html:1:1: a template's file name ends in .tessel");
}

}  // namespace
}  // namespace tesselgen
