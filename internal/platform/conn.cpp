#include "internal/platform/conn.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// ConnState is what a connection is doing. New: accepted, no request yet. Idle: kept
// alive after an answer, waiting for the next request. Active: reading a request or
// answering it. Closing: draining the peer's input after a final answer.
enum class ConnState : std::uint8_t { New, Idle, Active, Closing };

// ConnSocket is a connection's socket, with the one wait that the socket interface does
// not offer: see AwaitOp.
class ConnSocket : public Socket {
 public:
  explicit ConnSocket(Socket&& s) : Socket(std::move(s)) {}

  // StartRead hands op to reactor, the event loop's, as a read of this socket. The
  // reactor tries op at once unless it knows that the socket has no input; a read it is
  // told not to try at once would make it register the socket anew.
  void StartRead(asio::detail::reactor& reactor, asio::detail::reactor_op& op) {
    auto& impl = impl_.get_implementation();
    reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, &op, true,
                     true);
  }
};

struct Conn;

// AwaitOp waits for the first bytes of a request and reads them, as one operation of the
// event loop's reactor, which has every socket registered for edge-triggered readiness
// once and for all. A read that leaves the socket empty reports so, and the reactor then
// knows that nothing can be read until the socket's next edge: the wait that follows
// costs neither a read attempt nor a new registration, and input that comes while an
// answer is being written raises an edge of its own, so none is missed. A buffer is
// taken only for a read that finds bytes, so a waiting connection holds none.
class AwaitOp : public asio::detail::reactor_op {
 public:
  explicit AwaitOp(Conn& c)
      : reactor_op(boost::system::error_code(), &perform, &complete), conn(c) {}

  // Start waits for c's next request; the operation owns c until it completes.
  static void Start(std::unique_ptr<Conn> c);

 private:
  static status perform(reactor_op* base);
  static void complete(void* owner, asio::detail::scheduler_operation* base,
                       const boost::system::error_code& ec, std::size_t n);

  Conn& conn;
};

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
  ConnSocket sock;
  Conn* prev = nullptr;
  Conn* next = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  ConnState state = ConnState::New;
  bool closed = false;
  RequestReader in;
  // Output that could not be written at once: the rest of the head, and the rest of the
  // body when it was not the handler's own stable bytes.
  std::string pending;
  AwaitOp await{*this};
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
  FileRange file;  // where the body is kept in a file, when it is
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
  o.file = rw.BodyFile();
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

// Unsent is what trySend left of an answer besides the connection's pending output: the
// rest of the handler's stable body bytes, or of the body's run in its file.
struct Unsent {
  std::string_view stable;
  FileRange file;
};

// wouldBlock reports whether a call on a non-blocking socket failed only because the
// socket had no room or no input.
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// sendFileSome sends from r what the socket takes now, in one call unless interrupted,
// and moves r past it. It returns false when the connection failed.
bool sendFileSome(int sock, FileRange& r) {
  for (;;) {
    off_t at = static_cast<off_t>(r.Offset);
    const ssize_t n = ::sendfile(sock, r.Fd, &at, r.Length);
    if (n > 0) {
      r.Offset += static_cast<std::uint64_t>(n);
      r.Length -= static_cast<std::uint64_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing sent: a full socket, a failed one, or a file shorter than its range.
    return n < 0 && wouldBlock(errno);
  }
}

// sendRest writes what trySend left of an answer, c.pending and then the rest, waiting
// for the socket as long as it takes.
asio::awaitable<bool> sendRest(Conn& c, Unsent rest) {
  boost::system::error_code ec;
  if (!c.pending.empty() || !rest.stable.empty()) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(c.pending),
                                                 asio::buffer(rest.stable)};
    std::tie(ec, std::ignore) = co_await asio::async_write(c.sock, bufs, useTuple);
    std::string().swap(c.pending);
  }
  while (!ec && !c.closed && rest.file.Length > 0) {
    std::tie(ec) = co_await c.sock.async_wait(tcp::socket::wait_write, useTuple);
    if (!ec && !c.closed && !sendFileSome(c.sock.native_handle(), rest.file)) co_return false;
  }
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

// trySendFile writes the head, marked as having more to follow so that it leaves with
// the body's first bytes, and then the body from its file, without waiting.
bool trySendFile(Conn& c, const Outcome& o, Unsent& rest) {
  rest.file = o.file;
  boost::system::error_code ec;
  std::size_t n = c.sock.send(asio::buffer(o.head), MSG_MORE, ec);
  if (ec && !wouldBlock(ec)) return false;
  if (ec) n = 0;
  if (n < o.head.size()) {
    c.pending.assign(o.head.substr(n));
    return true;
  }
  return sendFileSome(c.sock.native_handle(), rest.file);
}

// trySend writes head and body without waiting. What the socket did not take is kept
// in c.pending, or in rest for the body's stable bytes or its run in a file. It returns
// false when the connection failed.
bool trySend(Conn& c, const Outcome& o, Unsent& rest) {
  rest = {};
  if (o.file.Length > 0) return trySendFile(c, o, rest);
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(o.head), asio::buffer(o.body)};
  boost::system::error_code ec;
  std::size_t n = c.sock.write_some(bufs, ec);
  if (ec && !wouldBlock(ec)) return false;
  if (ec) n = 0;
  if (n >= o.head.size() + o.body.size()) return true;
  if (n < o.head.size()) {
    c.pending.assign(o.head.substr(n));
    n = 0;
  } else {
    n -= o.head.size();
  }
  if (o.bodyStable) {
    rest.stable = o.body.substr(n);
  } else {
    c.pending.append(o.body.substr(n));
  }
  return true;
}

// unsent reports whether anything of the answer is left to send.
bool unsent(const Conn& c, const Unsent& rest) {
  return !c.pending.empty() || !rest.stable.empty() || rest.file.Length > 0;
}

// refuse answers a request the reader refused, and ends the connection.
asio::awaitable<void> refuse(Worker& w, Conn& c) {
  w.stats.Refused(c.in.Status());
  writeRefusal(w.head, w.date, c.in.Status(), c.in.RefusedHead(), w.serving.opt.RefusalHeaders);
  Outcome o;
  o.head = w.head;
  Unsent rest;
  c.SetDeadline(w.serving.opt.WriteTimeout);
  if (!trySend(c, o, rest)) co_return;
  if (unsent(c, rest) && !co_await sendRest(c, rest)) co_return;
  co_await linger(c);
}

// Turn is what a connection needs next, once serveReady has done what it could at once.
enum class Turn {
  Answer,  // nothing: the next request is in the input
  Await,   // the next request, which AwaitOp waits for: the connection is idle
  Read,    // more of the request being read
  Send,    // room in the socket for the rest of an answer
  Refuse,  // nothing: the reader refused the request, which is answered, ending it
  Linger,  // the peer's input to drain, after a final answer
  End,     // nothing: the connection ends
};

// Answering is the last answer of a connection: what the socket did not take of it yet,
// and what follows it.
struct Answering {
  Unsent rest;
  bool close = false;  // the connection ends after the answer
  bool drain = false;  // ... once the peer's input is drained
  bool more = false;   // the next request came with this one
};

// afterAnswer is the turn that follows an answer that the socket has taken whole.
Turn afterAnswer(Conn& c, const Answering& a) {
  if (a.close) return a.drain ? Turn::Linger : Turn::End;
  if (a.more) return Turn::Answer;
  // Kept alive: waiting for the first byte of the next request.
  c.SetState(ConnState::Idle);
  if (c.worker.serving.shuttingDown.load()) return Turn::End;
  c.SetDeadline(c.worker.serving.opt.IdleTimeout);
  c.in.Release();
  return Turn::Await;
}

// serveReady answers the requests in c's input for as long as each one is whole there
// and the socket takes its answer at once, which is the common case, and so costs no
// suspension; it returns what the connection needs next.
Turn serveReady(Conn& c, Answering& a) {
  Worker& w = c.worker;
  for (;;) {
    c.SetState(ConnState::Active);
    const RequestReader::Step step = c.in.Next(w.req, Clock::now());
    if (step == RequestReader::Step::Read) {
      c.deadline = c.in.Deadline();
      return Turn::Read;
    }
    if (step == RequestReader::Step::Refuse) return Turn::Refuse;

    const bool bodyUnread = c.in.BodyUnread();
    const Outcome o = respond(w, c.in.RequestFraming(), bodyUnread);
    // The answer is built; what the request held of the input goes back before it is sent.
    a.more = c.in.Answered();
    a.close = o.close;
    a.drain = bodyUnread || (o.close && a.more);
    c.deadline = std::min(c.in.HeadRead() + w.serving.opt.WriteTimeout, c.in.Deadline());
    const bool sent = trySend(c, o, a.rest);
    // The answer is timed to its handing to the socket: what a slow reader adds after
    // that is the client's time, not the server's.
    w.stats.Answered(o.kind, o.status, Clock::now() - c.in.HeadRead());
    if (!sent) return Turn::End;
    if (unsent(c, a.rest)) return Turn::Send;
    if (const Turn t = afterAnswer(c, a); t != Turn::Answer) return t;
  }
}

// serveSlowly takes a connection through the turns that wait, other than for a next
// request, and answers on with serveReady until the connection waits for a next request
// or ends.
asio::awaitable<void> serveSlowly(std::unique_ptr<Conn> conn, Turn t, Answering a) {
  Conn& c = *conn;
  for (;;) {
    switch (t) {
      case Turn::Read: {
        const std::span<char> space = c.in.Space();
        auto [ec, n] =
            co_await c.sock.async_read_some(asio::buffer(space.data(), space.size()), useTuple);
        if (ec || c.closed) co_return;
        c.in.Commit(n);
        break;
      }
      case Turn::Send:
        if (!co_await sendRest(c, a.rest)) co_return;
        t = afterAnswer(c, a);
        if (t != Turn::Answer) continue;
        break;
      case Turn::Answer:
        break;
      case Turn::Await:
        AwaitOp::Start(std::move(conn));
        co_return;
      case Turn::Refuse:
        co_await refuse(c.worker, c);
        co_return;
      case Turn::Linger:
        co_await linger(c);
        co_return;
      case Turn::End:
        co_return;
    }
    t = serveReady(c, a);
  }
}

// serve answers on a connection that has input to work on: at once as far as it can,
// then by waiting for its next request, or in a coroutine for any other wait.
void serve(std::unique_ptr<Conn> conn) {
  Answering a;
  switch (const Turn t = serveReady(*conn, a)) {
    case Turn::Await:
      AwaitOp::Start(std::move(conn));
      return;
    case Turn::End:
      return;
    default: {
      Worker& w = conn->worker;
      asio::co_spawn(w.ctx, serveSlowly(std::move(conn), t, a), asio::detached);
      return;
    }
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
  AwaitOp::Start(std::move(conn));
}

void AwaitOp::Start(std::unique_ptr<Conn> c) {
  Conn& conn = *c.release();
  conn.await.ec_ = {};
  conn.await.bytes_transferred_ = 0;
  conn.sock.StartRead(conn.worker.reactor, conn.await);
}

asio::detail::reactor_op::status AwaitOp::perform(reactor_op* base) {
  auto* op = static_cast<AwaitOp*>(base);
  Conn& c = op->conn;
  const std::span<char> space = c.in.Space();
  for (;;) {
    const ssize_t n = ::recv(c.sock.native_handle(), space.data(), space.size(), 0);
    if (n > 0) {
      c.in.Commit(static_cast<std::size_t>(n));
      op->bytes_transferred_ = static_cast<std::size_t>(n);
      // A read that took less than it could have left nothing behind.
      return static_cast<std::size_t>(n) < space.size() ? done_and_exhausted : done;
    }
    if (n < 0 && errno == EINTR) continue;
    c.in.Release();
    if (n == 0) {
      op->ec_ = asio::error::eof;
      return done_and_exhausted;
    }
    if (wouldBlock(errno)) return not_done;
    op->ec_ = boost::system::error_code(errno, boost::system::system_category());
    return done;
  }
}

void AwaitOp::complete(void* owner, asio::detail::scheduler_operation* base,
                       const boost::system::error_code& ec, std::size_t) {
  auto* op = static_cast<AwaitOp*>(base);
  std::unique_ptr<Conn> conn(&op->conn);
  // Without an owner the event loop is being destroyed, and the connection with it.
  if (owner == nullptr || ec || op->ec_ || conn->closed) return;
  serve(std::move(conn));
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

Worker::Worker(const Serving& s)
    : serving(s),
      limits(readerLimits(s.opt)),
      reactor(asio::use_service<asio::detail::reactor>(ctx)),
      sweeper(ctx) {}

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
