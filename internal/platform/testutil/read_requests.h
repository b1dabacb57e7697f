#ifndef INTERNAL_PLATFORM_TESTUTIL_READ_REQUESTS_H_
#define INTERNAL_PLATFORM_TESTUTIL_READ_REQUESTS_H_

// readRequests runs a connection's RequestReader over a byte stream that arrives in
// given pieces, as a connection's reads would hand them over, and keeps every request it
// read. Tests and fuzz targets use it to compare ways of splitting the same bytes, and to
// compare with other parsers.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/request_reader.h"

namespace platform::testutil {

// streamMessage is one request read from the stream, copied out of it.
struct streamMessage {
  std::string method, target;
  int major = 0, minor = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keepAlive = false;
  // bodyUnread marks a request whose body was not read (the client waits for 100
  // Continue, or the body is too long): the server answers it and closes the connection.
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
  int status = 0;            // the refusing status
  bool refusedHead = false;  // the refused request named HEAD: its answer has no body
  bool operator==(const streamResult&) const = default;
};

// requestTarget is the second word of a request line the reader accepted.
inline std::string_view requestTarget(std::string_view head) {
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  return head.substr(sp1 + 1, sp2 - sp1 - 1);
}

// readRequests reads the requests in the concatenation of pieces. Each read of the
// reader takes what is left of the current piece, as much as fits its space, and the
// next piece only once that one is used up.
inline streamResult readRequests(std::span<const std::string_view> pieces,
                                 ReaderLimits limits = {}) {
  streamResult out;
  BlockPool pool;
  HeadBudget budget(std::size_t(1) << 30);
  RequestReader reader(pool, budget, limits);
  std::string body;
  reader.DeliverBody(&body);
  Request req;
  std::size_t next = 0, given = 0;
  std::string_view piece;
  const Clock::time_point now = Clock::now();
  for (;;) {
    const RequestReader::Step step = reader.Next(req, now);
    if (step == RequestReader::Step::Read) {
      while (piece.empty() && next < pieces.size()) piece = pieces[next++];
      if (piece.empty()) {
        out.end = reader.InBody() ? streamEnd::NeedBody : streamEnd::NeedHead;
        return out;
      }
      const std::span<char> space = reader.Space();
      const std::size_t n = std::min(space.size(), piece.size());
      std::memcpy(space.data(), piece.data(), n);
      reader.Commit(n);
      piece.remove_prefix(n);
      given += n;
      continue;
    }
    if (step == RequestReader::Step::Refuse) {
      out.end = streamEnd::Refused;
      out.status = reader.Status();
      out.refusedHead = reader.RefusedHead();
      return out;
    }
    streamMessage m;
    m.method = req.Method;
    m.target = requestTarget(reader.Head());
    m.major = req.ProtoMajor;
    m.minor = req.ProtoMinor;
    for (const auto& [name, value] : req.Fields) m.fields.emplace_back(name, value);
    m.keepAlive = reader.RequestFraming().keepAlive;
    m.bodyUnread = reader.BodyUnread();
    m.body = std::exchange(body, {});
    const bool last = m.bodyUnread || !m.keepAlive;
    // Everything given and no longer held came before the header block, or was body.
    m.end = given - reader.Buffered() + reader.Head().size();
    reader.Answered();
    out.messages.push_back(std::move(m));
    if (last) {
      out.end = streamEnd::Closed;
      return out;
    }
  }
}

}  // namespace platform::testutil

#endif  // INTERNAL_PLATFORM_TESTUTIL_READ_REQUESTS_H_
