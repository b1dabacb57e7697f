/*
 * Decodes, encodes and classifies characters, and builds the quoted form of a text from those
 * parts. decodeRune is the base: validUTF8 and quote call it on the front of what remains and then
 * drop the size it reports, which is at least 1, so both loops end. For each character quote
 * chooses between the bytes as they stand, when isPrint allows them, and an escape.
 */
#include "tessel/text.h"

#include <algorithm>
#include <iterator>

namespace tessel {

decodedRune decodeRune(std::string_view s) {
  constexpr decodedRune invalid{0xFFFD, 1, false};
  // Where char is signed, a byte such as 0xE6 would read as negative and pass the c < 0x80 test,
  // so bytes are compared as unsigned.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(0);
  if (c < 0x80) return {c, 1, true};
  if (c < 0xC2) return invalid;  // a continuation byte, or the lead of an overlong pair
  if (c < 0xE0) {
    // The size test comes first, so at(1) is never read past the end of a truncated sequence.
    if (s.size() < 2 || !isContinuationByte(at(1))) return invalid;
    return {static_cast<char32_t>((c & 0x1F) << 6 | (at(1) & 0x3F)), 2, true};
  }
  if (c < 0xF0) {
    // E0 needs A0..BF next (shortest form); ED needs 80..9F (no surrogates).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || at(1) < lo || at(1) > hi || !isContinuationByte(at(2))) return invalid;
    // For E6 97 A5 this is 0x6000 | 0x5C0 | 0x25 = 0x65E5.
    return {static_cast<char32_t>((c & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3,
            true};
  }
  if (c < 0xF5) {
    // F0 needs 90..BF next (shortest form); F4 needs 80..8F (at most U+10FFFF).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || at(1) < lo || at(1) > hi || !isContinuationByte(at(2)) ||
        !isContinuationByte(at(3))) {
      return invalid;
    }
    return {static_cast<char32_t>((c & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4, true};
  }
  return invalid;
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// The first branch that fits r gives the fewest bytes, the only form decodeRune accepts. U+00E9
// takes the second: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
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

std::string asciiLowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  // Highest digit first: with digits 2 the shifts are 4 and 0, so 0x1F gives "1f". digits must not
  // exceed 8, or the shift would reach the 32-bit width of v, which is undefined.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

namespace {

struct runeRange {
  char32_t lo, hi;
};

// Characters that are not printable: controls, format characters, separators other than
// the ASCII space, surrogates, private use, and the unassigned U+2065 amid the format
// characters. Sorted, not overlapping.
constexpr runeRange notPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// quote sends only validly decoded characters here, so r below 0x80 is a control character. Each
// escape has a fixed width of 2, 4 or 8 digits, padded with zeros.
void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x80) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

bool isPrint(char32_t r) {
  // The mask drops the plane and the lowest bit, so U+FFFE, U+FFFF and U+1FFFE all match.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters ending every plane
  // Finds the first range that starts after r; as the table is sorted, only the range before it
  // can hold r. For U+200B that is 2000..200F, so it is not printable; for U+00E9 it is
  // 00AD..00AD, which ends below it, so it is.
  const auto* it = std::upper_bound(std::begin(notPrintable), std::end(notPrintable), r,
                                    [](char32_t v, const runeRange& g) { return v < g.lo; });
  if (it == std::begin(notPrintable)) return true;
  return r > std::prev(it)->hi;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);
    if (!d.valid) {
      out += "\\x";
      // Writes the byte itself, since the rune is U+FFFD for every invalid byte. A lone C3 becomes
      // \xc3.
      appendHex(out, static_cast<unsigned char>(s.front()), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (isPrint(d.rune)) {
      out += s.substr(0, d.size);
    } else {
      appendEscaped(out, d.rune);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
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

}  // namespace tessel
