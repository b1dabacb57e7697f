#include "internal/web/encoding.h"

#include <algorithm>
#include <optional>

#include "internal/web/handler_internal.h"
#include "tessel/text.h"

namespace web {
namespace {

// unset marks a coding that the field does not name.
constexpr int unset = -1;

bool isOWS(char c) { return c == ' ' || c == '\t'; }

using platform::isTokenChar;

// reader walks a field value from left to right.
struct reader {
  std::string_view s;
  std::size_t at = 0;

  bool done() const { return at >= s.size(); }
  char peek() const { return s[at]; }
  void skipOWS() {
    while (!done() && isOWS(peek())) ++at;
  }
  std::string_view token() {
    const std::size_t begin = at;
    while (!done() && isTokenChar(peek())) ++at;
    return s.substr(begin, at - begin);
  }
  // qvalue reads "0", "0.", up to three decimals of 0, or 1 with only zeros after the
  // point, as thousandths.
  std::optional<int> qvalue() {
    if (done() || (peek() != '0' && peek() != '1')) return std::nullopt;
    const bool one = peek() == '1';
    ++at;
    int thousandths = one ? 1000 : 0;
    if (done() || peek() != '.') return thousandths;
    ++at;
    for (int scale = 100; scale > 0 && !done() && peek() >= '0' && peek() <= '9'; scale /= 10) {
      if (one && peek() != '0') return std::nullopt;
      thousandths += (peek() - '0') * scale;
      ++at;
    }
    return thousandths;
  }
};

// weights are the q-values a field gives, in thousandths, or unset.
struct weights {
  int br = unset, gzip = unset, identity = unset, star = unset;
};

// parseAcceptEncoding reads the whole field value, or returns nothing when it breaks the
// grammar: a list of codings, each with an optional weight ";q=" and nothing else. Empty
// list elements are allowed, as the list syntax asks. A coding named twice keeps its
// first weight.
std::optional<weights> parseAcceptEncoding(std::string_view value) {
  weights w;
  reader r{value};
  for (;;) {
    r.skipOWS();
    if (r.done()) return w;
    if (r.peek() == ',') {
      ++r.at;
      continue;
    }
    const std::string_view coding = r.token();
    if (coding.empty()) return std::nullopt;
    r.skipOWS();
    int q = 1000;
    if (!r.done() && r.peek() == ';') {
      ++r.at;
      r.skipOWS();
      if (r.done() || tessel::asciiLower(r.peek()) != 'q') return std::nullopt;
      ++r.at;
      if (r.done() || r.peek() != '=') return std::nullopt;
      ++r.at;
      std::optional<int> parsed = r.qvalue();
      if (!parsed) return std::nullopt;
      q = *parsed;
      r.skipOWS();
    }
    if (!r.done() && r.peek() != ',') return std::nullopt;
    int* slot = nullptr;
    if (tessel::asciiEqualFold(coding, "br")) {
      slot = &w.br;
    } else if (tessel::asciiEqualFold(coding, "gzip") || tessel::asciiEqualFold(coding, "x-gzip")) {
      slot = &w.gzip;
    } else if (tessel::asciiEqualFold(coding, "identity")) {
      slot = &w.identity;
    } else if (coding == "*") {
      slot = &w.star;
    }
    if (slot != nullptr && *slot == unset) *slot = q;
  }
}

}  // namespace

contentCoding negotiateCoding(std::string_view acceptEncoding) {
  const std::optional<weights> w = parseAcceptEncoding(acceptEncoding);
  if (!w) return contentCoding::identity;
  // A coding the field does not name takes the weight of "*", if that is named.
  auto weightOf = [&w](int named) { return named != unset ? named : w->star; };
  const int br = weightOf(w->br), gzip = weightOf(w->gzip), identity = weightOf(w->identity);
  contentCoding best = contentCoding::identity;
  int bestWeight = 0;
  if (br > 0) {
    best = contentCoding::br;
    bestWeight = br;
  }
  if (gzip > bestWeight) {
    best = contentCoding::gzip;
    bestWeight = gzip;
  }
  if (identity > bestWeight) best = contentCoding::identity;
  return best;
}

bool worthCompressing(std::string_view contentType, std::size_t size) {
  return size >= minCompressedBody && !contentType.starts_with("image/");
}

const precompressed* findPrecompressed(std::span<const precompressed> table,
                                       std::string_view identityETag) {
  auto it = std::lower_bound(
      table.begin(), table.end(), identityETag,
      [](const precompressed& p, std::string_view tag) { return p.identityETag < tag; });
  if (it == table.end() || it->identityETag != identityETag) return nullptr;
  return &*it;
}

}  // namespace web
