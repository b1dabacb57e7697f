// Feeds the same bytes to our request parser and to Boost.Beast's request_parser and
// requires them to agree on whether each request is complete and well formed, on its
// method, target, version, header fields and body, and on where it ends. Where we refuse
// on purpose what Beast accepts, or accept what Beast refuses, the rule is written below
// with its RFC reason, and the input is still compared as far as the rule allows: no
// input is skipped. A disagreement no rule explains aborts.

#include <algorithm>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/request_parser.h"
#include "internal/platform/testutil/read_requests.h"
#include "tessel/text.h"

namespace http = boost::beast::http;

namespace {

[[noreturn]] void disagree(const char* what, std::string_view in) {
  std::fprintf(stderr, "disagreement: %s\n", what);
  std::fwrite(in.data(), 1, in.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

using tessel::asciiEqualFold;
using tessel::hexDigitValue;
using tessel::isASCIIAlpha;
using tessel::isASCIIDigit;

bool isTokenChar(char c) {
  return isASCIIAlpha(c) || isASCIIDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// tokenList: value is a comma-separated list of tokens with optional white space around
// them and empty elements allowed (RFC 9110 5.6.1).
bool tokenList(std::string_view value) {
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
      element.remove_prefix(1);
    }
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
      element.remove_suffix(1);
    }
    for (char c : element) {
      if (!isTokenChar(c)) return false;
    }
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}
bool isHex(char c) { return hexDigitValue(c) >= 0; }

// headLength is where a header block ends, through its empty line (LF or CR LF ends a
// line), or 0 when it has not ended: the rule of RFC 9112 2.2, written out here apart
// from the parser under test.
std::size_t headLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n') continue;
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// Rule: a lone LF ends a line in a header block. RFC 9112 2.2 lets a recipient accept
// it; Beast requires CR LF. Beast therefore reads the header block with each lone LF
// made CR LF; the growth is taken back when comparing where a request ends.
std::string crlfLines(std::string_view head) {
  std::string out;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

// Rule: empty lines before a request line are skipped, up to platform::maxEmptyLines;
// RFC 9112 2.2 asks a server to ignore at least one. Beast skips none, so it reads from
// after them; one more is our 400.
std::size_t emptyLines(std::string_view s, int& count) {
  std::size_t n = 0;
  count = 0;
  for (;;) {
    if (n < s.size() && s[n] == '\n') {
      n += 1;
    } else if (n + 1 < s.size() && s[n] == '\r' && s[n + 1] == '\n') {
      n += 2;
    } else {
      return n;
    }
    ++count;
  }
}

// The rules below name what our parser refuses and Beast accepts. Each takes the request
// as Beast read it and says whether the rule applies, and with which status.

bool hostByte(char c) {
  return isASCIIAlpha(c) || isASCIIDigit(c) ||
         std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}
bool allHost(std::string_view s) {
  for (char c : s) {
    if (!hostByte(c)) return false;
  }
  return true;
}

// validPath: each '%' starts two hexadecimal digits (RFC 3986 2.1).
bool validPath(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    if (i + 2 >= p.size() || !isHex(p[i + 1]) || !isHex(p[i + 2])) return false;
    i += 2;
  }
  return true;
}

// targetRefused: RFC 9112 3.2 admits four target forms, and a server answers 400 to any
// other. The origin form starts with '/'; the absolute form names http or https (RFC
// 9110 4.2) with a host and without user information (RFC 9110 4.2.1, 4.2.4); the
// authority form is for CONNECT only and "*" for OPTIONS only. The path must hold only
// whole percent-escapes, since the server decodes it.
bool targetRefused(std::string_view method, std::string_view target) {
  std::string_view path = target;
  if (target.empty()) return true;
  if (target[0] != '/') {
    if (target == "*") return method != "OPTIONS";
    const std::size_t sep = target.find("://");
    bool absolute = sep != std::string_view::npos && sep > 0;
    for (std::size_t i = 0; absolute && i < sep; ++i) {
      const char c = target[i];
      absolute = isASCIIAlpha(c) || isASCIIDigit(c) || c == '+' || c == '-' || c == '.';
    }
    if (!absolute) return method != "CONNECT" || !allHost(target);
    const std::string_view scheme = target.substr(0, sep);
    if (!asciiEqualFold(scheme, "http") && !asciiEqualFold(scheme, "https")) return true;
    const std::string_view rest = target.substr(sep + 3);
    const std::size_t authEnd = std::min(rest.find('/'), rest.find('?'));
    const std::string_view authority = rest.substr(0, authEnd);
    if (authority.empty() || !allHost(authority)) return true;
    path = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  }
  return !validPath(path.substr(0, path.find('?')));
}

bool hasObsFold(std::string_view head) {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

bool digitsOnly(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!isASCIIDigit(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// expectedRefusal is the status with which our rules refuse the request Beast read, or
// 0. head is the header block as received.
int expectedRefusal(const http::request<http::dynamic_body>& m, std::string_view head) {
  const int major = static_cast<int>(m.version()) / 10, minor = static_cast<int>(m.version()) % 10;
  // RFC 9112 3: a target longer than the server wishes to parse is answered 414; ours is
  // judged right after the method, before the version.
  if (m.target().size() > platform::MaxTargetBytes) return 414;
  // RFC 9110 15.6.6: only HTTP/1.x is served.
  if (major != 1) return 505;
  // RFC 9112 5.2: a server rejects a folded field line or replaces the fold; we reject.
  if (hasObsFold(head)) return 400;
  int hosts = 0, lengths = 0, encodings = 0;
  std::string_view host, length, encoding, expect;
  bool expectSeen = false, badLength = false;
  for (const auto& f : m) {
    const std::string_view name = f.name_string(), value = f.value();
    if (asciiEqualFold(name, "Host")) {
      ++hosts;
      host = value;
    } else if (asciiEqualFold(name, "Content-Length")) {
      // RFC 9110 8.6: a list, or repeats, may be refused; we take one plain number,
      // repeated only with the same text.
      if (lengths++ > 0 && value != length) badLength = true;
      length = value;
    } else if (asciiEqualFold(name, "Transfer-Encoding")) {
      ++encodings;
      encoding = value;
    } else if (asciiEqualFold(name, "Expect")) {
      expectSeen = true;
      expect = value;
    }
  }
  const bool http11 = minor >= 1;
  // RFC 9112 3.2: an HTTP/1.1 request without Host, any request with two, or with an
  // invalid Host value, is answered 400.
  if (hosts > 1 || (http11 && hosts == 0) || (hosts == 1 && !allHost(host))) return 400;
  // Content-Length is 1*DIGIT (RFC 9110 8.6); more than 18 digits is no length we take.
  if (badLength || (lengths > 0 && (!digitsOnly(length) || length.size() > 18))) return 400;
  if (encodings > 0) {
    // RFC 9112 6.1: a length and an encoding together may be refused, and a 1.0
    // message with an encoding has faulty framing; RFC 9112 6.1 again: a coding the
    // server does not understand is answered 501.
    if (lengths > 0 || !http11) return 400;
    if (encodings > 1 || !asciiEqualFold(encoding, "chunked")) return 501;
  }
  // RFC 9110 10.1.1: an expectation other than 100-continue is answered 417.
  if (http11 && expectSeen && !asciiEqualFold(expect, "100-continue")) return 417;
  if (targetRefused(m.method_string(), m.target())) return 400;
  return 0;
}

// chunkRefused: our chunked decoder refuses what Beast's accepts in two places. A chunk
// size of 2^60 or more is no body the server would read. Inside a quoted chunk extension
// value, a control byte is not qdtext (RFC 9110 5.6.4); Beast does not look inside
// quoted strings. A folded trailer line is refused as in the header block.
bool chunkRefused(std::string_view body) {
  std::size_t i = 0;
  for (;;) {
    // The line may be cut short by the end of the input: what there is is checked.
    const std::size_t eol = body.find("\r\n", i);
    const std::string_view line = body.substr(i, eol == std::string_view::npos ? eol : eol - i);
    std::size_t digits = 0;
    while (digits < line.size() && isHex(line[digits])) ++digits;
    std::size_t k = digits;
    while (k < digits + 1 && k < line.size() && line[k] == '0') ++k;
    std::uint64_t size = 0;
    for (std::size_t d = 0; d < digits; ++d) {
      if (size >> 56) return true;
      size = size * 16 + static_cast<std::uint64_t>(hexDigitValue(line[d]));
    }
    bool quoted = false;
    for (std::size_t d = digits; d < line.size(); ++d) {
      const unsigned char c = line[d];
      if (quoted && c == '\\') {
        ++d;
        if (d < line.size() && (line[d] < 0x20 ? line[d] != '\t' : line[d] == 0x7f)) return true;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (quoted && ((c < 0x20 && c != '\t') || c == 0x7f)) return true;
    }
    if (eol == std::string_view::npos) return false;
    if (size == 0) return hasObsFold(body.substr(eol));
    i = eol + 2 + static_cast<std::size_t>(std::min<std::uint64_t>(size, body.size())) + 2;
    if (i > body.size()) return false;
  }
}

// headFields are the field lines of a header block as name and trimmed value.
std::vector<std::pair<std::string_view, std::string_view>> headFields(std::string_view head) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const std::size_t next = head.find('\n', pos + 1);
    std::string_view line =
        head.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      out.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    pos = next;
  }
  return out;
}

// beastRefusalExplained says whether a rule explains Beast's refusal ec of a request we
// accept, or accept so far, with header block head and body bytes body.
bool beastRefusalExplained(boost::beast::error_code ec, std::string_view head,
                           std::string_view body) {
  // RFC 9110 8.6 lets a recipient take repeated equal Content-Length fields as one;
  // Beast takes them only as one comma-separated field.
  if (ec == http::error::multiple_content_length || ec == http::error::bad_content_length) {
    return true;
  }
  // Beast refuses a Connection field that is not a list of tokens; we look in it for
  // close and keep-alive and ignore the rest (RFC 9110 7.6.1 names only tokens, but an
  // unknown option changes nothing for us).
  if (ec == http::error::bad_value) {
    for (const auto& [name, value] : headFields(head)) {
      if (asciiEqualFold(name, "Connection") && !tokenList(value)) return true;
    }
  }
  // Beast reads trailer fields as header fields, so a framing field in a trailer section
  // trips its checks. RFC 9110 6.5.1 forbids merging trailer fields into the header, and
  // framing fields have no meaning there; we drop them.
  if (ec == http::error::bad_transfer_encoding || ec == http::error::bad_value) {
    const std::string lower = tessel::asciiLowerCopy(body);
    for (std::string_view name :
         {"\r\ntransfer-encoding:", "\r\ncontent-length:", "\r\nconnection:"}) {
      if (lower.find(name) != std::string::npos) return true;
    }
  }
  return false;
}

enum class BeastEnd { Done, HeaderOnly, NeedMore, Error };

struct BeastResult {
  BeastEnd end = BeastEnd::NeedMore;
  boost::beast::error_code ec;
  std::size_t used = 0;
  // A dynamic body grows as bytes come; a string body would reserve a declared length
  // at once, gigabytes for a forged Content-Length.
  std::optional<http::request_parser<http::dynamic_body>> parser;
};

// beastRead reads one request from the start of s; with headOnly it stops after the
// header block.
void beastRead(std::string_view s, bool headOnly, BeastResult& r) {
  r.parser.emplace();
  auto& p = *r.parser;
  p.eager(true);
  p.header_limit(1 << 20);
  p.body_limit(boost::none);
  std::size_t used = 0;
  for (;;) {
    boost::beast::error_code ec;
    const std::size_t n = p.put(boost::asio::buffer(s.data() + used, s.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      if (headOnly && p.is_header_done()) break;
      r.end = BeastEnd::NeedMore;
      r.used = used;
      return;
    }
    if (ec) {
      r.end = BeastEnd::Error;
      r.ec = ec;
      r.used = used;
      return;
    }
    if (p.is_done() || (headOnly && p.is_header_done())) break;
    if (n == 0) {
      r.end = BeastEnd::NeedMore;
      r.used = used;
      return;
    }
  }
  r.end = p.is_done() ? BeastEnd::Done : BeastEnd::HeaderOnly;
  r.used = used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view whole[] = {in};
  const platform::testutil::streamResult ours = platform::testutil::readRequests(whole);

  std::size_t offset = 0;
  for (std::size_t i = 0;; ++i) {
    const platform::testutil::streamMessage* mine =
        i < ours.messages.size() ? &ours.messages[i] : nullptr;
    int lines = 0;
    const std::size_t skipped = emptyLines(in.substr(offset), lines);
    if (lines > platform::maxEmptyLines) {
      if (mine != nullptr || ours.end != platform::testutil::streamEnd::Refused ||
          ours.status != 400) {
        disagree("too many empty lines not refused", in);
      }
      return 0;
    }
    const std::string_view rest = in.substr(offset + skipped);
    const std::size_t headLen = headLength(rest);
    const std::string_view head = headLen ? rest.substr(0, headLen) : rest;
    std::string beastHead = crlfLines(head);
    // Rule: HTTP/1.2 to HTTP/1.9 are read as HTTP/1.1, as RFC 9110 2.5 asks of a
    // recipient of a higher minor version; Beast refuses them. Beast reads the request
    // line with the version made HTTP/1.1.
    if (const std::size_t eol = beastHead.find("\r\n"); eol != std::string::npos && eol >= 8) {
      const std::string_view version = std::string_view(beastHead).substr(eol - 8, 8);
      if (version.substr(0, 7) == "HTTP/1." && version[7] >= '2' && version[7] <= '9') {
        beastHead[eol - 1] = '1';
      }
    }
    const std::string beastIn = beastHead + std::string(rest.substr(head.size()));
    const std::size_t growth = beastHead.size() - head.size();

    if (rest.empty()) {
      if (mine != nullptr || ours.end != platform::testutil::streamEnd::NeedHead) {
        disagree("end of input, but a request read", in);
      }
      return 0;
    }
    BeastResult b;
    // A request whose body is left unread (it waits for 100 Continue, or is too long to
    // read past) is compared up to its header block only.
    const bool headOnly = mine != nullptr && mine->bodyUnread;
    beastRead(headOnly ? beastHead : beastIn, headOnly, b);

    if (mine == nullptr) {
      // We read no request here: the input ended, or we refused.
      if (ours.end == platform::testutil::streamEnd::NeedHead ||
          ours.end == platform::testutil::streamEnd::NeedBody) {
        if (b.end == BeastEnd::NeedMore) return 0;
        // Beast judges a request line before its header block is complete; we judge the
        // block once it is whole. An error Beast finds early is one we find later.
        if (b.end == BeastEnd::Error && ours.end == platform::testutil::streamEnd::NeedHead &&
            headLen == 0) {
          return 0;
        }
        if (b.end == BeastEnd::Error && ours.end == platform::testutil::streamEnd::NeedBody &&
            beastRefusalExplained(b.ec, head, rest.substr(headLen))) {
          return 0;
        }
        disagree("we need more input, Beast does not", in);
      }
      if (ours.end != platform::testutil::streamEnd::Refused)
        disagree("we stopped without cause", in);
      if (b.end == BeastEnd::Error) return 0;
      if (b.end == BeastEnd::NeedMore && !b.parser->is_header_done()) {
        // Our 431 comes from the header limit only.
        if (ours.status == 431) return 0;
        // Beast wants at least a whole version before it looks at one, and may want
        // more bytes than a short, complete header block holds. Given them, it must
        // refuse too, or accept what one of our rules refuses.
        BeastResult longer;
        beastRead(beastIn + "\r\n\r\n\r\n\r\n", false, longer);
        if (longer.end == BeastEnd::Error) return 0;
        if (longer.parser->is_header_done() &&
            expectedRefusal(longer.parser->get(), head) == ours.status) {
          return 0;
        }
        disagree("we refused a header block Beast still reads", in);
      }
      // The rules judge the header fields alone, without the trailer fields Beast adds.
      BeastResult fieldsOnly;
      beastRead(beastHead, true, fieldsOnly);
      const int want = fieldsOnly.parser->is_header_done()
                           ? expectedRefusal(fieldsOnly.parser->get(), head)
                           : expectedRefusal(b.parser->get(), head);
      if (want == ours.status) return 0;
      if (want == 0 && b.end == BeastEnd::NeedMore && b.parser->chunked()) {
        // We refuse a chunked body at the first byte that breaks its grammar; Beast
        // waits for the end of the line, or of the trailer section, or, inside a quoted
        // extension value, for the closing quote even past the line end (the "x" ends a
        // quoted pair the input may have begun). Ended, Beast must refuse it too.
        for (std::string_view end :
             {"\r\n", "\r\n\r\n", "\r\n0\r\n\r\n", "x\"\r\n", "x\"\r\n\r\n"}) {
          BeastResult ended;
          beastRead(beastIn + std::string(end), false, ended);
          if (ended.end == BeastEnd::Error) return 0;
        }
      }
      if (want == 0 && ours.status == 400 && b.parser->is_header_done() && b.parser->chunked() &&
          chunkRefused(rest.substr(headLen))) {
        return 0;
      }
      std::fprintf(stderr, "ours %d, rule %d, beast end %d, chunked %d\n", ours.status, want,
                   static_cast<int>(b.end), b.parser->chunked() ? 1 : 0);
      disagree("we refused what Beast accepts, and no rule says why", in);
    }

    // We read a request: Beast must read the same one.
    if (b.end == BeastEnd::Error) {
      const std::string_view body =
          in.substr(offset + skipped + headLen, mine->end - offset - skipped - headLen);
      if (beastRefusalExplained(b.ec, head, body)) return 0;
      std::fprintf(stderr, "beast: %s, request %zu, used %zu of %zu, head %zu\n",
                   b.ec.message().c_str(), i, b.used, beastIn.size(), beastHead.size());
      disagree("Beast refused what we accept", in);
    }
    if (b.end == BeastEnd::NeedMore) disagree("Beast needs more, we read a request", in);
    const auto& m = b.parser->get();
    {
      // The rules judge the header fields alone, without the trailer fields Beast adds.
      BeastResult fieldsOnly;
      beastRead(beastHead, true, fieldsOnly);
      if (expectedRefusal(fieldsOnly.parser->get(), head) != 0) {
        disagree("a rule refuses what we accepted", in);
      }
    }
    if (m.method_string() != mine->method) disagree("method", in);
    if (m.target() != mine->target) disagree("target", in);
    if (static_cast<int>(m.version()) != mine->major * 10 + std::min(mine->minor, 1))
      disagree("version", in);
    // Beast keeps fields of one name together, each name where it first came; the order
    // of values within a name is kept by both.
    std::vector<std::pair<std::string_view, std::string_view>> theirs;
    for (const auto& f : m) theirs.emplace_back(f.name_string(), trim(f.value()));
    std::vector<bool> used(theirs.size());
    for (const auto& [name, value] : mine->fields) {
      std::size_t j = 0;
      while (j < theirs.size() && (used[j] || !asciiEqualFold(theirs[j].first, name))) ++j;
      if (j == theirs.size()) disagree("field missing from Beast", in);
      if (theirs[j].first != name) disagree("field name", in);
      if (theirs[j].second != value) disagree("field value", in);
      used[j] = true;
    }
    const std::string_view body =
        in.substr(offset + skipped + headLen, mine->end - (offset + skipped + headLen));
    for (std::size_t j = 0; j < theirs.size(); ++j) {
      if (used[j]) continue;
      // Beast adds the trailer fields of a chunked body to the header fields; we read
      // trailers and drop them, as RFC 9110 6.5.1 allows. Each must be a trailer line.
      const std::string line = "\r\n" + std::string(theirs[j].first) + ":";
      if (!b.parser->chunked() || body.find(line) == std::string_view::npos) {
        disagree("Beast has more fields", in);
      }
    }
    if (b.parser->keep_alive() != mine->keepAlive) {
      // Rule: a Connection field in a chunked body's trailer section does not end the
      // connection. Beast merges trailer fields into the header fields; we read them and
      // drop them (RFC 9110 6.5.1), and the connection options are the header's alone.
      // Judged on the header block by itself, Beast must agree with us.
      BeastResult fieldsOnly;
      beastRead(beastHead, true, fieldsOnly);
      if (!b.parser->chunked() || !fieldsOnly.parser->is_header_done() ||
          fieldsOnly.parser->keep_alive() != mine->keepAlive) {
        disagree("keep-alive", in);
      }
    }
    if (mine->bodyUnread) {
      // We answer a request that waits for 100 Continue, or whose body is too long to
      // read past, without reading its body, and close the connection (RFC 9110 10.1.1
      // lets a server refuse to read it).
      if (ours.end != platform::testutil::streamEnd::Closed || i + 1 != ours.messages.size()) {
        disagree("stream went on after an unread body", in);
      }
      return 0;
    }
    if (boost::beast::buffers_to_string(m.body().data()) != mine->body) disagree("body", in);
    if (offset + skipped + b.used - growth != mine->end) disagree("message end", in);
    offset = mine->end;
    if (!mine->keepAlive) {
      if (ours.end != platform::testutil::streamEnd::Closed || i + 1 != ours.messages.size()) {
        disagree("stream went on after close", in);
      }
      return 0;
    }
  }
}
