#ifndef TESSEL_TEXT_H_
#define TESSEL_TEXT_H_

// The byte-level text rules every layer shares: decoding and validating UTF-8, the ASCII
// letter and digit classes with their case folding, hexadecimal digits, and the
// double-quoted form that messages use to name a value someone supplied. This library
// depends on nothing but the standard library, so the runtime, the server layer and the
// generator can all use it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

// decodedRune is the first character of a text. An invalid or truncated sequence, an
// overlong form or a surrogate is reported as one invalid byte with rune U+FFFD, so
// decoding always advances.
struct decodedRune {
  char32_t rune = 0;
  std::size_t size = 0;
  bool valid = false;
};

// isContinuationByte reports whether c may only follow the first byte of a character.
constexpr bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// decodeRune decodes the first character of s, which must not be empty, by the strict
// rules: shortest form only, no surrogates, nothing above U+10FFFF.
decodedRune decodeRune(std::string_view s);

// validUTF8 reports whether every byte of s belongs to a valid character.
bool validUTF8(std::string_view s);

// appendRune appends r, a Unicode scalar value, encoded as UTF-8.
void appendRune(std::string& out, char32_t r);

// isSpace reports whether r is white space: the ASCII spaces, U+0085, U+00A0 and the
// Unicode space separators, line and paragraph separators.
bool isSpace(char32_t r);

// isASCII reports whether every byte of s is below 0x80.
constexpr bool isASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// isASCIIDigit reports whether c is one of the ASCII digits 0 to 9.
constexpr bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// isASCIIAlpha reports whether c is an ASCII letter, either case.
constexpr bool isASCIIAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// asciiLower lower-cases c if it is an ASCII capital letter and returns every other byte
// unchanged, so it never alters a byte of a multi-byte character.
constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// asciiUpper is asciiLower the other way round: only ASCII small letters change.
constexpr char asciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// asciiLowerCopy returns s with its ASCII capital letters lower-cased and every other
// byte, valid UTF-8 or not, as it was.
std::string asciiLowerCopy(std::string_view s);

// asciiEqualFold reports whether a and b are equal once their ASCII letters are
// lower-cased: the comparison of header names, schemes and other protocol tokens.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// hexDigitValue is the value of c as a hexadecimal digit, either case, or -1 when c is
// not one.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// appendHex appends the low 4 * digits bits of v as that many lower-case hexadecimal
// digits.
void appendHex(std::string& out, std::uint32_t v, int digits);

// isPrint reports whether quote shows r as it is: every character but the controls,
// format characters, separators other than the ASCII space, surrogates, private use and
// noncharacters.
bool isPrint(char32_t r);

// quote returns s in double quotes. A double quote and a backslash are escaped with a
// backslash; printable characters (isPrint) are kept as written; \a \b \f \n \r \t \v use
// their short escapes; other ASCII characters and bytes that are not valid UTF-8 become
// \xhh, other characters \uhhhh or \Uhhhhhhhh. The result is plain text whatever s holds,
// so a message can never carry a raw line break or terminal control.
std::string quote(std::string_view s);

}  // namespace tessel

#endif  // TESSEL_TEXT_H_
