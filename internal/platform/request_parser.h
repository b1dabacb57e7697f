#ifndef INTERNAL_PLATFORM_REQUEST_PARSER_H_
#define INTERNAL_PLATFORM_REQUEST_PARSER_H_

// The HTTP/1.x request parser: bytes in; the request head, the framing of its body and
// the decoding of a chunked body out, or the status that refuses the request. It reads
// no sockets, so each step can be fed any split of the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/http.h"

namespace platform {

// Framing is what the server itself needs to know about a request.
struct Framing {
  bool keepAlive = false;
  bool isHead = false;
  bool chunked = false;
  bool hasLength = false;
  std::uint64_t length = 0;
  bool expectContinue = false;
};

// MaxTargetBytes bounds the request target. A longer one is refused with 414: no path
// of a site is that long, and echoing one back would cost far more than the request.
// It leaves room for the longest query the module metadata answers read, 10,000 parts.
inline constexpr std::size_t MaxTargetBytes = 16 << 10;

// maxEmptyLines is how many empty lines may come before a request line. RFC 9112 2.2
// asks a server to ignore at least one; more than a few is not a client's doing.
inline constexpr int maxEmptyLines = 4;

// HeadScan is what a HeadScanner found in the input: how many bytes of empty lines to
// drop before the request, then either the length of the complete header block after
// them, or the status that refuses the request, or neither while more input is needed.
struct HeadScan {
  std::size_t skip = 0;
  std::size_t length = 0;
  int refusal = 0;
};

// HeadScanner finds where the header block of one request ends, in input that arrives
// in any number of pieces. Each piece is scanned once.
class HeadScanner {
 public:
  // maxHeaderBytes bounds the request line and header fields; more is refused with 431.
  explicit HeadScanner(std::size_t maxHeaderBytes) : maxBytes(maxHeaderBytes) {}

  // Scan looks at the unread input of the request, which starts after the bytes that
  // earlier scans told the caller to skip. The caller drops result.skip bytes from the
  // front before anything else.
  HeadScan Scan(std::string_view in);

 private:
  std::size_t maxBytes;
  std::size_t from = 0;
  int emptyLines = 0;
};

// findHeadEnd returns the length of the header block at the start of s, through the
// empty line that ends it, or 0 while it is incomplete. from is where the search
// resumes, so that a header block arriving in many small reads is scanned once.
std::size_t findHeadEnd(std::string_view s, std::size_t& from);

// parseHead reads a complete header block into r and f. It returns 0, or the status
// with which the request is refused. r keeps views into head.
int parseHead(std::string_view head, Request& r, Framing& f);

// parseLength reads a Content-Length value: decimal digits only, at most 18 of them.
bool parseLength(std::string_view v, std::uint64_t& n);

// trimOWS removes the optional white space (spaces and tabs) around a field value.
std::string_view trimOWS(std::string_view s);

// ChunkedReader walks a chunked body without keeping it. It is strict about line ends:
// a lone LF in the framing is refused rather than guessed at.
class ChunkedReader {
 public:
  enum class Result { More, Done, Bad };

  // Feed consumes bytes of p and reports whether the body ended (n then counts the bytes
  // that belong to it), is malformed, or needs more. When data is given, the chunk data
  // among the consumed bytes is appended to it.
  Result Feed(std::string_view p, std::size_t& n, std::string* data = nullptr);

 private:
  enum class State {
    SizeFirst,
    Size,
    ExtBWS,
    ExtNameFirst,
    ExtName,
    ExtNameBWS,
    ExtValueFirst,
    ExtToken,
    ExtQuoted,
    ExtQuotedPair,
    ExtValueEnd,
    SizeLF,
    Data,
    DataCR,
    DataLF,
    TrailerStart,
    TrailerName,
    TrailerValue,
    TrailerLF,
    FinalLF,
    Bad
  };
  // step is the state after byte c in state s, Bad when c is not allowed there. A line
  // feed state returns itself for the LF that completes its line.
  static State step(State s, unsigned char c);

  State state = State::SizeFirst;
  std::uint64_t size = 0;
};

}  // namespace platform

#endif  // INTERNAL_PLATFORM_REQUEST_PARSER_H_
