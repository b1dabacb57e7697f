#include "internal/platform/request_parser.h"

#include <algorithm>
#include <array>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "tessel/text.h"

namespace platform {

namespace {

using tessel::asciiEqualFold;
using tessel::hexDigitValue;

// charClass marks the bytes each part of a request may hold.
enum : std::uint8_t {
  tokenByte = 1,   // RFC 9110 tchar: method and field names
  targetByte = 2,  // anything visible, and bytes above 0x7f
  valueByte = 4,   // field values: visible, space, tab, bytes above 0x7f
  hostByte = 8,    // a Host value: unreserved, sub-delims, ':', '[', ']', '%'
};

constexpr std::array<std::uint8_t, 256> makeCharClass() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    const bool alnum =
        tessel::isASCIIDigit(static_cast<char>(c)) || tessel::isASCIIAlpha(static_cast<char>(c));
    if (alnum) v |= hostByte;
    if (isTokenChar(static_cast<char>(c))) v |= tokenByte;
    for (char s : std::string_view("-._~!$&'()*+,;=:[]%")) {
      if (c == s) v |= hostByte;
    }
    if (c > 0x20 && c != 0x7f) v |= targetByte;
    if ((c >= 0x20 && c != 0x7f) || c == '\t') v |= valueByte;
    t[c] = v;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> charClass = makeCharClass();

bool all(std::string_view s, std::uint8_t cls) {
  for (unsigned char c : s) {
    if ((charClass[c] & cls) == 0) return false;
  }
  return true;
}

// decodePath percent-decodes raw into out, reusing its storage; a '%' not followed by
// two hexadecimal digits makes the whole path invalid.
bool decodePath(std::string_view raw, std::string& out) {
  if (raw.find('%') == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  const auto escaped = boost::urls::make_pct_string_view(raw);
  if (!escaped) return false;
  escaped->decode({}, boost::urls::string_token::assign_to(out));
  return true;
}

// nextLine returns the line of head starting at pos without its line ending (LF, or CR
// LF) and moves pos past it. A header block always ends in an empty line, so a line end
// is always found.
std::string_view nextLine(std::string_view head, std::size_t& pos) {
  std::size_t nl = head.find('\n', pos);
  if (nl == std::string_view::npos) nl = head.size();
  std::size_t end = nl;
  if (end > pos && head[end - 1] == '\r') --end;
  std::string_view line = head.substr(pos, end - pos);
  pos = nl + 1;
  return line;
}

// parseProto reads an HTTP version, "HTTP/" and one digit on each side of a dot.
bool parseProto(std::string_view p, int& major, int& minor) {
  if (p.size() != 8 || p.substr(0, 5) != "HTTP/" || p[6] != '.') return false;
  if (p[5] < '0' || p[5] > '9' || p[7] < '0' || p[7] > '9') return false;
  major = p[5] - '0';
  minor = p[7] - '0';
  return true;
}

// parseTarget fills the target parts of r. It returns false for a target of no known
// form or with a malformed percent-escape in its path.
bool parseTarget(std::string_view method, std::string_view target, Request& r,
                 std::string_view& targetHost) {
  targetHost = {};
  std::string_view rest = target;
  if (target[0] != '/') {
    if (target == "*") {
      if (method != "OPTIONS") return false;
      r.RawPath = target;
      r.RawQuery = {};
      r.Path.assign(1, '*');
      return true;
    }
    const std::size_t sep = target.find("://");
    const bool absolute = sep != std::string_view::npos && sep > 0 &&
                          std::all_of(target.begin(), target.begin() + sep, [](char c) {
                            return tessel::isASCIIAlpha(c) || tessel::isASCIIDigit(c) || c == '+' ||
                                   c == '-' || c == '.';
                          });
    if (!absolute) {
      // The authority form names the peer of a tunnel and nothing else.
      if (method != "CONNECT" || !all(target, hostByte)) return false;
      targetHost = target;
      r.RawPath = {};
      r.RawQuery = {};
      r.Path.clear();
      return true;
    }
    // Only http and https name an origin this server can answer for (RFC 9110 4.2).
    const std::string_view scheme = target.substr(0, sep);
    if (!asciiEqualFold(scheme, "http") && !asciiEqualFold(scheme, "https")) return false;
    rest = target.substr(sep + 3);
    const std::size_t authEnd = std::min(rest.find('/'), rest.find('?'));
    const std::string_view authority = rest.substr(0, authEnd);
    // User information in an http URI is an error for its recipient (RFC 9110 4.2.4),
    // and an http URI with an empty host is invalid (RFC 9110 4.2.1). The host byte
    // class has no '@', so user information fails the byte test as well.
    if (authority.empty() || !all(authority, hostByte)) return false;
    targetHost = authority;
    rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  }
  const std::size_t q = rest.find('?');
  r.RawPath = rest.substr(0, q);
  r.RawQuery = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (r.RawPath.empty()) r.RawPath = "/";
  return decodePath(r.RawPath, r.Path);
}

}  // namespace

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseLength(std::string_view v, std::uint64_t& n) {
  if (v.empty() || v.size() > 18) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc();
}

std::size_t findHeadEnd(std::string_view s, std::size_t& from) {
  std::size_t i = from;
  while (i < s.size()) {
    const void* nl = std::memchr(s.data() + i, '\n', s.size() - i);
    if (nl == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - s.data());
    if (i + 1 >= s.size()) {
      from = i;
      return 0;
    }
    if (s[i + 1] == '\n') return i + 2;
    if (s[i + 1] == '\r') {
      if (i + 2 >= s.size()) {
        from = i;
        return 0;
      }
      if (s[i + 2] == '\n') return i + 3;
    }
    ++i;
  }
  from = s.size();
  return 0;
}

HeadScan HeadScanner::Scan(std::string_view in) {
  HeadScan r;
  for (;;) {
    std::size_t n = 0;
    if (r.skip < in.size() && in[r.skip] == '\n') {
      n = 1;
    } else if (r.skip + 1 < in.size() && in[r.skip] == '\r' && in[r.skip + 1] == '\n') {
      n = 2;
    } else {
      break;
    }
    if (++emptyLines > maxEmptyLines) {
      r.refusal = 400;
      return r;
    }
    r.skip += n;
    from = 0;
  }
  in.remove_prefix(r.skip);
  r.length = findHeadEnd(in, from);
  if (r.length > maxBytes || (r.length == 0 && in.size() > maxBytes)) {
    r.length = 0;
    r.refusal = 431;
  }
  return r;
}

int parseHead(std::string_view head, Request& r, Framing& f) {
  r.Fields.clear();
  f = Framing{};
  std::size_t pos = 0;

  const std::string_view line = nextLine(head, pos);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  int major = 0, minor = 0;
  if (method.empty() || !all(method, tokenByte)) return 400;
  if (target.size() > MaxTargetBytes) return 414;
  if (target.empty() || !all(target, targetByte)) return 400;
  if (!parseProto(line.substr(sp2 + 1), major, minor)) return 400;
  if (major != 1) return 505;
  r.Method = method;
  r.ProtoMajor = major;
  r.ProtoMinor = minor;
  const bool http11 = minor >= 1;
  f.isHead = method == "HEAD";

  int hosts = 0, lengths = 0, encodings = 0;
  std::string_view host, length, encoding, expect;
  bool connClose = false, connKeepAlive = false, expectSeen = false;
  for (;;) {
    const std::string_view field = nextLine(head, pos);
    if (field.empty()) break;
    // A line folded onto the previous one is refused: readers disagree on its meaning.
    if (field[0] == ' ' || field[0] == '\t') return 400;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string_view name = field.substr(0, colon);
    if (!all(name, tokenByte)) return 400;
    const std::string_view value = trimOWS(field.substr(colon + 1));
    if (!all(value, valueByte)) return 400;
    r.Fields.emplace_back(name, value);

    if (asciiEqualFold(name, "Host")) {
      ++hosts;
      host = value;
    } else if (asciiEqualFold(name, "Content-Length")) {
      // Repeats are allowed only when they agree; otherwise two readers of the same bytes
      // could see two different requests.
      if (lengths++ > 0 && value != length) return 400;
      length = value;
    } else if (asciiEqualFold(name, "Transfer-Encoding")) {
      ++encodings;
      encoding = value;
    } else if (asciiEqualFold(name, "Connection")) {
      std::string_view tokens = value;
      while (!tokens.empty()) {
        const std::size_t comma = tokens.find(',');
        const std::string_view token = trimOWS(tokens.substr(0, comma));
        if (asciiEqualFold(token, "close")) connClose = true;
        if (asciiEqualFold(token, "keep-alive")) connKeepAlive = true;
        tokens = comma == std::string_view::npos ? std::string_view() : tokens.substr(comma + 1);
      }
    } else if (asciiEqualFold(name, "Expect")) {
      expectSeen = true;
      expect = value;
    }
  }

  if (hosts > 1 || (http11 && hosts == 0)) return 400;
  if (hosts == 1 && !all(host, hostByte)) return 400;
  if (lengths > 0 && !parseLength(length, f.length)) return 400;
  f.hasLength = lengths > 0;
  if (encodings > 0) {
    // A length and an encoding together are how one request is smuggled inside another.
    if (f.hasLength || !http11) return 400;
    if (encodings > 1 || !asciiEqualFold(encoding, "chunked")) return 501;
    f.chunked = true;
  }
  if (http11 && expectSeen) {
    if (!asciiEqualFold(expect, "100-continue")) return 417;
    f.expectContinue = true;
  }
  f.keepAlive = http11 ? !connClose : (connKeepAlive && !connClose);

  std::string_view targetHost;
  if (!parseTarget(method, target, r, targetHost)) return 400;
  r.Host = targetHost.empty() ? host : targetHost;
  return 0;
}

namespace {

bool isBWS(unsigned char c) { return c == ' ' || c == '\t'; }
bool isToken(unsigned char c) { return (charClass[c] & tokenByte) != 0; }

// isQuotedText is qdtext of RFC 9110 5.6.4: a byte that may stand unescaped inside a
// quoted string.
bool isQuotedText(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

}  // namespace

// The states of a chunk-size line follow RFC 9112 7.1.1:
//   chunk-size [ chunk-ext ] CRLF
//   chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// White space must lead to a ';' or '=', never to the line end; each trailer line is a
// field line (RFC 9112 7.1.2), without folding.
ChunkedReader::State ChunkedReader::step(State s, unsigned char c) {
  switch (s) {
    case State::SizeFirst:
      return hexDigitValue(c) >= 0 ? State::Size : State::Bad;
    case State::Size:
      if (hexDigitValue(c) >= 0) return State::Size;
      [[fallthrough]];
    case State::ExtToken:
      if (s == State::ExtToken && isToken(c)) return State::ExtToken;
      [[fallthrough]];
    case State::ExtValueEnd:
      if (isBWS(c)) return State::ExtBWS;
      if (c == ';') return State::ExtNameFirst;
      return c == '\r' ? State::SizeLF : State::Bad;
    case State::ExtBWS:
      if (isBWS(c)) return State::ExtBWS;
      return c == ';' ? State::ExtNameFirst : State::Bad;
    case State::ExtNameFirst:
      if (isBWS(c)) return State::ExtNameFirst;
      return isToken(c) ? State::ExtName : State::Bad;
    case State::ExtName:
      if (isToken(c)) return State::ExtName;
      if (c == '\r') return State::SizeLF;
      [[fallthrough]];
    case State::ExtNameBWS:
      if (isBWS(c)) return State::ExtNameBWS;
      if (c == ';') return State::ExtNameFirst;
      return c == '=' ? State::ExtValueFirst : State::Bad;
    case State::ExtValueFirst:
      if (isBWS(c)) return State::ExtValueFirst;
      if (c == '"') return State::ExtQuoted;
      return isToken(c) ? State::ExtToken : State::Bad;
    case State::ExtQuoted:
      if (c == '"') return State::ExtValueEnd;
      if (c == '\\') return State::ExtQuotedPair;
      return isQuotedText(c) ? State::ExtQuoted : State::Bad;
    case State::ExtQuotedPair:
      return (isQuotedText(c) || c == '"' || c == '\\') ? State::ExtQuoted : State::Bad;
    case State::SizeLF:
    case State::DataLF:
    case State::TrailerLF:
    case State::FinalLF:
      return c == '\n' ? s : State::Bad;
    case State::DataCR:
      return c == '\r' ? State::DataLF : State::Bad;
    case State::TrailerStart:
      if (c == '\r') return State::FinalLF;
      return isToken(c) ? State::TrailerName : State::Bad;
    case State::TrailerName:
      if (isToken(c)) return State::TrailerName;
      return c == ':' ? State::TrailerValue : State::Bad;
    case State::TrailerValue:
      if (c == '\r') return State::TrailerLF;
      return (charClass[c] & valueByte) != 0 ? State::TrailerValue : State::Bad;
    case State::Data:
    case State::Bad:
      break;
  }
  return State::Bad;
}

ChunkedReader::Result ChunkedReader::Feed(std::string_view p, std::size_t& n, std::string* data) {
  n = 0;
  while (n < p.size()) {
    if (state == State::Data) {
      const std::uint64_t take = std::min<std::uint64_t>(size, p.size() - n);
      if (data != nullptr) data->append(p.substr(n, static_cast<std::size_t>(take)));
      n += static_cast<std::size_t>(take);
      size -= take;
      if (size == 0) state = State::DataCR;
      continue;
    }
    const unsigned char c = p[n];
    const State next = step(state, c);
    if (next == State::Bad) return Result::Bad;
    ++n;
    if (state == State::SizeFirst || state == State::Size) {
      if (const int h = hexDigitValue(c); h >= 0) {
        // A size of 2^60 bytes or more is no body this server would read.
        if (size >> 56) return Result::Bad;
        size = size * 16 + static_cast<std::uint64_t>(h);
      }
    }
    if (next == State::SizeLF && state == State::SizeLF) {
      state = size == 0 ? State::TrailerStart : State::Data;
    } else if (next == State::DataLF && state == State::DataLF) {
      state = State::SizeFirst;
    } else if (next == State::TrailerLF && state == State::TrailerLF) {
      state = State::TrailerStart;
    } else if (next == State::FinalLF && state == State::FinalLF) {
      return Result::Done;
    } else {
      state = next;
    }
  }
  return Result::More;
}

}  // namespace platform
