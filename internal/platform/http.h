#ifndef INTERNAL_PLATFORM_HTTP_H_
#define INTERNAL_PLATFORM_HTTP_H_

// The contract between the HTTP/1.x server and the request handler: what a handler is
// handed for one request, and how it answers. It mirrors a plain synchronous handler
// call: the server calls ServeHTTP once per request on the connection's thread and
// sends what the handler set, in order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/component.h"
#include "tessel/error.h"
#include "tessel/text.h"

namespace platform {

// isTokenChar reports whether c may appear in a token: a method, a field name, a content
// coding (RFC 9110, section 5.6.2).
constexpr bool isTokenChar(char c) {
  return tessel::isASCIIAlpha(c) || tessel::isASCIIDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// CanonicalHeaderKey returns name with the first letter and every letter after a hyphen
// in upper case and the rest in lower case ("etag" -> "Etag"). A name holding a byte
// that is not a token character comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header is a response header set with replace semantics: Set removes every earlier
// value of the name. Names are stored in canonical form and fields keep the order in
// which their names were first set. Values are copied unless given to SetStatic. The
// names that the server and the site use are known in advance: setting one of those
// finds its field without comparing it to the others, and neither copies nor
// canonicalises the name.
class Header {
 public:
  struct Field {
    std::string_view name;  // canonical
    std::string_view value;
  };

  // Set replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  // SetStatic is Set for a value that outlives the response (a prepared record, a
  // constant): it is referenced, not copied.
  void SetStatic(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Get returns the value of name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // ForEach calls f(Field) for every field in order.
  template <class F>
  void ForEach(F&& f) const {
    for (std::size_t i = 0; i < used; ++i) {
      if (slots[i].live) f(Field{slots[i].Name(), slots[i].Value()});
    }
  }
  // Fields lists the fields in order.
  std::vector<Field> Fields() const;
  // Clear empties the set but keeps its storage, so a set reused for the next response
  // of a connection does not allocate again.
  void Clear();

  // knownNames is how many names are known in advance.
  static constexpr std::size_t knownNames = 22;

 private:
  static constexpr std::uint32_t none = UINT32_MAX;
  struct Slot {
    std::uint32_t known = none;  // the index of a known name, else none
    std::string other;           // the canonical form of a name not known in advance
    std::string owned;           // the value, when copied
    std::string_view borrowed;
    bool isOwned = false;
    bool live = false;
    std::string_view Name() const;
    std::string_view Value() const { return isOwned ? std::string_view(owned) : borrowed; }
  };
  Slot& slotFor(std::string_view name);
  const Slot* find(std::string_view name) const;

  std::vector<Slot> slots;
  std::size_t used = 0;
  // slotOf holds, for each known name, the index of its slot, or none.
  std::array<std::uint32_t, knownNames> slotOf = unset();
  static constexpr std::array<std::uint32_t, knownNames> unset() {
    std::array<std::uint32_t, knownNames> a{};
    a.fill(none);
    return a;
  }
};

// FileRange is a run of bytes in an open file that never changes, such as a SealedFile.
struct FileRange {
  int Fd = -1;
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
};

// PreparedHead is the head of an answer made once, before the requests it answers: its
// status and the bytes that begin it on the wire, the status line and every field, each
// line ending in CRLF. It holds no Date and none of the connection's fields, which the
// server adds. A Status of 0 means that nothing was prepared. When Body names a file,
// the file holds the same bytes as the body that the answer is written with, and the
// server sends them from there.
struct PreparedHead {
  int Status = 0;
  std::string Block;
  FileRange Body;
};

// Request is one request as the server hands it over. The views stay valid for the
// duration of the ServeHTTP call only.
struct Request {
  std::string_view Method;    // as received, case preserved ("GET", "HEAD", "get", ...)
  std::string Path;           // the target's path, percent-decoded, nothing else changed
  std::string_view RawPath;   // the target's path as received, still encoded
  std::string_view RawQuery;  // the target's query without "?", still encoded
  std::string_view Host;      // host of an absolute-form target, else the Host header
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  // The request's header fields in order, names as received.
  std::vector<std::pair<std::string_view, std::string_view>> Fields;
  // Context derives from the server's base context; never null while serving.
  const tessel::Context* Context = tessel::Context::Background();

  // HeaderValue returns the first value of the named field (case-insensitive), or empty.
  std::string_view HeaderValue(std::string_view name) const;
};

// ErrBodyNotAllowed is what ResponseWriter::Write returns for a status that has no body
// (1xx, 204, 304).
inline const tessel::Error ErrBodyNotAllowed =
    tessel::Error::New("response status does not allow a body");
// ErrContentLength is what ResponseWriter::Write returns for bytes beyond the
// Content-Length the handler declared; they are not sent.
inline const tessel::Error ErrContentLength =
    tessel::Error::New("wrote more than the declared Content-Length");

// RequestKinds is how many kinds the server sorts its answers into when it counts them
// (ServerStats). Kind 0, RefusedKind, holds the requests the server refuses by itself
// (400, 414, 431, 503, ...); a handler files each of its answers under a kind with
// ResponseWriter::SetKind, and what it does not file counts as kind 0 too.
inline constexpr std::size_t RequestKinds = 8;
inline constexpr std::uint8_t RefusedKind = 0;
// RefusalStatuses are the statuses with which the server refuses a request by itself,
// before any handler sees it: a malformed request (400), a target (414) or header block
// (431) too long, an expectation (417), transfer coding (501) or protocol version (505)
// it does not take, and a spent head budget (503).
inline constexpr std::array<int, 7> RefusalStatuses = {400, 414, 417, 431, 501, 503, 505};

// ResponseWriter is how a handler answers one request. Headers are set before
// WriteHeader; WriteHeader sends the status and the head; Write sends body bytes,
// calling WriteHeader(200) first if no status was sent. Bytes handed to Write are copied
// if they cannot go out at once, so the caller need not keep them alive. A 304 answer and
// any answer to HEAD carry no body whatever the handler writes; a 304 also drops
// Content-Type and Content-Length. The server adds Date and the connection headers.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  virtual void WriteHeader(int status) = 0;
  // Write returns ErrBodyNotAllowed or ErrContentLength for bytes that may not be sent.
  // The answer goes out after the handler returns, so a failure of the connection is
  // not seen here.
  virtual tessel::Error Write(std::string_view body) = 0;
  // WriteStatic is Write for bytes that stay valid and unchanged for as long as the
  // handler exists (a prepared record, a constant): the server may send them from where
  // they are instead of copying them.
  virtual tessel::Error WriteStatic(std::string_view body) { return Write(body); }
  // WritePrepared answers with head in place of any fields set before, and then with
  // body, if not empty, as WriteStatic does; both must outlive the handler. This is
  // setting head's fields on emptied Headers(), WriteHeader and WriteStatic, which is what
  // it does unless the writer can send the block as it is.
  virtual tessel::Error WritePrepared(const PreparedHead& head, std::string_view body);
  // WritePreparedHead answers with head in place of any fields set before, followed by the
  // fields more, whose names are canonical and whose values are copied, and sends the
  // status; the body follows with
  // Write and WriteStatic. head must outlive the handler. This is setting head's fields
  // and then more's on emptied Headers(), and WriteHeader, which is what it does unless
  // the writer can send the block as it is.
  virtual void WritePreparedHead(const PreparedHead& head, std::span<const Header::Field> more);

  // SetKind files the answer under kind k for the server's counts; a kind not below
  // RequestKinds counts as RefusedKind. It is one store, so that sorting answers costs
  // the request nothing worth measuring.
  void SetKind(std::uint8_t k) { kind = k < RequestKinds ? k : RefusedKind; }
  std::uint8_t Kind() const { return kind; }

 private:
  std::uint8_t kind = RefusedKind;
};

// Handler is what the server calls for every request, from any number of threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) const = 0;
};

// StatusText returns the standard reason phrase of a status code ("Not Found"), or
// empty for an unknown code.
std::string_view StatusText(int status);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_HTTP_H_
