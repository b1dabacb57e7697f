#ifndef INTERNAL_PLATFORM_REQUEST_READER_H_
#define INTERNAL_PLATFORM_REQUEST_READER_H_

// The reading side of a connection, without the socket: bytes come in, in any pieces,
// and out comes what the connection does next: read more, answer a request, or refuse
// one and close. The reader owns the connection's read buffer and its share of the
// server-wide head budget, and both go back however the connection ends, because they
// belong to an owner that gives them back when it is destroyed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/request_parser.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// HeadBudget is the server-wide allowance of read-buffer bytes beyond each connection's
// first small block. A request head may take up to the header limit, but many clients
// sending large unfinished heads at once must not together exhaust memory: past the
// budget, a connection that needs more is refused, while small requests, which fit the
// first block, are still answered.
class HeadBudget {
 public:
  explicit HeadBudget(std::size_t bytes) : limit(bytes) {}
  // Take reserves n bytes, reporting whether they were left.
  bool Take(std::size_t n) {
    if (used.fetch_add(n, std::memory_order_relaxed) + n <= limit) return true;
    used.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  void Give(std::size_t n) { used.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Used() const { return used.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
};

// BudgetShare is what one connection holds of a HeadBudget. It gives everything back when
// it is reset or destroyed, so no path out of a connection can keep budget.
class BudgetShare {
 public:
  explicit BudgetShare(HeadBudget& b) : budget(b) {}
  ~BudgetShare() { Reset(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  bool Grow(std::size_t n) {
    if (!budget.Take(n)) return false;
    bytes += n;
    return true;
  }
  void Reset() {
    if (bytes != 0) budget.Give(bytes);
    bytes = 0;
  }
  std::size_t Bytes() const { return bytes; }
  // TakeFrom moves what other holds of the same budget to this share.
  void TakeFrom(BudgetShare& other) { bytes += std::exchange(other.bytes, 0); }

 private:
  HeadBudget& budget;
  std::size_t bytes = 0;
};

// BlockPool keeps a serving thread's spare first blocks, so that a connection can give
// its block back whenever it waits for a new request and take one again, without a trip
// to the allocator each time.
class BlockPool {
 public:
  static constexpr std::size_t blockSize = 2048;

  std::unique_ptr<char[]> Get() {
    if (spare.empty()) return std::make_unique_for_overwrite<char[]>(blockSize);
    std::unique_ptr<char[]> b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void Put(std::unique_ptr<char[]> b) {
    if (spare.size() < maxSpare) spare.push_back(std::move(b));
  }
  // Clear gives the spare blocks back to the allocator.
  void Clear() { std::vector<std::unique_ptr<char[]>>().swap(spare); }

 private:
  static constexpr std::size_t maxSpare = 256;
  std::vector<std::unique_ptr<char[]>> spare;
};

// ReadBuffer holds unread input: a first block from its thread's pool, grown for a large
// request head against the head budget. Whatever it holds goes back when it is dropped
// or destroyed: the first block to the pool, a grown block's bytes to the budget.
class ReadBuffer {
 public:
  ReadBuffer(BlockPool& blocks, HeadBudget& heads) : pool(blocks), share(heads) {}
  ~ReadBuffer() { Drop(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  std::string_view View() const { return {p.get() + begin, end - begin}; }
  std::size_t Size() const { return end - begin; }
  bool Empty() const { return begin == end; }
  bool Holds() const { return p != nullptr; }
  // Budget is what the buffer holds of the head budget.
  std::size_t Budget() const { return share.Bytes(); }
  // Space is the free room after the input, taking a first block if none is held.
  std::span<char> Space();
  void Commit(std::size_t n) { end += n; }
  void Consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
  // Erase removes n bytes at offset off of the unread input.
  void Erase(std::size_t off, std::size_t n);

  // MakeRoom ensures at least want bytes of free space after the input, moving the input
  // to the front or growing the block up to limit bytes. It reports whether there is any
  // room; growing fails when the limit is reached with the block full, or when the head
  // budget has no bytes left.
  bool MakeRoom(std::size_t want, std::size_t limit);

  // Shrink moves the input into a first block when it fits one, giving a grown block's
  // budget back.
  void Shrink();
  // Release gives the block back when no input is left in it.
  void Release() {
    if (Empty()) Drop();
  }
  // Drop discards the input and gives the block back.
  void Drop();
  // Adopt drops the input and takes over the block, input and budget of other, a buffer
  // of the same pool and budget, which is left empty.
  void Adopt(ReadBuffer& other);

 private:
  BlockPool& pool;
  BudgetShare share;
  std::unique_ptr<char[]> p;
  std::size_t begin = 0, end = 0, cap = 0;
};

// ReaderLimits are what a connection may send.
struct ReaderLimits {
  // MaxHeaderBytes limits the request line plus header fields; more is refused with 431.
  std::size_t MaxHeaderBytes = 1 << 20;
  // MaxDiscardBytes is how much body the reader reads past to keep a connection; a
  // longer body is left unread, and the connection must close after the answer.
  std::size_t MaxDiscardBytes = 1 << 20;
  // HeaderTimeout bounds a request's header block from its first byte, and how long a
  // share of the head budget may be held from when it was taken.
  Clock::duration HeaderTimeout = std::chrono::seconds(5);
  // ReadTimeout bounds a whole request, body included, from its first byte.
  Clock::duration ReadTimeout = std::chrono::seconds(15);
};

// RequestReader reads the requests of one connection, one after the other.
class RequestReader {
 public:
  enum class Step {
    Read,    // more input is needed: read into Space(), then Commit
    Answer,  // a request is ready: see Next
    Refuse,  // a request is refused with Status(); the input is dropped, so close after
  };

  RequestReader(BlockPool& blocks, HeadBudget& heads, const ReaderLimits& limits)
      : lim(limits), in(blocks, heads), window(blocks, heads) {}

  // Next goes as far as the input allows. For Answer, req holds the request, with views
  // into the reader's input that stay valid until Answered; Framing says how it came,
  // and BodyUnread whether its body was left unread. now is the current time; a request
  // is timed from the first call that finds its first byte.
  Step Next(Request& req, Clock::time_point now);

  // Space is where the next read goes, at least one byte, valid until the next call.
  std::span<char> Space();
  void Commit(std::size_t n);

  const Framing& RequestFraming() const { return framing; }
  // Head is the header block of the request Next returned, valid until Answered.
  std::string_view Head() const { return in.View().substr(0, headLen); }
  bool BodyUnread() const { return unread; }
  // Status is the refusing status after Refuse; RefusedHead whether the refused request
  // names the method HEAD, so that its answer carries no body.
  int Status() const { return status; }
  bool RefusedHead() const { return refusedHead; }

  // Deadline is when the request being read must be complete: the header time-out from
  // its first byte while its header block is read, the read time-out once it is, and
  // never later than the header time-out from when the reader took a share of the head
  // budget. It is the maximum before the first byte of a request.
  Clock::time_point Deadline() const;
  // HeadRead is when the current request's header block was complete.
  Clock::time_point HeadRead() const { return headAt; }

  // Answered ends the request Next returned: its bytes are dropped, and a block taken
  // from the head budget goes back unless the input after the request still needs it.
  // It reports whether input is left, the start of the next request.
  bool Answered();
  // Release gives the buffer back when no input is held, as a connection waiting for its
  // next request holds none.
  void Release() { in.Release(); }
  // Drop discards the input and everything held for it; the reader reads no more.
  void Drop();

  // DeliverBody makes the reader append each request's body to body instead of dropping
  // it, for tests that compare what was read.
  void DeliverBody(std::string* body) { sink = body; }

  // HeldBudget is the head budget the reader holds; ShareSince is when it took it.
  std::size_t HeldBudget() const { return in.Budget() + window.Budget(); }
  Clock::time_point ShareSince() const { return shareAt; }
  // Buffered is the input held and not yet read as part of a request.
  std::size_t Buffered() const { return in.Size() + window.Size(); }
  // InBody reports whether the reader is inside a request's body.
  bool InBody() const { return phase == Phase::Body; }

 private:
  enum class Phase : std::uint8_t { Head, Body, Ready, Done };

  Step refuse(int code);
  Step readHead(Request& req, Clock::time_point now);
  Step readBody(Request& req);
  Step ready(Request& req, bool reparse);

  ReaderLimits lim;
  ReadBuffer in;
  // window takes the body bytes that come after the header block's own reads, so that a
  // body never grows the block that holds the head.
  ReadBuffer window;
  std::string* sink = nullptr;

  Phase phase = Phase::Head;
  bool started = false;
  bool unread = false;
  bool refusedHead = false;
  int status = 0;
  HeadScanner scanner{lim.MaxHeaderBytes};
  std::size_t headLen = 0;
  Framing framing;
  ChunkedReader chunks;
  std::uint64_t remaining = 0;
  std::uint64_t bodyBytes = 0;
  Clock::time_point startAt{}, headAt{}, shareAt{};
};

}  // namespace platform

#endif  // INTERNAL_PLATFORM_REQUEST_READER_H_
