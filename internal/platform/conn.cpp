#include "internal/platform/conn.h"

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

// ConnState is what a connection is doing. New: accepted, no request yet. Idle: kept
// alive after an answer, waiting for the next request. Active: reading a request or
// answering it. Closing: draining the peer's input after a final answer.
enum class ConnState : std::uint8_t { New, Idle, Active, Closing };

// Conn is one connection, owned by what serves it and listed in its worker, which closes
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
  // SetState moves the connection to state s, keeping its worker's count of parked
  // connections, those Idle, up to date.
  void SetState(ConnState s) {
    if (state == ConnState::Idle) worker.stats.parked.Sub();
    if (s == ConnState::Idle) worker.stats.parked.Add();
    state = s;
  }

  Worker& worker;
  Socket sock;
  Conn* prev = nullptr;
  Conn* next = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  ConnState state = ConnState::New;
  bool closed = false;
  RequestReader in;
  // Output that could not be written at once: the rest of the head, and the rest of the
  // body when it was not the handler's own stable bytes.
  std::string pending;
};

namespace {

// readerLimits are the reading limits of the server's options.
ReaderLimits readerLimits(const ServerOptions& opt) {
  return ReaderLimits{opt.MaxHeaderBytes, opt.MaxDiscardBytes,
                      std::chrono::duration_cast<Clock::duration>(opt.ReadHeaderTimeout),
                      std::chrono::duration_cast<Clock::duration>(opt.ReadTimeout)};
}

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
  int status = 0;
  std::uint8_t kind = RefusedKind;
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
  o.status = rw.Status();
  o.kind = rw.Kind();
  // A request with a huge header block leaves large scratch storage behind; give it back.
  if (w.req.Fields.capacity() > 256) {
    std::vector<std::pair<std::string_view, std::string_view>>().swap(w.req.Fields);
  }
  if (w.req.Path.capacity() > 4096) std::string().swap(w.req.Path);
  return o;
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
  c.SetState(ConnState::Closing);
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  c.SetDeadline(lingerTime);
  c.in.Drop();
  std::array<char, 1024> sink;
  std::size_t total = 0;
  while (total < lingerBytes && !c.closed) {
    auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(sink), useTuple);
    if (rec) break;
    total += n;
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
  const std::span<char> space = c.in.Space();
  boost::system::error_code ec;
  const std::size_t n = c.sock.read_some(asio::buffer(space.data(), space.size()), ec);
  if (!ec) {
    c.in.Commit(n);
    return ReadNow::Read;
  }
  c.in.Release();
  return ec == asio::error::would_block || ec == asio::error::try_again ? ReadNow::Wait
                                                                        : ReadNow::Ended;
}

// refuse answers a request the reader refused, and ends the connection.
asio::awaitable<void> refuse(Worker& w, Conn& c) {
  w.stats.Refused(c.in.Status());
  writeRefusal(w.head, w.date, c.in.Status(), c.in.RefusedHead(), w.serving.opt.RefusalHeaders);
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
  for (;;) {
    c.SetState(ConnState::Active);
    RequestReader::Step step;
    while ((step = c.in.Next(w.req, Clock::now())) == RequestReader::Step::Read) {
      c.deadline = c.in.Deadline();
      const std::span<char> space = c.in.Space();
      auto [ec, n] =
          co_await c.sock.async_read_some(asio::buffer(space.data(), space.size()), useTuple);
      if (ec || c.closed) co_return;
      c.in.Commit(n);
    }
    if (step == RequestReader::Step::Refuse) {
      co_await refuse(w, c);
      co_return;
    }

    const bool bodyUnread = c.in.BodyUnread();
    const Outcome o = respond(w, c.in.RequestFraming(), bodyUnread);
    // The answer is built; what the request held of the input goes back before it is sent.
    const bool more = c.in.Answered();
    const bool drain = bodyUnread || (o.close && more);
    std::string_view stableRest;
    c.deadline = std::min(c.in.HeadRead() + opt.WriteTimeout, c.in.Deadline());
    const bool sent = trySend(c, o, stableRest);
    // The answer is timed to its handing to the socket: what a slow reader adds after
    // that is the client's time, not the server's.
    w.stats.Answered(o.kind, o.status, Clock::now() - c.in.HeadRead());
    if (!sent) co_return;
    if ((!c.pending.empty() || !stableRest.empty()) && !co_await sendRest(c, stableRest)) {
      co_return;
    }
    if (o.close) {
      if (drain) co_await linger(c);
      co_return;
    }

    if (more) continue;  // the next request came with this one
    // Kept alive: waiting for the first byte of the next request.
    c.SetState(ConnState::Idle);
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
  c.SetDeadline(w.serving.opt.ReadHeaderTimeout);
  if (w.serving.shuttingDown.load()) c.deadline = std::min(c.deadline, w.serving.GraceEnd());
  serveOrAwait(std::move(conn));
}

Conn::Conn(Worker& w, Socket s)
    : worker(w), sock(std::move(s)), in(w.blocks, w.serving.headBudget, w.limits) {
  w.Add(this);
}

void Conn::SetDeadline(Clock::duration d) {
  deadline = Clock::now() + d;
  worker.ArmSweeper();
}

Conn::~Conn() {
  if (state == ConnState::Idle) worker.stats.parked.Sub();
  worker.Remove(this);
  Close();
  worker.serving.connDone();
}

Worker::Worker(const Serving& s) : serving(s), limits(readerLimits(s.opt)), sweeper(ctx) {}

void Worker::Add(Conn* c) {
  c->next = conns;
  if (conns != nullptr) conns->prev = c;
  conns = c;
  ++count;
}

void Worker::Remove(Conn* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (conns == c) conns = c->next;
  --count;
}

void Worker::ArmSweeper() {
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

void Worker::CloseIdle(Clock::time_point graceEnd) {
  for (Conn* c = conns; c != nullptr; c = c->next) {
    if (c->state == ConnState::Idle) c->Close();
    if (c->state == ConnState::New) c->deadline = std::min(c->deadline, graceEnd);
  }
  if (count > 0) ArmSweeper();
}

void Worker::CloseAll() {
  stopped = true;
  for (Conn* c = conns; c != nullptr; c = c->next) c->Close();
  sweeper.cancel();
}

}  // namespace platform
