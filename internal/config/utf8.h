#ifndef INTERNAL_CONFIG_UTF8_H_
#define INTERNAL_CONFIG_UTF8_H_

// The few UTF-8 text operations configuration needs: decoding, trimming and lower-casing.

#include <cstddef>
#include <string>
#include <string_view>

namespace config {

// decodedRune is the first character of a text. An invalid or truncated sequence, an
// overlong form or a surrogate is reported as one invalid byte, so decoding always
// advances.
struct decodedRune {
  char32_t rune = 0;
  std::size_t size = 0;
  bool valid = false;
};

// decodeRune decodes the first character of s, which must not be empty.
decodedRune decodeRune(std::string_view s);

// appendRune appends r encoded as UTF-8.
void appendRune(std::string& out, char32_t r);

// isSpace reports whether r is white space: the ASCII spaces, U+0085, U+00A0 and the
// Unicode space separators, line and paragraph separators.
bool isSpace(char32_t r);

// trimSpace returns s without leading and trailing white space (see isSpace).
std::string_view trimSpace(std::string_view s);

// toLower returns s with every letter in lower case. Bytes that are not valid UTF-8 are
// replaced with U+FFFD, so the result is always valid UTF-8.
std::string toLower(std::string_view s);

}  // namespace config

#endif  // INTERNAL_CONFIG_UTF8_H_
