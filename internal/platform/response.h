#ifndef INTERNAL_PLATFORM_RESPONSE_H_
#define INTERNAL_PLATFORM_RESPONSE_H_

// Response assembly: the head and body of one answer, built in a serving thread's
// scratch strings from what the handler set and wrote, and the answer the server gives
// by itself to a request it refuses.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/http.h"
#include "internal/platform/timefmt.h"

namespace platform {

// DateCache holds the Date value of the current second for one serving thread.
class DateCache {
 public:
  std::string_view Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t s = std::chrono::system_clock::to_time_t(now);
    if (s != second) {
      second = s;
      FormatHTTPDate(now, text);
    }
    return {text, sizeof text};
  }

 private:
  std::time_t second = -1;
  char text[29] = {};
};

// bodyAllowed reports whether an answer with status may carry a body.
bool bodyAllowed(int status);

// BodySegment is one run of an answer's body, in the order in which it is sent. A stable
// run is the handler's own bytes (WriteStatic, WritePrepared), which stay valid for as
// long as the handler; any other run lies in the Responder's scratch body, which the next
// request of the same scratch strings reuses.
struct BodySegment {
  std::string_view Bytes;
  bool Stable = false;
};

// Responder is the ResponseWriter of one request. The head is written when the status
// is sent, from the headers as they are at that moment; the body is kept as a short
// sequence of segments, each either referenced where the handler's stable bytes lie or
// copied, and everything goes out in one gather write after the handler returns.
class Responder final : public ResponseWriter {
 public:
  // maxSegments bounds the segments of one body. Past it, what follows is copied into the
  // last one.
  static constexpr std::size_t maxSegments = 8;

  // Responder clears and then fills header, head and body, which the caller owns and
  // reuses from one request to the next.
  Responder(Header& headers, std::string& headOut, std::string& bodyOut, bool isHead)
      : header(headers), head(headOut), body(bodyOut), headReq(isHead) {
    header.Clear();
    head.clear();
    body.clear();
  }

  Header& Headers() override { return header; }
  void WriteHeader(int code) override;
  tessel::Error Write(std::string_view p) override { return add(p, false); }
  tessel::Error WriteStatic(std::string_view p) override { return add(p, true); }
  // WritePrepared takes head's block as the head, as it is, and leaves the header map
  // alone.
  tessel::Error WritePrepared(const PreparedHead& prepared, std::string_view p) override;
  // WritePreparedHead takes head's block as the head, as it is, with more's fields after
  // it, and leaves the header map alone.
  void WritePreparedHead(const PreparedHead& prepared,
                         std::span<const Header::Field> more) override;

  // Segments is where Finish puts the body's segments; the caller owns it, as it does the
  // scratch strings.
  using Segments = std::array<BodySegment, maxSegments>;

  // Finish completes the head with the server's own fields and returns the body's
  // segments to send after it, in out, none for an answer without a body. keepAlive is
  // whether the connection stays open; http10 asks for the keep-alive field that an
  // HTTP/1.0 client needs to see. The views stay valid until the scratch strings are
  // reused.
  std::span<const BodySegment> Finish(DateCache& date, bool keepAlive, bool http10, Segments& out);

  // CloseAfter reports whether the answer itself demands the end of the connection: the
  // handler asked for it, or sent fewer bytes than it declared.
  bool CloseAfter() const {
    return closeAfter || (declared && !headReq && bodyAllowed(status) && written != declaredLength);
  }
  // BodyFile is where the body that Finish returned is kept in a file, if it is: a body
  // of one stable segment from a prepared head whose body names a file.
  FileRange BodyFile() const { return count == 1 && pieces[0].stable ? file : FileRange(); }
  // Status is the answer's status once Finish has run.
  int Status() const { return status; }

 private:
  // piece is a segment while the handler writes: a stable run where it lies, or a run of
  // the scratch body by offset, since the body may move as it grows.
  // Only the pieces below count are ever read, so none is initialised before it is used.
  struct piece {
    const char* data;    // of a stable run
    std::size_t offset;  // of a copied run in body
    std::size_t size;
    bool stable;
  };

  tessel::Error add(std::string_view p, bool isStable);
  // addField writes one field of the head, or takes from it what the server decides
  // itself: the length it declares, whether the connection closes.
  void addField(Header::Field f);

  Header& header;
  std::string& head;
  std::string& body;
  bool headReq;
  int status = 0;
  bool declared = false;
  std::uint64_t declaredLength = 0;
  bool closeAfter = false;
  bool hasDate = false;
  std::uint64_t written = 0;
  std::array<piece, maxSegments> pieces;
  std::size_t count = 0;
  FileRange file;
};

// PrepareHead returns the head that a Responder sends for status after set(Header&) has
// set the fields, made once so that an answer can send it as it is.
template <class SetFields>
PreparedHead PrepareHead(int status, SetFields set) {
  Header h;
  std::string head, body;
  Responder rw(h, head, body, false);
  set(h);
  rw.WriteHeader(status);
  return PreparedHead{status, std::move(head), {}};
}

// writeRefusal writes to out the whole answer to a request the server refuses by itself;
// the connection closes after it. The answer to HEAD has the fields of the answer to GET
// and no body.
void writeRefusal(std::string& out, DateCache& date, int status, bool isHead,
                  std::span<const Header::Field> extra);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_RESPONSE_H_
