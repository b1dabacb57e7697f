#include "tessel/write.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessel {

TrustedCSS TrustCSS(std::string s) { return TrustedCSS(std::move(s)); }
TrustedHTML TrustHTML(std::string s) { return TrustedHTML(std::move(s)); }
TrustedJS TrustJS(std::string s) { return TrustedJS(std::move(s)); }
TrustedURL TrustURL(std::string s) { return TrustedURL(std::move(s)); }

namespace {

// replacementChar is U+FFFD, which stands in for every repaired run and every NUL.
constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// The one escaping table: five bytes become entities, every other byte stands for itself.
// Numeric entities for the quotes are understood in every HTML context and by XML too.
constexpr std::array<std::string_view, 256> htmlEscapes = [] {
  std::array<std::string_view, 256> t{};
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  return t;
}();

// Byte classes a scan stops at. Which ones matter depends on the caller: normalisation
// stops at NUL and non-ASCII bytes, escaping also at the five table bytes.
enum : unsigned char { stopEscape = 1, stopNUL = 2, stopNonASCII = 4 };

constexpr std::array<unsigned char, 256> byteClass = [] {
  std::array<unsigned char, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    if (!htmlEscapes[c].empty()) t[c] |= stopEscape;
    if (c >= 0x80) t[c] |= stopNonASCII;
  }
  t[0] |= stopNUL;
  return t;
}();

// A rune is one decoded code point and the number of bytes it took; size 0 marks a byte
// that does not begin a complete, valid sequence.
struct Rune {
  char32_t cp = 0;
  std::size_t size = 0;
};

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// decodeRune decodes the sequence at s[i] by the strict rules: shortest form only, no
// surrogates, nothing above U+10FFFF, and a truncated sequence is invalid.
Rune decodeRune(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = at(0);
  if (c < 0x80) return {c, 1};
  if (c < 0xC2) return {};  // a continuation byte, or the lead of an overlong pair
  if (c < 0xE0) {
    if (left < 2 || !isContinuation(at(1))) return {};
    return {static_cast<char32_t>((c & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (c < 0xF0) {
    // E0 needs A0..BF next (shortest form); ED needs 80..9F (no surrogates).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (left < 3 || at(1) < lo || at(1) > hi || !isContinuation(at(2))) return {};
    return {static_cast<char32_t>((c & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (c < 0xF5) {
    // F0 needs 90..BF next (shortest form); F4 needs 80..8F (at most U+10FFFF).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || at(1) < lo || at(1) > hi || !isContinuation(at(2)) || !isContinuation(at(3))) {
      return {};
    }
    return {static_cast<char32_t>((c & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return {};
}

// asciiRunLength counts the leading bytes of s that are ASCII and outside stopAt, eight
// at a time while it can: clean text is the common case and must cost little.
std::size_t asciiRunLength(std::string_view s, unsigned char stopAt) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const auto hasByte = [](std::uint64_t v, unsigned char b) {
    const std::uint64_t x = v ^ (ones * b);
    return ((x - ones) & ~x & highs) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, sizeof v);
    if ((v & highs) != 0 || hasByte(v, 0)) break;
    if ((stopAt & stopEscape) != 0 && (hasByte(v, '&') || hasByte(v, '\'') || hasByte(v, '<') ||
                                       hasByte(v, '>') || hasByte(v, '"'))) {
      break;
    }
  }
  while (i < s.size() && (byteClass[static_cast<unsigned char>(s[i])] & stopAt) == 0) ++i;
  return i;
}

// cleanLength counts the leading bytes of s that need no work: ASCII outside stopAt and
// complete, valid multi-byte sequences.
std::size_t cleanLength(std::string_view s, unsigned char stopAt) {
  stopAt |= stopNonASCII;
  std::size_t i = 0;
  while (true) {
    i += asciiRunLength(s.substr(i), stopAt);
    if (i == s.size() || static_cast<unsigned char>(s[i]) < 0x80) return i;
    const std::size_t n = decodeRune(s, i).size;
    if (n == 0) return i;
    i += n;
  }
}

// invalidRunLength counts the maximal run of bytes at the start of s that each fail to
// begin a valid sequence. ASCII, NUL included, is always valid.
std::size_t invalidRunLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80 && decodeRune(s, i).size == 0) {
    ++i;
  }
  return i;
}

// appendRepaired appends s to out with invalid runs and NULs replaced and, when stopAt
// holds stopEscape, the five table bytes escaped. Both happen in one pass: U+FFFD holds
// none of the five bytes and escaping never breaks a sequence, so the order of the two
// steps cannot show.
void appendRepaired(std::string& out, std::string_view s, unsigned char stopAt) {
  while (!s.empty()) {
    const std::size_t clean = cleanLength(s, stopAt);
    out.append(s.substr(0, clean));
    s.remove_prefix(clean);
    if (s.empty()) return;
    const auto c = static_cast<unsigned char>(s.front());
    if (c == 0) {
      out.append(replacementChar);
      s.remove_prefix(1);
    } else if (c < 0x80) {
      out.append(htmlEscapes[c]);
      s.remove_prefix(1);
    } else {
      out.append(replacementChar);
      s.remove_prefix(invalidRunLength(s));
    }
  }
}

// isURLSpace reports the characters trimmed from both ends of a URL: Unicode white space
// and the byte-order mark, which browsers drop or ignore around an attribute value.
bool isURLSpace(char32_t r) {
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return (r >= 0x09 && r <= 0x0D) || r == 0x20 || (r >= 0x2000 && r <= 0x200A);
  }
}

// trimURLSpace removes URL space from both ends of valid UTF-8 text.
std::string_view trimURLSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decodeRune(s, 0);
    if (!isURLSpace(r.cp)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && isContinuation(static_cast<unsigned char>(s[start]))) --start;
    if (!isURLSpace(decodeRune(s, start).cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// hasControl reports a code point below U+0020 or U+007F. In valid UTF-8 every byte of a
// multi-byte sequence is at least 0x80, so a byte scan finds exactly those code points.
bool hasControl(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool allowedScheme(std::string_view lower) {
  return lower == "tel" || lower == "http" || lower == "https" || lower == "mailto";
}

// isGraphicRune approximates which code points show as themselves in a quoted string:
// controls, white space other than the ASCII space, format characters, private use and
// non-characters are escaped instead, so the text cannot hide what it holds.
bool isGraphicRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0x20) return true;
  if (isURLSpace(r) || r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F)) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r >= 0xF0000) return false;
  return (r & 0xFFFE) != 0xFFFE;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  constexpr std::string_view hex = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

// quote writes s as a double-quoted string with backslash escapes: the quote and the
// backslash, the C escapes, \x for other ASCII controls and for bytes that are not
// UTF-8, \u or \U for other characters that are not graphic.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = decodeRune(s, i);
    if (r.size == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r.cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isGraphicRune(r.cp)) {
          out.append(s.substr(i, r.size));
        } else if (r.cp < 0x80) {
          out += "\\x";
          appendHex(out, r.cp, 2);
        } else if (r.cp < 0x10000) {
          out += "\\u";
          appendHex(out, r.cp, 4);
        } else {
          out += "\\U";
          appendHex(out, r.cp, 8);
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace

std::string URLSafetyError::Error() const {
  std::string message(ErrUnsafeURL.Message());
  if (!Scheme.empty()) {
    message += ": scheme ";
    message += quote(Scheme);
    message += " is not allowed";
  } else if (!Reason.empty()) {
    message += ": ";
    message += Reason;
  }
  return message;
}

tessel::Error URLSafetyError::AsError() const {
  return tessel::Error::WithDetail(Error(), *this, ErrUnsafeURL);
}

std::string normalizeText(std::string_view s) {
  const std::size_t clean = cleanLength(s, stopNUL);
  std::string out;
  if (clean == s.size()) {
    out.assign(s);
    return out;
  }
  out.reserve(s.size() + replacementChar.size());
  out.append(s.substr(0, clean));
  appendRepaired(out, s.substr(clean), stopNUL);
  return out;
}

bool isASCIIAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool validScheme(std::string_view s) {
  if (s.empty() || !isASCIIAlpha(static_cast<unsigned char>(s.front()))) return false;
  for (const char ch : s.substr(1)) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isASCIIAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

std::expected<std::string, Error> canonicalURL(std::string_view s) {
  std::string text = normalizeText(s);
  const std::string_view trimmed = trimURLSpace(text);
  if (hasControl(trimmed)) {
    return std::unexpected(URLSafetyError{"", "control characters are not allowed"}.AsError());
  }
  // Without a colon, or with a "/", "?" or "#" before the first one, the value is a
  // relative reference and has no scheme to test.
  const std::size_t colon = trimmed.find(':');
  const bool relative = colon == std::string_view::npos || trimmed.find_first_of("/?#") < colon;
  if (!relative) {
    const std::string_view scheme = trimmed.substr(0, colon);
    if (!validScheme(scheme)) {
      return std::unexpected(URLSafetyError{"", "ambiguous scheme syntax"}.AsError());
    }
    std::string lower = asciiLower(scheme);
    if (!allowedScheme(lower))
      return std::unexpected(URLSafetyError{std::move(lower), ""}.AsError());
  }
  const auto start = static_cast<std::size_t>(trimmed.data() - text.data());
  text.resize(start + trimmed.size());
  text.erase(0, start);
  return text;
}

Error writeString(Writer* w, std::string_view s) {
  if (w == nullptr) return ErrNilWriter;
  WriteResult r = w->Write(s);
  if (r.err) return r.err;
  if (r.n < s.size()) return ErrShortWrite;
  return Error();
}

Error writeEscaped(Writer* w, std::string_view s) {
  if (w == nullptr) return ErrNilWriter;
  const std::size_t clean = cleanLength(s, stopEscape | stopNUL);
  if (clean == s.size()) return writeString(w, s);
  std::string out;
  out.reserve(s.size() + s.size() / 4 + 16);  // room for the entities of prose: one allocation
  out.append(s.substr(0, clean));
  appendRepaired(out, s.substr(clean), stopEscape | stopNUL);
  return writeString(w, out);
}

}  // namespace tessel
