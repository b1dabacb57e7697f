/*
 * Checks trimming, lower-casing and list quoting against fixed strings, with most of the weight on
 * malformed UTF-8 and on characters just outside the white-space set.
 */
#include "internal/platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(TrimSpace, Table) {
  const struct {
    std::string_view name, in, want;
  } cases[] = {
      {"empty", "", ""},
      {"only white space",
       " \t\n\v\f\r\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000", ""},
      {"ASCII", " \tlocalhost\r\n", "localhost"},
      {"inner white space kept", " a \u3000 b ", "a \u3000 b"},
      {"Unicode white space", "\u00A0Example.TEST\u3000", "Example.TEST"},
      {"line separator", "\u2028x\u2029", "x"},
      {"zero width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"U+1FFF is not white space", "\u1FFFx", "\u1FFFx"},
      {"invalid byte stops the leading trim", " \xA0 x", "\xA0 x"},
      {"invalid byte stops the trailing trim", "x \xA0 ", "x \xA0"},
      {"truncated sequence at the end", "x \xE3\x80", "x \xE3\x80"},
      {"white space after a truncated sequence", "\xE3\x80\u3000", "\xE3\x80"},
      {"continuation bytes only", " \x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"white space after stray continuation bytes", "x\x80\x80\x80\u00A0", "x\x80\x80\x80"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(trimSpace(tc.in), tc.want);
  }
}

// "[" and "@" are the ASCII neighbours of Z and A and must not change. The U+00C9 case needs the
// C.UTF-8 locale: without it toLower leaves that letter as it is.
TEST(ToLower, Table) {
  const struct {
    std::string_view name, in, want;
  } cases[] = {
      {"ASCII", "LocalHost.EXAMPLE:[Z@]", "localhost.example:[z@]"},
      {"non-ASCII letters", "\u00C9T\u00C9.Example", "\u00E9t\u00E9.example"},
      {"no case", "\u65E5\u672C 123", "\u65E5\u672C 123"},
      {"invalid bytes replaced",
       "A\xff"
       "B\xC3",
       "a\uFFFD"
       "b\uFFFD"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(toLower(tc.in), tc.want);
  }
}

// A list holding one empty string must look different from an empty list, which the quotes ensure.
TEST(Quote, List) {
  EXPECT_EQ(quoteList({}), "[]");
  const std::vector<std::string> one = {""};
  EXPECT_EQ(quoteList(one), R"([""])");
  const std::vector<std::string> several = {"serve", "-version", "a b\n"};
  EXPECT_EQ(quoteList(several), R"(["serve" "-version" "a b\n"])");
}

}  // namespace
}  // namespace platform
