// Runs several connections' request readers against one shared head budget, as one
// serving thread would: the input says which reader gets the next bytes and how many,
// when a request is answered, when a reader's client leaves, and how far the clock moves,
// with readers past their deadline closed as the sweep closes them. Throughout, the
// budget in use is what the readers say they hold, and no reader holds a share past the
// header time-out from when it took it; when all have ended, the whole budget is back.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/platform/request_reader.h"

namespace {

using platform::Clock;
using platform::RequestReader;

constexpr std::size_t readers = 4;

// A small budget and small limits, so that short inputs reach every edge: the budget
// spent, a head over its limit, a body too long to read past.
constexpr std::size_t budgetBytes = 12 << 10;
const platform::ReaderLimits limits{.MaxHeaderBytes = 6 << 10,
                                    .MaxDiscardBytes = 3 << 10,
                                    .HeaderTimeout = std::chrono::seconds(5),
                                    .ReadTimeout = std::chrono::seconds(15)};

// Phrases the input's bytes pick from, so that heads and bodies form often.
constexpr std::array<std::string_view, 12> phrases = {
    "GET / HTTP/1.1\r\nHost: a\r\n",
    "HEAD /x HTTP/1.1\r\nHost: a\r\n",
    "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 700\r\n",
    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n",
    "Expect: 100-continue\r\n",
    "X-Pad: 0123456789012345678901234567890123456789012345678901234567890123456789\r\n",
    "\r\n",
    "400\r\n",
    "0\r\n\r\n",
    "Connection: close\r\n",
    "GET / HTTP/2.0\r\n",
    "x",
};

struct slot {
  std::unique_ptr<RequestReader> reader;
  std::string pending;  // what its client sent that the reader has not read yet
  bool closed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::HeadBudget budget(budgetBytes);
  platform::BlockPool pool;
  platform::Request req;
  Clock::time_point now{};
  std::array<slot, readers> slots;
  for (slot& s : slots) s.reader = std::make_unique<RequestReader>(pool, budget, limits);

  // heldAll is what the open readers hold of the budget; it must be all that is used.
  auto heldAll = [&] {
    std::size_t held = 0;
    for (const slot& s : slots) {
      if (s.reader != nullptr) held += s.reader->HeldBudget();
    }
    return held;
  };
  auto end = [](slot& s) {
    s.reader.reset();
    s.closed = true;
  };

  for (std::size_t i = 0; i + 1 < size; i += 2) {
    slot& s = slots[data[i] % readers];
    const std::uint8_t arg = data[i + 1];
    switch ((data[i] / readers) % 8) {
      case 0:
      case 1:
      case 2:
        // The client sends a few phrases, repeated.
        for (int k = 0; k <= arg % 4; ++k) {
          s.pending.append(phrases[(arg / 4 + k) % phrases.size()]);
        }
        // Now and then a long field, to grow heads past the first block.
        if (arg & 0x80) {
          for (int k = 0; k < 40; ++k) s.pending.append(phrases[5]);
        }
        break;
      case 3:
      case 4: {
        // The connection reads once, taking at most as much as the input says.
        if (s.reader == nullptr) break;
        const RequestReader::Step step = s.reader->Next(req, now);
        if (step == RequestReader::Step::Refuse) {
          check(s.reader->HeldBudget() == 0);
          end(s);
          break;
        }
        if (step == RequestReader::Step::Answer) {
          // The answer goes out, then the connection closes or reads on.
          if (s.reader->BodyUnread() || !s.reader->RequestFraming().keepAlive || arg & 1) {
            end(s);
          } else if (!s.reader->Answered() && arg & 2) {
            s.reader->Release();
          }
          break;
        }
        if (s.pending.empty()) break;
        const std::span<char> space = s.reader->Space();
        check(!space.empty());
        const std::size_t n = std::min({space.size(), s.pending.size(), std::size_t(arg) * 16 + 1});
        std::copy_n(s.pending.data(), n, space.data());
        s.reader->Commit(n);
        s.pending.erase(0, n);
        break;
      }
      case 5:
        // The client leaves: a close, a reset, or the server's forced close.
        end(s);
        break;
      case 6:
        // Time passes, and the sweep closes every reader past its deadline.
        now += std::chrono::milliseconds(arg) * 64;
        for (slot& t : slots) {
          if (t.reader != nullptr && now >= t.reader->Deadline()) end(t);
        }
        break;
      case 7:
        // A closed connection's place is taken by a new one.
        if (s.closed) {
          s = slot{};
          s.reader = std::make_unique<RequestReader>(pool, budget, limits);
        }
        break;
    }
    check(budget.Used() == heldAll());
    for (const slot& t : slots) {
      if (t.reader != nullptr && t.reader->HeldBudget() != 0) {
        check(t.reader->Deadline() <= t.reader->ShareSince() + limits.HeaderTimeout);
        check(now < t.reader->ShareSince() + limits.HeaderTimeout);
      }
    }
  }
  for (slot& s : slots) s.reader.reset();
  check(budget.Used() == 0);
  return 0;
}
