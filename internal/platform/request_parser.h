#ifndef INTERNAL_PLATFORM_REQUEST_PARSER_H_
#define INTERNAL_PLATFORM_REQUEST_PARSER_H_

// The HTTP/1.x request parser: bytes in; the request head, the framing of its body and
// the decoding of a chunked body out, or the status that refuses the request. It reads
// no sockets, so each step can be fed any split of the same bytes.

#include <cstddef>
#include <cstdint>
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

// emptyLinePrefix returns the length of the empty lines (LF, or CR LF) at the start of
// s, which a server may skip before a request line.
std::size_t emptyLinePrefix(std::string_view s);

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
  // that belong to it), is malformed, or needs more.
  Result Feed(std::string_view p, std::size_t& n);

 private:
  enum class State {
    SizeFirst,
    Size,
    Extension,
    SizeLF,
    Data,
    DataCR,
    DataLF,
    TrailerStart,
    Trailer,
    TrailerLF,
    FinalLF
  };
  State state = State::SizeFirst;
  std::uint64_t size = 0;
};

}  // namespace platform

#endif  // INTERNAL_PLATFORM_REQUEST_PARSER_H_
