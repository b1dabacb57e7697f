/*
 * Pins the text rules at their edges: the first and last character of each encoded length, the
 * bytes next to each ASCII class, and the characters that quote must escape. Most tests are tables
 * whose rows carry a name for SCOPED_TRACE, so a failure says which row broke while the others
 * still run. Inputs holding a NUL are built with an explicit length, because a string_view made
 * from a plain literal would stop there.
 */
#include "tessel/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessel {
namespace {

// The first row ends in a bad byte to show that only the first character is judged. The encoded
// U+FFFD row has the same rune as an invalid byte, so size 3 and valid are what tell them apart.
// The three overlong rows would each give 0x2F, a slash, if the short form were not enforced; the
// surrogate row would give 0xD800 and the one after it 0x110000.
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

// The bad byte is placed at the end and in the middle, so a check that stopped early would be
// caught. The middle row splits its literal because "\xffb" would be read as one longer
// hexadecimal escape.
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

// The rows pair the last value of one encoded length with the first of the next: 0x7F and 0x80,
// 0x7FF and 0x800, 0xFFFF and 0x10000.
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
    // Starting from a non-empty string shows that the bytes are appended and that what was there
    // stays.
    std::string out = "x";
    appendRune(out, tc.r);
    EXPECT_EQ(out, "x" + std::string(tc.want));
  }
}

TEST(ASCII, Classes) {
  // Counting over all 256 byte values catches a stray member anywhere, including bytes from 0x80
  // up: 26 + 26 letters, 10 digits, and 10 + 6 + 6 hexadecimal digits.
  int alpha = 0, digits = 0, hex = 0;
  for (int c = 0; c < 256; ++c) {
    alpha += isASCIIAlpha(static_cast<char>(c)) ? 1 : 0;
    digits += isASCIIDigit(static_cast<char>(c)) ? 1 : 0;
    hex += hexDigitValue(static_cast<char>(c)) >= 0 ? 1 : 0;
  }
  EXPECT_EQ(alpha, 52);
  EXPECT_EQ(digits, 10);
  EXPECT_EQ(hex, 22);
  // A count alone could be right for a shifted range, so the ends of each range and the characters
  // just outside them are checked too.
  EXPECT_TRUE(isASCIIAlpha('a') && isASCIIAlpha('z') && isASCIIAlpha('A') && isASCIIAlpha('Z'));
  EXPECT_FALSE(isASCIIAlpha('@') || isASCIIAlpha('[') || isASCIIAlpha('`') || isASCIIAlpha('{'));
  EXPECT_FALSE(isASCIIDigit('/') || isASCIIDigit(':'));
  const struct {
    char c;
    int want;
  } digitCases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                    {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (const auto& tc : digitCases) {
    SCOPED_TRACE(tc.c);
    EXPECT_EQ(hexDigitValue(tc.c), tc.want);
  }
  EXPECT_TRUE(isASCII("Host: a.test\r\n"));
  EXPECT_FALSE(isASCII("caf\u00E9"));
  EXPECT_FALSE(isASCII("\x80"));
}

// The pairs @ and `, [ and {, and the last bytes of U+00C9 and U+00E9 (89 and A9) differ by 0x20,
// just as A and a do. A fold that only masked that bit would wrongly call them equal.
TEST(ASCII, CaseFolding) {
  const struct {
    std::string_view name, a, b;
    bool want;
  } cases[] = {
      {"same", "Content-Length", "Content-Length", true},
      {"mixed case", "content-LENGTH", "Content-Length", true},
      {"different length", "Host", "Hosts", false},
      {"empty", "", "", true},
      {"only ASCII letters fold", "\u00C9", "\u00E9", false},
      {"bytes next to the letters differ", "@[`{", "`{@[", false},
      {"NUL kept", std::string_view("a\0", 2), std::string_view("A\0", 2), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(asciiEqualFold(tc.a, tc.b), tc.want);
    // Swapping the arguments shows that the comparison is symmetric.
    EXPECT_EQ(asciiEqualFold(tc.b, tc.a), tc.want);
  }
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool upper = ch >= 'A' && ch <= 'Z', lower = ch >= 'a' && ch <= 'z';
    // Capital and small letters lie 32 apart, so 65 (A) must become 97 (a). The message prints c
    // as a number, since many of these bytes have no visible form.
    EXPECT_EQ(asciiLower(ch), upper ? static_cast<char>(c + 32) : ch) << c;
    EXPECT_EQ(asciiUpper(ch), lower ? static_cast<char>(c - 32) : ch) << c;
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

// Format characters beyond the common ones, noncharacters inside a plane and the unassigned
// U+2065 among the format characters are escaped: a quoted value shows as written only
// letters, marks, numbers, punctuation, symbols and the ASCII space.
TEST(Quote, PrintableSet) {
  // The last two rows guard against ranges that reach too far: U+2070 directly follows the range
  // 205F..206F, and U+E01EF lies between E0020..E007F and F0000..10FFFF, so both must be kept.
  const struct {
    std::string_view name, in, want;
  } cases[] = {
      {"Arabic number sign", "\u0600", R"("\u0600")"},
      {"Arabic letter mark", "\u061C", R"("\u061c")"},
      {"Syriac abbreviation mark", "\u070F", R"("\u070f")"},
      {"Mongolian vowel separator", "\u180E", R"("\u180e")"},
      {"unassigned U+2065", "\u2065", R"("\u2065")"},
      {"noncharacter U+FDD0", "\uFDD0", R"("\ufdd0")"},
      {"Kaithi number sign", "\U000110BD", R"("\U000110bd")"},
      {"Egyptian hieroglyph joiner", "\U00013430", R"("\U00013430")"},
      {"musical symbol begin beam", "\U0001D173", R"("\U0001d173")"},
      {"language tag", "\U000E0001", R"("\U000e0001")"},
      {"word joiner", "\u2060", R"("\u2060")"},
      {"letters, marks and symbols kept", "e\u0301\u20AC\u2070", "\"e\u0301\u20AC\u2070\""},
      {"variation selector kept", "\U000E01EF", "\"\U000E01EF\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(quote(tc.in), tc.want);
  }
}

}  // namespace
}  // namespace tessel
