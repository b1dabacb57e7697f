#include "internal/platform/conn.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <vector>

#include "internal/platform/request_parser.h"

namespace platform {

namespace {

// How long a connection closed with unread input still drains it, so that the peer
// reads the final answer instead of a reset.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 256 * 1024;

// Outcome is how the answer to one request leaves its connection.
struct Outcome {
  std::string_view head;
  std::string_view body;
  bool bodyStable = false;
  bool close = false;
};

// respond calls the handler for the request in w.req and prepares its answer.
Outcome respond(Worker& w, const Framing& f, bool mustClose) {
  Responder rw(w.header, w.head, w.body, f.isHead);
  w.req.Context = w.serving.opt.BaseContext;
  w.serving.handler.ServeHTTP(rw, w.req);
  const bool keepAlive =
      f.keepAlive && !mustClose && !rw.CloseAfter() && !w.serving.shuttingDown.load();
  Outcome o;
  o.body = rw.Finish(w.date, keepAlive, w.req.ProtoMinor == 0);
  o.head = w.head;
  o.bodyStable = rw.BodyIsStable();
  o.close = !keepAlive;
  // A request with a huge header block leaves large scratch storage behind; give it back.
  if (w.req.Fields.capacity() > 256) {
    std::vector<std::pair<std::string_view, std::string_view>>().swap(w.req.Fields);
  }
  if (w.req.Path.capacity() > 4096) std::string().swap(w.req.Path);
  return o;
}

enum class BodyResult { Read, TooLong, Bad, OverBudget, Failed };

// discardBody reads and drops the body of the request whose header block takes the
// first headLen bytes of c.in, leaving those bytes and any input after the body.
asio::awaitable<BodyResult> discardBody(Conn& c, std::size_t headLen, Framing f) {
  std::uint64_t remaining = f.length;  // for a length-delimited body
  ChunkedReader chunks;
  std::size_t total = 0;
  for (;;) {
    const std::size_t avail = c.in.Size() - headLen;
    if (f.chunked) {
      std::size_t n = 0;
      const auto r = chunks.Feed(c.in.View().substr(headLen), n);
      if (r == ChunkedReader::Result::Bad) co_return BodyResult::Bad;
      total += n;
      c.in.Erase(headLen, n);
      if (r == ChunkedReader::Result::Done) co_return BodyResult::Read;
      if (total > c.worker.serving.opt.MaxDiscardBytes) co_return BodyResult::TooLong;
    } else {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, avail));
      c.in.Erase(headLen, n);
      remaining -= n;
      if (remaining == 0) co_return BodyResult::Read;
    }
    if (!c.in.MakeRoom(4096, headLen + 64 * 1024)) co_return BodyResult::OverBudget;
    auto [ec, n] = co_await c.sock.async_read_some(c.in.Space(), useTuple);
    if (ec || c.closed) co_return BodyResult::Failed;
    c.in.Commit(n);
  }
}

// sendRest writes what trySend left of an answer, c.pending and then stableRest, waiting
// for the socket as long as it takes.
asio::awaitable<bool> sendRest(Conn& c, std::string_view stableRest) {
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(c.pending), asio::buffer(stableRest)};
  auto [ec, n] = co_await asio::async_write(c.sock, bufs, useTuple);
  std::string().swap(c.pending);
  co_return !ec && !c.closed;
}

// linger stops sending and drains what the peer still sends for a short while, so
// that closing with unread input does not reset the connection before the peer has
// read the answer.
asio::awaitable<void> linger(Conn& c) {
  c.state = ConnState::Closing;
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  c.SetDeadline(lingerTime);
  std::size_t total = 0;
  c.in.Clear();
  while (total < lingerBytes && !c.closed) {
    if (!c.in.MakeRoom(1, BlockPool::blockSize)) break;
    auto [rec, n] = co_await c.sock.async_read_some(c.in.Space(), useTuple);
    if (rec) break;
    total += n;
    c.in.Clear();
  }
}

// trySend writes head and body without waiting. What the socket did not take is kept
// in c.pending (and the returned view, for stable body bytes). It returns false when
// the connection failed.
bool trySend(Conn& c, const Outcome& o, std::string_view& stableRest) {
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(o.head), asio::buffer(o.body)};
  boost::system::error_code ec;
  std::size_t n = c.sock.write_some(bufs, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
  if (ec) n = 0;
  stableRest = {};
  if (n >= o.head.size() + o.body.size()) return true;
  if (n < o.head.size()) {
    c.pending.assign(o.head.substr(n));
    n = 0;
  } else {
    n -= o.head.size();
  }
  if (o.bodyStable) {
    stableRest = o.body.substr(n);
  } else {
    c.pending.append(o.body.substr(n));
  }
  return true;
}

enum class ReadNow { Read, Wait, Ended };

// readNow reads what the connection has without waiting. A buffer is taken only for a
// read that finds bytes, so a connection with nothing to read holds none.
ReadNow readNow(Conn& c) {
  c.in.MakeRoom(1, BlockPool::blockSize);
  boost::system::error_code ec;
  const std::size_t n = c.sock.read_some(c.in.Space(), ec);
  if (!ec) {
    c.in.Commit(n);
    return ReadNow::Read;
  }
  c.in.Release();
  return ec == asio::error::would_block || ec == asio::error::try_again ? ReadNow::Wait
                                                                        : ReadNow::Ended;
}

asio::awaitable<void> refuse(Worker& w, Conn& c, int status) {
  writeRefusal(w.head, w.date, status, w.serving.opt.RefusalHeaders);
  Outcome o;
  o.head = w.head;
  std::string_view rest;
  c.SetDeadline(w.serving.opt.WriteTimeout);
  if (!trySend(c, o, rest)) co_return;
  if (!c.pending.empty() && !co_await sendRest(c, rest)) co_return;
  co_await linger(c);
}

void awaitRequest(std::unique_ptr<Conn> conn);
void serveOrAwait(std::unique_ptr<Conn> conn);

// serveRequests answers the requests of a connection whose input holds the first bytes
// of one, for as long as more follow without a wait; then it hands the connection to
// awaitRequest and ends.
asio::awaitable<void> serveRequests(std::unique_ptr<Conn> conn) {
  Conn& c = *conn;
  Worker& w = c.worker;
  const ServerOptions& opt = w.serving.opt;
  const std::size_t headLimit = opt.MaxHeaderBytes + 4096;
  for (;;) {
    c.state = ConnState::Active;
    const auto start = Clock::now();
    c.deadline = start + opt.ReadHeaderTimeout;

    HeadScanner scanner(opt.MaxHeaderBytes);
    std::size_t headLen = 0;
    int refusal = 0;
    for (;;) {
      const headScan found = scanner.Scan(c.in.View());
      c.in.Consume(found.skip);
      headLen = found.length;
      refusal = found.refusal;
      if (headLen != 0 || refusal != 0) break;
      if (!c.in.MakeRoom(1024, headLimit)) {
        refusal = 503;  // the head budget is spent
        break;
      }
      auto [rec, n] = co_await c.sock.async_read_some(c.in.Space(), useTuple);
      if (rec || c.closed) co_return;
      c.in.Commit(n);
    }

    Framing f;
    if (refusal == 0) refusal = parseHead(c.in.View().substr(0, headLen), w.req, f);
    if (refusal != 0) {
      co_await refuse(w, c, refusal);
      co_return;
    }
    const auto writeDeadline = Clock::now() + opt.WriteTimeout;

    // A body is read and dropped before the handler runs, unless it is too long or the
    // client waits for permission to send it; then the connection ends with the answer.
    bool bodyUnread = false;
    if (f.chunked || f.length > 0) {
      if (f.expectContinue || (!f.chunked && f.length > opt.MaxDiscardBytes)) {
        bodyUnread = true;
      } else {
        c.deadline = start + opt.ReadTimeout;
        const BodyResult br = co_await discardBody(c, headLen, f);
        if (br == BodyResult::Failed) co_return;
        if (br == BodyResult::Bad || br == BodyResult::OverBudget) {
          co_await refuse(w, c, br == BodyResult::Bad ? 400 : 503);
          co_return;
        }
        bodyUnread = br == BodyResult::TooLong;
        // Other connections of this thread may have used the scratch request meanwhile.
        (void)parseHead(c.in.View().substr(0, headLen), w.req, f);
      }
    }

    const Outcome o = respond(w, f, bodyUnread);
    c.in.Consume(headLen);
    const bool drain = bodyUnread || (o.close && !c.in.Empty());
    std::string_view stableRest;
    c.deadline = writeDeadline;
    if (!trySend(c, o, stableRest)) co_return;
    if ((!c.pending.empty() || !stableRest.empty()) && !co_await sendRest(c, stableRest)) {
      co_return;
    }
    if (o.close) {
      if (drain) co_await linger(c);
      co_return;
    }

    if (!c.in.Empty()) continue;  // the next request came with this one
    // Kept alive: waiting for the first byte of the next request.
    c.state = ConnState::Idle;
    if (w.serving.shuttingDown.load()) co_return;
    c.SetDeadline(opt.IdleTimeout);
    c.in.Release();
    awaitRequest(std::move(conn));
    co_return;
  }
}

// awaitRequest waits for the connection to become readable without a coroutine: a
// waiting connection holds its socket and a small record, nothing more. It waits for
// readiness and reads only then, with no read attempt before the wait: after an answer
// the next request has rarely come yet, and such an attempt would cost a system call for
// nothing. The wait re-arms the socket's registration, which reports bytes that came
// while the answer was being written, so none are missed.
void awaitRequest(std::unique_ptr<Conn> conn) {
  Conn& c = *conn;
  c.sock.async_wait(tcp::socket::wait_read,
                    [conn = std::move(conn)](boost::system::error_code ec) mutable {
                      if (!ec && !conn->closed) serveOrAwait(std::move(conn));
                    });
}

// serveOrAwait serves the requests of a connection that has bytes to read now, or else
// waits for some.
void serveOrAwait(std::unique_ptr<Conn> conn) {
  switch (readNow(*conn)) {
    case ReadNow::Read: {
      Worker& w = conn->worker;
      asio::co_spawn(w.ctx, serveRequests(std::move(conn)), asio::detached);
      return;
    }
    case ReadNow::Wait:
      awaitRequest(std::move(conn));
      return;
    case ReadNow::Ended:
      return;
  }
}

}  // namespace

void serveConn(Worker& w, Socket sock) {
  auto conn = std::make_unique<Conn>(w, std::move(sock));
  Conn& c = *conn;
  if (w.stopped) return;
  boost::system::error_code ec;
  c.sock.set_option(tcp::no_delay(true), ec);
  c.sock.non_blocking(true, ec);
  c.state = ConnState::New;
  c.SetDeadline(w.serving.opt.ReadHeaderTimeout);
  if (w.serving.shuttingDown.load()) c.deadline = std::min(c.deadline, w.serving.GraceEnd());
  serveOrAwait(std::move(conn));
}

Conn::Conn(Worker& w, Socket s)
    : worker(w), sock(std::move(s)), in(w.blocks, w.serving.headBudget) {
  w.Add(this);
}

void Conn::SetDeadline(Clock::duration d) {
  deadline = Clock::now() + d;
  worker.ArmSweeper();
}

Conn::~Conn() {
  worker.Remove(this);
  Close();
  worker.serving.connDone();
}

}  // namespace platform
