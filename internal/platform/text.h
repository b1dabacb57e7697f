#ifndef INTERNAL_PLATFORM_TEXT_H_
#define INTERNAL_PLATFORM_TEXT_H_

// Text operations over UTF-8: decoding and encoding characters, white space, lower-casing
// and the double-quoted form that messages use to name a value someone supplied.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// decodedRune is the first character of a text. An invalid or truncated sequence, an
// overlong form or a surrogate is reported as one invalid byte with rune U+FFFD, so
// decoding always advances.
struct decodedRune {
  char32_t rune = 0;
  std::size_t size = 0;
  bool valid = false;
};

// decodeRune decodes the first character of s, which must not be empty.
decodedRune decodeRune(std::string_view s);

// validUTF8 reports whether every byte of s belongs to a valid character.
bool validUTF8(std::string_view s);

// appendRune appends r, a Unicode scalar value, encoded as UTF-8.
void appendRune(std::string& out, char32_t r);

// isSpace reports whether r is white space: the ASCII spaces, U+0085, U+00A0 and the
// Unicode space separators, line and paragraph separators.
bool isSpace(char32_t r);

// trimSpace returns s without leading and trailing white space (see isSpace). A byte that
// is not valid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// toLower returns s with every letter in lower case. Bytes that are not valid UTF-8 are
// replaced with U+FFFD, so the result is always valid UTF-8.
std::string toLower(std::string_view s);

// asciiLower lower-cases c if it is an ASCII capital letter and returns every other byte
// unchanged, so it never alters a byte of a multi-byte character.
constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// asciiLowerCopy returns s with its ASCII capital letters lower-cased and every other
// byte, valid UTF-8 or not, as it was.
std::string asciiLowerCopy(std::string_view s);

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

// quoteList returns "[", each element quoted by quote and separated by one space, then "]".
std::string quoteList(std::span<const std::string> list);

// sysMessage is the system's text for errno value e, starting in lower case like every
// other message ("address already in use").
std::string sysMessage(int e);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_TEXT_H_
