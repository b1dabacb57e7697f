#ifndef INTERNAL_PLATFORM_REQUEST_STREAM_H_
#define INTERNAL_PLATFORM_REQUEST_STREAM_H_

// readRequests applies the request parser to a byte stream in the order a connection
// applies it (empty lines, header block, head, body, next request), with the input
// arriving in given pieces, and keeps everything it found. Tests and fuzz targets use
// it to compare ways of splitting the same bytes, and to compare with other parsers.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/request_parser.h"

namespace platform {

// streamMessage is one request read from the stream, copied out of it.
struct streamMessage {
  std::string method, target;
  int major = 0, minor = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keepAlive = false;
  // bodyUnread marks a request whose client waits for 100 Continue: the server answers
  // it without reading a body and closes the connection.
  bool bodyUnread = false;
  // end is the offset in the stream just past the request.
  std::size_t end = 0;
  bool operator==(const streamMessage&) const = default;
};

// streamEnd is how reading stopped.
enum class streamEnd {
  Closed,    // a request asked for the connection's end, or its body was left unread
  NeedHead,  // the input ended inside (or before) a header block
  NeedBody,  // the input ended inside a body
  Refused,   // a request was refused with status
};

struct streamResult {
  std::vector<streamMessage> messages;
  streamEnd end = streamEnd::NeedHead;
  int status = 0;  // the refusing status
  bool operator==(const streamResult&) const = default;
};

namespace streamDetail {

// requestTarget is the second word of the request line that parseHead accepted.
inline std::string_view requestTarget(std::string_view head) {
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  return head.substr(sp1 + 1, sp2 - sp1 - 1);
}

}  // namespace streamDetail

// readRequests reads the requests in the concatenation of pieces, handing the parser
// one more piece each time it needs more input. maxHeaderBytes is the header limit; no
// body limit applies.
inline streamResult readRequests(std::span<const std::string_view> pieces,
                                 std::size_t maxHeaderBytes = 1 << 20) {
  streamResult out;
  std::string buf;
  std::size_t next = 0, base = 0;  // base: stream offset of buf[0]
  auto more = [&] {
    if (next == pieces.size()) return false;
    buf.append(pieces[next++]);
    return true;
  };
  Request req;
  for (;;) {
    HeadScanner scanner(maxHeaderBytes);
    headScan found;
    for (;;) {
      found = scanner.Scan(buf);
      buf.erase(0, found.skip);
      base += found.skip;
      if (found.length != 0 || found.refusal != 0) break;
      if (!more()) {
        out.end = streamEnd::NeedHead;
        return out;
      }
    }
    Framing f;
    int status = found.refusal;
    const std::string_view head = std::string_view(buf).substr(0, found.length);
    if (status == 0) status = parseHead(head, req, f);
    if (status != 0) {
      out.end = streamEnd::Refused;
      out.status = status;
      return out;
    }
    streamMessage m;
    m.method = req.Method;
    m.target = streamDetail::requestTarget(head);
    m.major = req.ProtoMajor;
    m.minor = req.ProtoMinor;
    for (const auto& [name, value] : req.Fields) m.fields.emplace_back(name, value);
    m.keepAlive = f.keepAlive;
    std::size_t used = found.length;
    if (f.expectContinue && (f.chunked || f.length > 0)) {
      m.bodyUnread = true;
      m.end = base + used;
      out.messages.push_back(std::move(m));
      out.end = streamEnd::Closed;
      return out;
    }
    if (f.chunked) {
      ChunkedReader chunks;
      for (;;) {
        std::size_t n = 0;
        const auto r = chunks.Feed(std::string_view(buf).substr(used), n, &m.body);
        used += n;
        if (r == ChunkedReader::Result::Bad) {
          out.end = streamEnd::Refused;
          out.status = 400;
          return out;
        }
        if (r == ChunkedReader::Result::Done) break;
        if (!more()) {
          out.end = streamEnd::NeedBody;
          return out;
        }
      }
    } else {
      while (buf.size() - used < f.length) {
        if (!more()) {
          out.end = streamEnd::NeedBody;
          return out;
        }
      }
      m.body = buf.substr(used, static_cast<std::size_t>(f.length));
      used += static_cast<std::size_t>(f.length);
    }
    m.end = base + used;
    buf.erase(0, used);
    base += used;
    const bool keepAlive = m.keepAlive;
    out.messages.push_back(std::move(m));
    if (!keepAlive) {
      out.end = streamEnd::Closed;
      return out;
    }
    if (buf.empty() && !more()) {
      out.end = streamEnd::NeedHead;
      return out;
    }
  }
}

}  // namespace platform

#endif  // INTERNAL_PLATFORM_REQUEST_STREAM_H_
