#include "internal/platform/request_reader.h"

#include <cstring>
#include <utility>

namespace platform {

namespace {

// headRoom is the free space wanted before each read of a header block, and slack what
// the block may hold beyond the header limit, so that the limit itself is what refuses.
constexpr std::size_t headRoom = 1024;
constexpr std::size_t slack = 4096;

}  // namespace

// ---------------------------------------------------------------------------------------
// ReadBuffer

std::span<char> ReadBuffer::Space() {
  if (p == nullptr || end == cap) MakeRoom(1, BlockPool::blockSize);
  return {p.get() + end, cap - end};
}

void ReadBuffer::Erase(std::size_t off, std::size_t n) {
  char* at = p.get() + begin + off;
  std::memmove(at, at + n, end - begin - off - n);
  end -= n;
}

bool ReadBuffer::MakeRoom(std::size_t want, std::size_t limit) {
  if (p == nullptr) {
    p = pool.Get();
    cap = BlockPool::blockSize;
  }
  if (cap - end >= want) return true;
  if (begin > 0) {
    std::memmove(p.get(), p.get() + begin, end - begin);
    end -= begin;
    begin = 0;
    if (cap - end >= want) return true;
  }
  if (cap >= limit) return cap > end;
  const std::size_t next = std::min(std::max(cap * 2, end + want), limit);
  if (!share.Grow(next - cap)) return false;
  auto grown = std::make_unique_for_overwrite<char[]>(next);
  std::memcpy(grown.get(), p.get(), end);
  // The first block goes back to the pool; the share pays for the grown one beyond it.
  if (cap == BlockPool::blockSize) pool.Put(std::move(p));
  p = std::move(grown);
  cap = next;
  return true;
}

void ReadBuffer::Shrink() {
  if (share.Bytes() == 0) return;
  if (Empty()) {
    Drop();
    return;
  }
  if (Size() > BlockPool::blockSize) return;
  std::unique_ptr<char[]> first = pool.Get();
  std::memcpy(first.get(), p.get() + begin, Size());
  end = Size();
  begin = 0;
  p = std::move(first);
  cap = BlockPool::blockSize;
  share.Reset();
}

void ReadBuffer::Drop() {
  if (cap == BlockPool::blockSize) {
    pool.Put(std::move(p));
  } else {
    p.reset();
  }
  share.Reset();
  begin = end = cap = 0;
}

void ReadBuffer::Adopt(ReadBuffer& other) {
  Drop();
  p = std::move(other.p);
  begin = std::exchange(other.begin, 0);
  end = std::exchange(other.end, 0);
  cap = std::exchange(other.cap, 0);
  share.TakeFrom(other.share);
}

// ---------------------------------------------------------------------------------------
// RequestReader

RequestReader::Step RequestReader::Next(Request& req, Clock::time_point now) {
  switch (phase) {
    case Phase::Head:
      return readHead(req, now);
    case Phase::Body:
      return readBody(req);
    case Phase::Ready:
      return Step::Answer;
    case Phase::Done:
      break;
  }
  return Step::Refuse;
}

std::span<char> RequestReader::Space() {
  return phase == Phase::Body ? window.Space() : in.Space();
}

void RequestReader::Commit(std::size_t n) {
  if (phase == Phase::Body) {
    window.Commit(n);
  } else {
    in.Commit(n);
  }
}

RequestReader::Step RequestReader::readHead(Request& req, Clock::time_point now) {
  if (!started && !in.Empty()) {
    started = true;
    startAt = now;
  }
  const HeadScan found = scanner.Scan(in.View());
  in.Consume(found.skip);
  if (found.refusal != 0) return refuse(found.refusal);
  if (found.length == 0) {
    const bool held = in.Budget() != 0;
    if (!in.MakeRoom(headRoom, lim.MaxHeaderBytes + slack)) return refuse(503);
    if (!held && in.Budget() != 0) shareAt = now;
    return Step::Read;
  }
  headLen = found.length;
  headAt = now;
  if (const int code = parseHead(in.View().substr(0, headLen), req, framing); code != 0) {
    return refuse(code);
  }
  if (!framing.chunked && framing.length == 0) return ready(req, false);
  // A body the client waits for permission to send, or one too long to read past, is
  // left unread: the connection ends with the answer.
  if (framing.expectContinue || (!framing.chunked && framing.length > lim.MaxDiscardBytes)) {
    unread = true;
    return ready(req, false);
  }
  phase = Phase::Body;
  chunks = ChunkedReader();
  remaining = framing.length;
  bodyBytes = 0;
  return readBody(req);
}

RequestReader::Step RequestReader::readBody(Request& req) {
  // The body's first bytes may have come with the header block; the rest goes to the
  // window.
  const bool inWindow = window.Holds();
  const std::string_view avail = inWindow ? window.View() : in.View().substr(headLen);
  std::size_t n = 0;
  bool done = false;
  if (framing.chunked) {
    const ChunkedReader::Result r = chunks.Feed(avail, n, sink);
    if (r == ChunkedReader::Result::Bad) return refuse(400);
    done = r == ChunkedReader::Result::Done;
  } else {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, avail.size()));
    if (sink != nullptr) sink->append(avail.substr(0, n));
    remaining -= n;
    done = remaining == 0;
  }
  bodyBytes += n;
  if (inWindow) {
    window.Consume(n);
  } else {
    in.Erase(headLen, n);
  }
  if (done) return ready(req, true);
  if (bodyBytes > lim.MaxDiscardBytes) {
    unread = true;
    return ready(req, true);
  }
  return Step::Read;
}

RequestReader::Step RequestReader::ready(Request& req, bool reparse) {
  phase = Phase::Ready;
  // The request was parsed before its body was read; whoever shares req may have used it
  // since.
  if (reparse) (void)parseHead(in.View().substr(0, headLen), req, framing);
  return Step::Answer;
}

RequestReader::Step RequestReader::refuse(int code) {
  status = code;
  refusedHead = in.View().starts_with("HEAD ");
  Drop();
  return Step::Refuse;
}

Clock::time_point RequestReader::Deadline() const {
  Clock::time_point d = Clock::time_point::max();
  if (phase == Phase::Head && started) d = startAt + lim.HeaderTimeout;
  if (phase == Phase::Body) d = startAt + lim.ReadTimeout;
  if (HeldBudget() != 0) d = std::min(d, shareAt + lim.HeaderTimeout);
  return d;
}

bool RequestReader::Answered() {
  if (unread) {
    // What follows the header block is the body nobody read, not a next request.
    Drop();
    return false;
  }
  in.Consume(headLen);
  if (window.Holds()) {
    // The body ran past the header block's reads; what follows it is in the window.
    in.Adopt(window);
  }
  in.Shrink();
  phase = Phase::Head;
  started = false;
  scanner = HeadScanner(lim.MaxHeaderBytes);
  headLen = 0;
  return !in.Empty();
}

void RequestReader::Drop() {
  in.Drop();
  window.Drop();
  phase = Phase::Done;
}

}  // namespace platform
