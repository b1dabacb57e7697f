/*
 * Checks the exact text that quote and quoteList return, from plain words through control and
 * non-printable characters to malformed UTF-8.
 */
#include "internal/config/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config {
namespace {

TEST(Quote, Escapes) {
  // In the raw string literals a backslash is one character of the expected text. The NUL case
  // gives its length, 3, because a view made from a bare literal would end at the first NUL.
  // Malformed sequences are escaped byte by byte: the two bytes C0 AF give two \x escapes, not one
  // replacement character.
  const struct {
    std::string_view name, in, want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "localhost:8092", R"("localhost:8092")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", std::string_view("a\0b", 3), R"("a\x00b")"},
      {"other controls", "\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "\u00A0", R"("\u00a0")"},
      {"zero width space", "a\u200Bb", R"("a\u200bb")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"byte order mark", "\uFEFF", R"("\ufeff")"},
      {"noncharacter", "\uFFFF", R"("\uffff")"},
      {"private use in plane 15", "\U000F0000", R"("\U000f0000")"},
      {"tag character", "\U000E0041", R"("\U000e0041")"},
      {"printable UTF-8 kept", "\u00E9t\u00E9 \u65E5\u672C \U0001F600",
       "\"\u00E9t\u00E9 \u65E5\u672C \U0001F600\""},
      {"single quote kept", "it's", R"("it's")"},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xC3", R"("\xc3")"},
      {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(quote(tc.in), tc.want);
  }
}

TEST(Quote, List) {
  EXPECT_EQ(quoteList({}), "[]");
  // One empty element must still show as "", which tells this list from the empty one above.
  const std::vector<std::string> one = {""};
  EXPECT_EQ(quoteList(one), R"([""])");
  const std::vector<std::string> several = {"serve", "-version", "a b\n"};
  EXPECT_EQ(quoteList(several), R"(["serve" "-version" "a b\n"])");
}

}  // namespace
}  // namespace config
