#include "internal/platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(DecodeRune, Table) {
  const struct {
    std::string_view name, in;
    char32_t rune;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"ASCII", "a\xff", U'a', 1, true},
      {"NUL", std::string_view("\0", 1), 0, 1, true},
      {"two bytes", "\u00E9x", 0xE9, 2, true},
      {"three bytes", "\u65E5", 0x65E5, 3, true},
      {"four bytes", "\U0001F600", 0x1F600, 4, true},
      {"highest", "\U0010FFFF", 0x10FFFF, 4, true},
      {"encoded replacement character", "\uFFFD", 0xFFFD, 3, true},
      {"lone continuation byte", "\x80", 0xFFFD, 1, false},
      {"truncated", "\xE6\x97", 0xFFFD, 1, false},
      {"bad continuation", "\xC3(", 0xFFFD, 1, false},
      {"overlong two bytes", "\xC0\xAF", 0xFFFD, 1, false},
      {"overlong three bytes", "\xE0\x80\xAF", 0xFFFD, 1, false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"no such lead byte", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const decodedRune got = decodeRune(tc.in);
    EXPECT_EQ(got.rune, tc.rune);
    EXPECT_EQ(got.size, tc.size);
    EXPECT_EQ(got.valid, tc.valid);
  }
}

TEST(ValidUTF8, Table) {
  const struct {
    std::string_view name, in;
    bool want;
  } cases[] = {
      {"empty", "", true},
      {"mixed", "p::after { content: \"\u2014\U0001F600\"; }", true},
      {"NUL", std::string_view("a\0b", 3), true},
      {"invalid at the end", "abc\xC3", false},
      {"invalid in the middle",
       "a\xff"
       "b",
       false},
      {"surrogate", "\xED\xBF\xBF", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(validUTF8(tc.in), tc.want);
  }
}

TEST(AppendRune, EncodingBoundaries) {
  const struct {
    char32_t r;
    std::string_view want;
  } cases[] = {
      {0, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<unsigned>(tc.r));
    std::string out = "x";
    appendRune(out, tc.r);
    EXPECT_EQ(out, "x" + std::string(tc.want));
  }
}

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

TEST(AsciiLowerCopy, OnlyASCIILettersChange) {
  EXPECT_EQ(asciiLowerCopy("LocalHost.EXAMPLE:[Z@]"), "localhost.example:[z@]");
  EXPECT_EQ(asciiLowerCopy("\u00C9T\u00C9\xff"), "\u00C9t\u00C9\xff");
  EXPECT_EQ(asciiLowerCopy(std::string_view("A\0B", 3)), std::string_view("a\0b", 3));
}

TEST(Quote, Escapes) {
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
  const std::vector<std::string> one = {""};
  EXPECT_EQ(quoteList(one), R"([""])");
  const std::vector<std::string> several = {"serve", "-version", "a b\n"};
  EXPECT_EQ(quoteList(several), R"(["serve" "-version" "a b\n"])");
}

}  // namespace
}  // namespace platform
