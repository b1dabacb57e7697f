/*
 * Decodes and encodes UTF-8 one character at a time, and builds trimming and lower-casing on that.
 * decodeRune turns malformed input into a one-byte invalid result, so toLower can step over it,
 * while trimSpace stops there. trimSpace returns a view into its argument, whereas toLower builds
 * a new string. Case mapping beyond ASCII comes from a C library locale that is created once and
 * kept.
 */
#include "internal/config/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace config {

decodedRune decodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  char32_t r = 0;
  char32_t min = 0;
  // Lead bytes C0 and C1 could only start overlong forms, and those above F4 only values past
  // U+10FFFF, so they fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (s.size() < size) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: E2 80 8B gives 0x2, then 0x80, then 0x200B.
    r = (r << 6) | (byte(i) & 0x3F);
  }
  // min catches overlong forms that the lead byte allows, such as E0 80 AF, whose value 0x2F is
  // below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, size, true};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);
    if (!d.valid || !isSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Step back to the first byte of the last character: at most three continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const decodedRune d = decodeRune(s.substr(start));
    // The decoded character must reach exactly to the end. With C3 A9 80 the step back lands on
    // C3, but the character takes two of the three bytes, so trimming stops.
    if (!d.valid || start + d.size != s.size() || !isSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

namespace {

// utf8Locale is the C library's UTF-8 character classification, or null where the
// system has none; then only ASCII letters are lower-cased.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const locale_t loc = utf8Locale();
  if (loc == locale_t(nullptr)) return r;
  const wint_t lower = towlower_l(static_cast<wint_t>(r), loc);
  // A result that is no encodable character is dropped in favour of r, so appendRune is not handed
  // a surrogate or a value past U+10FFFF.
  if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) return r;
  return static_cast<char32_t>(lower);
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  // A first guess only: each invalid byte becomes the three bytes of U+FFFD, so out can outgrow s.
  out.reserve(s.size());
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);
    appendRune(out, d.valid ? lowerRune(d.rune) : 0xFFFD);
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace config
