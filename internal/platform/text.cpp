/*
 * Works on UTF-8 text one decoded character at a time, for trimming and lower-casing, and builds
 * the quoted lists and system messages used for display. Trimming only narrows the caller's view
 * and so allocates nothing, while the other functions return new strings.
 */
#include "internal/platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <system_error>

#include "tessel/text.h"

namespace platform {

using tessel::appendRune;
using tessel::decodedRune;
using tessel::decodeRune;
using tessel::isSpace;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);
    if (!d.valid || !isSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Step back to the first byte of the last character: at most three continuation bytes.
    std::size_t start = s.size() - 1;
    // At most four bytes are looked at, the longest UTF-8 sequence, so a long run of continuation
    // bytes is not scanned back to its start.
    while (start > 0 && s.size() - start < 4 &&
           tessel::isContinuationByte(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    const decodedRune d = decodeRune(s.substr(start));
    if (!d.valid || start + d.size != s.size() || !isSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

namespace {

// utf8Locale is the C library's UTF-8 character classification, or null where the
// system has none; then only ASCII letters are lower-cased.
locale_t utf8Locale() {
  // Created on the first call and kept for the life of the process; the static makes concurrent
  // first calls wait for one result.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(tessel::asciiLower(static_cast<char>(r)));
  const locale_t loc = utf8Locale();
  if (loc == locale_t(nullptr)) return r;
  const wint_t lower = towlower_l(static_cast<wint_t>(r), loc);
  // A result that is a surrogate or lies above U+10FFFF has no UTF-8 form, so r is kept.
  if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) return r;
  return static_cast<char32_t>(lower);
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);
    appendRune(out, d.valid ? lowerRune(d.rune) : 0xFFFD);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string quoteList(std::span<const std::string> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += tessel::quote(list[i]);
  }
  out += ']';
  return out;
}

std::string sysMessage(int e) {
  std::string m = std::system_category().message(e);
  const auto isUpper = [](char c) { return c != tessel::asciiLower(c); };
  // A capital followed by another capital is left alone: "Address in use" becomes "address in
  // use", but a text starting with "RPC" keeps its acronym.
  if (!m.empty() && isUpper(m[0]) && (m.size() < 2 || !isUpper(m[1])))
    m[0] = tessel::asciiLower(m[0]);
  return m;
}

tessel::Error sysError(std::string_view op, int e) {
  return tessel::Error::New(std::string(op) + ": " + sysMessage(e));
}

}  // namespace platform
