// Drives one connection's core through a played transport: a run of numbered requests,
// some with bodies, arrives in the pieces the input chooses, while the output fills up
// and drains, urgent marks cut reads short, and the peer ends its input or resets the
// connection. Then the output gets all the room it needs and the input ends. Every
// request that arrived whole before the end of input is answered once, in order; a reset
// may cut that short, but never reorders or repeats an answer. When the connection is
// gone, the head budget and its buffers are back.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/platform/conn.h"
#include "internal/platform/server.h"
#include "internal/platform/testutil/fake_conn.h"

namespace {

using platform::testutil::fakeConn;
using platform::testutil::fakeServing;

// numberHandler answers each request with its path.
class numberHandler final : public platform::Handler {
 public:
  void ServeHTTP(platform::ResponseWriter& w, const platform::Request& r) const override {
    (void)w.Write(r.Path);
  }
};

// bodies lists the bodies of the answers in out, in order; partial is set when the last
// one was cut short.
std::vector<std::string> bodies(std::string_view out, bool& partial) {
  std::vector<std::string> list;
  partial = false;
  while (!out.empty()) {
    const std::size_t end = out.find("\r\n\r\n");
    const std::size_t at = out.find("Content-Length: ");
    std::size_t length = 0;
    if (end == std::string_view::npos || at == std::string_view::npos || at > end ||
        std::from_chars(out.data() + at + 16, out.data() + end, length).ec != std::errc() ||
        out.size() < end + 4 + length) {
      partial = true;
      break;
    }
    list.emplace_back(out.substr(end + 4, length));
    out.remove_prefix(end + 4 + length);
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The requests, from the first byte: how many, and which carry bodies and how.
  const std::size_t count = 1 + data[0] % 8;
  std::string stream;
  std::vector<std::size_t> ends;  // where each request ends in the stream
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t shape = i + 1 < size ? data[i + 1] : 0;
    stream += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n";
    switch (shape % 4) {
      case 1:
        stream += "Content-Length: " + std::to_string(shape / 4) + "\r\n\r\n" +
                  std::string(shape / 4, 'b');
        break;
      case 2:
        stream += "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
        break;
      default:
        stream += "\r\n";
        break;
    }
    ends.push_back(stream.size());
  }
  const std::size_t opsAt = std::min(size, count + 1);

  const numberHandler handler;
  fakeServing s(handler);
  auto c = std::make_unique<fakeConn>(s.worker);
  std::size_t delivered = 0;
  bool finished = false, reset = false, alive = true;
  for (std::size_t i = opsAt; i < size && alive; ++i) {
    const std::uint8_t op = data[i] % 8, arg = data[i] / 8;
    switch (op) {
      case 0:
      case 1:
      case 2: {
        if (finished || delivered == stream.size()) break;
        const std::size_t n = std::min<std::size_t>(stream.size() - delivered, 1 + arg * (op + 1));
        c->Arrive(std::string_view(stream).substr(delivered, n));
        delivered += n;
        break;
      }
      case 3:
        c->room = 0;
        break;
      case 4:
        c->Room(static_cast<std::size_t>(arg) * 37);
        break;
      case 5:
        break;  // a wake-up with nothing new
      case 6: {
        if (finished || delivered == stream.size()) break;
        const std::size_t n = std::min<std::size_t>(stream.size() - delivered, 2 + arg);
        c->ArriveUrgent(std::string_view(stream).substr(delivered, n), n / 2);
        delivered += n;
        break;
      }
      case 7:
        if (arg % 4 == 0) {
          c->Reset();
          reset = true;
        } else {
          c->Finish();
          finished = true;
        }
        break;
    }
    alive = c->Drive();
  }
  if (alive) {
    c->Room(std::numeric_limits<std::size_t>::max());
    if (!finished) c->Finish();
    alive = c->Drive();
  }
  // However the peer behaved, an input that has ended leaves nothing open.
  check(!alive);

  bool partial = false;
  const std::vector<std::string> got = bodies(c->output, partial);
  const std::size_t whole = static_cast<std::size_t>(
      std::upper_bound(ends.begin(), ends.end(), delivered) - ends.begin());
  check(got.size() <= whole);
  for (std::size_t i = 0; i < got.size(); ++i) check(got[i] == "/" + std::to_string(i));
  if (!reset) {
    check(got.size() == whole);
    check(!partial);
  }
  c.reset();
  check(s.ended == 1);
  check(s.budget.Used() == 0);
  return 0;
}
