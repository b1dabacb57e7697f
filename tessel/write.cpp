#include "tessel/write.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tessel/text.h"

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
    const decodedRune r = decodeRune(s.substr(i));
    if (!r.valid) return i;
    i += r.size;
  }
}

// invalidRunLength counts the maximal run of bytes at the start of s that each fail to
// begin a valid sequence. ASCII, NUL included, is always valid.
std::size_t invalidRunLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80 &&
         !decodeRune(s.substr(i)).valid) {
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
bool isURLSpace(char32_t r) { return isSpace(r) || r == 0xFEFF; }

// trimURLSpace removes URL space from both ends of valid UTF-8 text.
std::string_view trimURLSpace(std::string_view s) {
  while (!s.empty()) {
    const decodedRune r = decodeRune(s);
    if (!isURLSpace(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && isContinuationByte(static_cast<unsigned char>(s[start]))) --start;
    if (!isURLSpace(decodeRune(s.substr(start)).rune)) break;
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

bool allowedScheme(std::string_view lower) {
  return lower == "tel" || lower == "http" || lower == "https" || lower == "mailto";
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

bool validScheme(std::string_view s) {
  if (s.empty() || !isASCIIAlpha(s.front())) return false;
  for (const char c : s.substr(1)) {
    if (!isASCIIAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.') {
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
    std::string lower = asciiLowerCopy(scheme);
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
