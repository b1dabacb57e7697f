#ifndef INTERNAL_PLATFORM_TESTUTIL_FAKE_CONN_H_
#define INTERNAL_PLATFORM_TESTUTIL_FAKE_CONN_H_

// A connection core over a transport that a test plays: input arrives in the pieces the
// test hands over, the output has as much room as the test gives it, and the peer ends
// its input or resets the connection when the test says so. The readiness a socket's
// events would report is set the same way, so the core is driven exactly as the event
// loop drives it, without a socket.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/conn.h"
#include "internal/platform/server.h"

namespace platform::testutil {

// fakeServing is what a test's connections share: the handler, the options and the
// count of connections that ended.
struct fakeServing {
  explicit fakeServing(const Handler& h, ServerOptions o = {})
      : handler(h), opt(std::move(o)), budget(opt.MaxBufferedHeaderBytes) {}

  const Handler& handler;
  ServerOptions opt;
  std::atomic<bool> shuttingDown{false};
  HeadBudget budget;
  std::atomic<Clock::time_point> graceEnd{Clock::time_point::max()};
  int ended = 0;
  Serving serving{handler, opt, shuttingDown, budget, graceEnd, [this] { ++ended; }};
  Worker worker{serving, nullptr};
};

// fakeConn is a connection whose peer the test plays.
class fakeConn final : public Transport, public Conn {
 public:
  explicit fakeConn(Worker& w) : Conn(w, *this) {}

  // Arrive hands bytes to the connection, as a socket reports new input.
  void Arrive(std::string_view bytes) {
    input.append(bytes);
    readable = true;
  }
  // ArriveUrgent hands bytes over with an urgent mark after the first mark bytes: a read
  // stops at the mark, short of the input, as a TCP socket's does.
  void ArriveUrgent(std::string_view bytes, std::size_t markAt) {
    mark = input.size() + markAt;
    Arrive(bytes);
    urgent = true;
  }
  // Finish ends the peer's input.
  void Finish() {
    fin = true;
    readable = peerClosed = true;
  }
  // Reset breaks the connection, as a peer's reset does.
  void Reset() {
    reset = true;
    readable = writable = peerClosed = true;
  }
  // Room lets the output take n more bytes.
  void Room(std::size_t n) {
    room = n > std::numeric_limits<std::size_t>::max() - room
               ? std::numeric_limits<std::size_t>::max()
               : room + n;
    writable = true;
  }

  // What the connection sent, and whether it closed its output.
  std::string output;
  bool writeClosed = false;
  // Reads that found nothing, as a socket's failing reads would.
  int emptyReads = 0;
  std::size_t room = std::numeric_limits<std::size_t>::max();

  IoResult Read(std::span<char> buf) override {
    if (reset) return {IoResult::Failed, 0};
    std::size_t avail = input.size() - at;
    if (mark > at) avail = std::min(avail, mark - at);
    if (avail == 0) {
      if (mark == at) mark = std::string::npos;
      if (fin) return {IoResult::End, 0};
      ++emptyReads;
      return {IoResult::Again, 0};
    }
    const std::size_t n = std::min(avail, buf.size());
    std::copy_n(input.data() + at, n, buf.data());
    at += n;
    if (at == mark) mark = std::string::npos;
    return {IoResult::Done, n};
  }

  IoResult Send(std::span<const std::string_view> parts, bool) override {
    if (reset) return {IoResult::Failed, 0};
    std::size_t total = 0;
    for (std::string_view p : parts) {
      const std::size_t n = std::min(p.size(), room);
      output.append(p.substr(0, n));
      room -= n;
      total += n;
      if (n < p.size()) break;
    }
    if (total == 0) {
      for (std::string_view p : parts) {
        if (!p.empty()) return {IoResult::Again, 0};
      }
    }
    return {IoResult::Done, total};
  }

  IoResult SendFile(const FileRange& r) override {
    if (reset) return {IoResult::Failed, 0};
    if (room == 0) return {IoResult::Again, 0};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.Length, room));
    std::string bytes(n, '\0');
    if (::pread(r.Fd, bytes.data(), n, static_cast<off_t>(r.Offset)) != static_cast<ssize_t>(n)) {
      return {IoResult::Failed, 0};
    }
    output += bytes;
    room -= n;
    return {IoResult::Done, n};
  }

  void CloseWrite() override { writeClosed = true; }

 private:
  std::string input;
  std::size_t at = 0;
  std::size_t mark = std::string::npos;
  bool fin = false;
  bool reset = false;
};

}  // namespace platform::testutil

#endif  // INTERNAL_PLATFORM_TESTUTIL_FAKE_CONN_H_
