#ifndef INTERNAL_PLATFORM_CONN_H_
#define INTERNAL_PLATFORM_CONN_H_

// Connection I/O and deadlines: a serving thread's event loop and its connections, the
// read buffer of each, the periodic sweep that closes a connection past its deadline,
// and the coroutine that reads requests from one connection and writes their answers.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/response.h"
#include "internal/platform/server.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// How often each serving thread looks for connections past their deadline. Deadlines
// are kept as plain time stamps that every read and write sets; one periodic sweep per
// thread enforces them, which costs far less than arming a timer per operation.
constexpr auto sweepInterval = std::chrono::milliseconds(250);

// HeadBudget is the server-wide allowance of read-buffer bytes beyond each connection's
// first small block. A request head may take up to MaxHeaderBytes, but many clients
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

 private:
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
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

 private:
  static constexpr std::size_t maxSpare = 256;
  std::vector<std::unique_ptr<char[]>> spare;
};

// ReadBuffer holds a connection's unread input: a block from its thread's pool that
// grows for a large request, against the server's head budget, and goes back once the
// request has been answered, so that a connection waiting for its next request holds
// no buffer at all.
class ReadBuffer {
 public:
  ReadBuffer(BlockPool& blocks, HeadBudget& heads) : pool(blocks), budget(heads) {}
  ~ReadBuffer() { Release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  std::string_view View() const { return {p.get() + begin, end - begin}; }
  std::size_t Size() const { return end - begin; }
  bool Empty() const { return begin == end; }
  asio::mutable_buffer Space() { return {p.get() + end, cap - end}; }
  void Commit(std::size_t n) { end += n; }
  void Consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
  // Erase removes n bytes at offset off of the unread input.
  void Erase(std::size_t off, std::size_t n) {
    char* at = p.get() + begin + off;
    std::memmove(at, at + n, end - begin - off - n);
    end -= n;
  }
  void Clear() { begin = end = 0; }

  // MakeRoom ensures free space after the input, moving it to the front or growing the
  // block up to limit bytes. It reports whether there is room; growing fails when the
  // limit is reached with the block full, or when the head budget has no bytes left.
  bool MakeRoom(std::size_t want, std::size_t limit) {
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
    if (!budget.Take(next - cap)) return false;
    auto grown = std::make_unique_for_overwrite<char[]>(next);
    std::memcpy(grown.get(), p.get(), end);
    if (cap == BlockPool::blockSize) pool.Put(std::move(p));  // the budget holds the rest
    p = std::move(grown);
    cap = next;
    return true;
  }

  // Release gives the block back when nothing is left to read in it.
  void Release() {
    if (p == nullptr || !Empty()) return;
    giveBack();
    p.reset();
    cap = 0;
    begin = end = 0;
  }

 private:
  // giveBack returns the current block: a first block to the pool, the budget a grown
  // one took.
  void giveBack() {
    if (cap == BlockPool::blockSize) {
      pool.Put(std::move(p));
    } else if (cap > BlockPool::blockSize) {
      budget.Give(cap - BlockPool::blockSize);
      p.reset();
    }
  }

  BlockPool& pool;
  HeadBudget& budget;
  std::unique_ptr<char[]> p;
  std::size_t begin = 0, end = 0, cap = 0;
};

// Serving is what every connection of one server shares: the handler, the limits, and
// whether the server is shutting down. It outlives the serving threads.
struct Serving {
  const Handler& handler;
  const ServerOptions& opt;
  const std::atomic<bool>& shuttingDown;
  HeadBudget& headBudget;
  // graceEnd is when a connection that has not sent a request yet is closed once
  // shutdown has begun.
  const std::atomic<Clock::time_point>& graceEnd;
  // connDone is called as each connection is destroyed, after its socket is closed.
  std::function<void()> connDone;

  Clock::time_point GraceEnd() const { return graceEnd.load(std::memory_order_relaxed); }
};

struct Worker;

// ConnState is what a connection is doing. New: accepted, no request yet. Idle: kept
// alive after an answer, waiting for the next request. Active: reading a request or
// answering it. Closing: draining the peer's input after a final answer.
enum class ConnState : std::uint8_t { New, Idle, Active, Closing };

// Conn is one connection, owned by its coroutine and listed in its worker, which closes
// it at its deadline or on shutdown.
struct Conn {
  Conn(Worker& w, Socket s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    sock.close(ec);
  }
  void SetDeadline(Clock::duration d);

  Worker& worker;
  Socket sock;
  Conn* prev = nullptr;
  Conn* next = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  ConnState state = ConnState::Idle;
  bool closed = false;
  ReadBuffer in;
  // Output that could not be written at once: the rest of the head, and the rest of the
  // body when it was not the handler's own stable bytes.
  std::string pending;
};

// Worker is one serving thread: an event loop, its connections, and the scratch state
// of the request being answered, which is used only between two suspensions.
struct Worker {
  explicit Worker(const Serving& s) : serving(s), sweeper(ctx) {}

  void Add(Conn* c) {
    c->next = conns;
    if (conns != nullptr) conns->prev = c;
    conns = c;
    ++count;
  }
  void Remove(Conn* c) {
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (conns == c) conns = c->next;
    --count;
  }
  void ArmSweeper() {
    if (sweeping || stopped) return;
    sweeping = true;
    sweeper.expires_after(sweepInterval);
    sweeper.async_wait([this](boost::system::error_code ec) {
      sweeping = false;
      if (ec || stopped) return;
      const auto now = Clock::now();
      for (Conn* c = conns; c != nullptr; c = c->next) {
        if (now >= c->deadline) c->Close();
      }
      if (count > 0) ArmSweeper();
    });
  }
  // CloseIdle closes the connections waiting for a next request, and gives those that
  // have not sent their first one until graceEnd to do so.
  void CloseIdle(Clock::time_point graceEnd) {
    for (Conn* c = conns; c != nullptr; c = c->next) {
      if (c->state == ConnState::Idle) c->Close();
      if (c->state == ConnState::New) c->deadline = std::min(c->deadline, graceEnd);
    }
    if (count > 0) ArmSweeper();
  }
  void CloseAll() {
    stopped = true;
    for (Conn* c = conns; c != nullptr; c = c->next) c->Close();
    sweeper.cancel();
  }

  const Serving& serving;
  BlockPool blocks;
  asio::io_context ctx{1};
  Timer sweeper;
  Conn* conns = nullptr;
  std::size_t count = 0;
  bool sweeping = false;
  bool stopped = false;

  Request req;
  Header header;
  std::string head;
  std::string body;
  DateCache date;
};

// serveConn serves requests on sock, from the thread of w, until the connection ends,
// the server shuts down or a deadline passes. It returns at once; the connection lives
// on in the worker's event loop.
void serveConn(Worker& w, Socket sock);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_CONN_H_
