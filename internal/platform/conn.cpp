#include "internal/platform/conn.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "internal/platform/server.h"

namespace platform {

namespace {

// readerLimits are the reading limits of the server's options.
ReaderLimits readerLimits(const ServerOptions& opt) {
  return ReaderLimits{opt.MaxHeaderBytes, opt.MaxDiscardBytes,
                      std::chrono::duration_cast<Clock::duration>(opt.ReadHeaderTimeout),
                      std::chrono::duration_cast<Clock::duration>(opt.ReadTimeout)};
}

Clock::duration ticks(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

// How long a connection closed with unread input still drains it, so that the peer
// reads the final answer instead of a reset.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 256 * 1024;

// A worker gives memory back once its connections fall to a quarter of a peak of at
// least this many.
constexpr std::size_t trimPeak = 64;

}  // namespace

// ---------------------------------------------------------------------------------------
// Worker

Worker::Worker(const Serving& s, EventLoop* l)
    : serving(s), limits(readerLimits(s.opt)), loop(l), sweeper([this] {
        Sweep(Clock::now());
        Trim();
        armSweep();
      }) {}

Worker::~Worker() {
  while (conns != nullptr) delete conns;
  if (loop != nullptr) loop->Disarm(sweeper);
}

void Worker::add(Conn* c) {
  c->next = conns;
  if (conns != nullptr) conns->prev = c;
  conns = c;
  peak = std::max(peak, ++count);
  armSweep();
}

void Worker::remove(Conn* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (conns == c) conns = c->next;
  --count;
}

void Worker::armSweep() {
  if (loop == nullptr || sweeper.armed || count == 0) return;
  loop->Arm(sweeper, Clock::now() + sweepInterval);
}

void Worker::Sweep(Clock::time_point now) {
  for (Conn* c = conns; c != nullptr;) {
    Conn* next = c->next;
    if (now >= c->deadline) delete c;
    c = next;
  }
}

void Worker::Trim() {
  if (peak < trimPeak || count > peak / 4) return;
  peak = count;
  blocks.Clear();
  ::malloc_trim(0);
}

void Worker::CloseIdle(Clock::time_point graceEnd) {
  for (Conn* c = conns; c != nullptr;) {
    Conn* next = c->next;
    if (c->state == Conn::State::Idle) {
      delete c;
    } else if (c->state == Conn::State::New) {
      c->deadline = std::min(c->deadline, graceEnd);
    }
    c = next;
  }
}

void Worker::CloseAll() {
  stopped = true;
  while (conns != nullptr) delete conns;
}

// ---------------------------------------------------------------------------------------
// Conn

Conn::Conn(Worker& w, Transport& t)
    : worker(w), io(t), in(w.blocks, w.serving.headBudget, w.limits) {
  w.add(this);
  setDeadline(ticks(w.serving.opt.ReadHeaderTimeout));
  if (w.serving.shuttingDown.load()) deadline = std::min(deadline, w.serving.GraceEnd());
}

Conn::~Conn() {
  if (state == State::Idle) worker.stats.parked.Sub();
  worker.remove(this);
  worker.serving.connDone();
}

void Conn::setState(State s) {
  if (state == State::Idle) worker.stats.parked.Sub();
  if (s == State::Idle) worker.stats.parked.Add();
  state = s;
}

void Conn::setDeadline(Clock::duration d) { deadline = Clock::now() + d; }

bool Conn::Drive() {
  for (;;) {
    switch (turn) {
      case Turn::Request:
        // A request cut short by the end of input ends the connection.
        if (!readable) return !peerClosed;
        switch (readRequest()) {
          case IoResult::Done:
            turn = serveReady();
            break;
          case IoResult::Again:
            break;
          default:
            return false;
        }
        break;
      case Turn::Send:
        if (!writable) return true;
        switch (sendUnsent()) {
          case IoResult::Again:
            writable = false;
            return true;
          case IoResult::Done:
            turn = afterAnswer();
            if (turn == Turn::Request && moreAfter) turn = serveReady();
            break;
          default:
            return false;
        }
        break;
      case Turn::Linger:
        if (!drainInput()) return false;
        return !peerClosed;
      case Turn::End:
        return false;
    }
  }
}

// readRequest reads what the transport has into the request reader: Done when bytes came,
// Again when there were none, and otherwise the connection ends. readable is cleared once
// the input is used up.
IoResult::Status Conn::readRequest() {
  const std::span<char> space = in.Space();
  const IoResult r = io.Read(space);
  if (r.status == IoResult::Done) {
    in.Commit(r.n);
    // A read that took less than it could have left nothing behind, unless it stopped at
    // an urgent mark: then one more read tells.
    if (r.n < space.size() && !urgent) readable = false;
    return IoResult::Done;
  }
  in.Release();
  if (r.status == IoResult::Again) readable = urgent = false;
  return r.status;
}

// serveReady answers the requests in the input for as long as each one is whole there
// and the socket takes its answer at once, which is the common case; it returns what the
// connection waits for next.
Conn::Turn Conn::serveReady() {
  Worker& w = worker;
  for (;;) {
    setState(State::Active);
    const RequestReader::Step step = in.Next(w.req, Clock::now());
    if (step == RequestReader::Step::Read) {
      deadline = in.Deadline();
      return Turn::Request;
    }
    Answer a;
    if (step == RequestReader::Step::Refuse) {
      w.stats.Refused(in.Status());
      writeRefusal(w.head, w.date, in.Status(), in.RefusedHead(), w.serving.opt.RefusalHeaders);
      a.head = w.head;
      a.close = a.drain = true;
      setDeadline(ticks(w.serving.opt.WriteTimeout));
      return send(a);
    }

    const bool bodyUnread = in.BodyUnread();
    const Framing& f = in.RequestFraming();
    Responder rw(w.header, w.head, w.body, f.isHead);
    w.req.Context = w.serving.opt.BaseContext;
    w.serving.handler.ServeHTTP(rw, w.req);
    const bool keepAlive =
        f.keepAlive && !bodyUnread && !rw.CloseAfter() && !w.serving.shuttingDown.load();
    a.body = rw.Finish(w.date, keepAlive, w.req.ProtoMinor == 0, w.segments);
    a.head = w.head;
    a.file = rw.BodyFile();
    a.close = !keepAlive;
    // A request with a huge header block leaves large scratch storage behind; give it back.
    if (w.req.Fields.capacity() > 256) {
      std::vector<std::pair<std::string_view, std::string_view>>().swap(w.req.Fields);
    }
    if (w.req.Path.capacity() > 4096) std::string().swap(w.req.Path);

    // The answer is built; what the request held of the input goes back before it is sent.
    a.more = in.Answered();
    a.drain = bodyUnread || (a.close && a.more);
    deadline = std::min(in.HeadRead() + ticks(w.serving.opt.WriteTimeout), in.Deadline());
    const Turn t = send(a);
    // The answer is timed to its handing to the transport: what a slow reader adds after
    // that is the client's time, not the server's.
    w.stats.Answered(rw.Kind(), rw.Status(), Clock::now() - in.HeadRead());
    if (t != Turn::Request || !a.more) return t;
  }
}

// send writes the answer a as far as the transport takes it at once, keeping the rest,
// and returns what follows.
Conn::Turn Conn::send(const Answer& a) {
  closeAfter = a.close;
  drainAfter = a.drain;
  moreAfter = a.more;
  const bool withFile = a.file.Length > 0;
  std::array<std::string_view, 1 + Responder::maxSegments> parts;
  std::size_t count = 0, total = 0;
  parts[count++] = a.head;
  if (!withFile) {
    for (const BodySegment& seg : a.body) parts[count++] = seg.Bytes;
  }
  for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
  const IoResult r = io.Send(std::span(parts.data(), count), withFile);
  if (r.status == IoResult::Failed) return Turn::End;
  std::size_t n = r.status == IoResult::Done ? r.n : 0;
  // A short write means a full socket: the rest waits for room.
  if (n < total) writable = false;
  // What the transport did not take is copied aside, since the scratch it was made in
  // serves the next request; only a last run of the handler's own bytes stays where it
  // lies.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t taken = std::min(n, parts[i].size());
    n -= taken;
    const std::string_view rest = parts[i].substr(taken);
    if (rest.empty()) continue;
    if (i + 1 == count && i > 0 && a.body[i - 1].Stable) {
      unsent.stable = rest;
    } else {
      unsent.copy.append(rest);
    }
  }
  if (withFile) unsent.file = a.file;
  return unsent.Empty() ? afterAnswer() : Turn::Send;
}

// sendUnsent writes what an answer left, until it is all sent or the transport has no
// more room.
IoResult::Status Conn::sendUnsent() {
  while (!unsent.copy.empty() || !unsent.stable.empty()) {
    const std::array<std::string_view, 2> parts{unsent.copy, unsent.stable};
    const IoResult r = io.Send(parts, unsent.file.Length > 0);
    if (r.status != IoResult::Done)
      return r.status == IoResult::Again ? r.status : IoResult::Failed;
    std::size_t n = r.n;
    const std::size_t fromCopy = std::min(n, unsent.copy.size());
    unsent.copy.erase(0, fromCopy);
    n -= fromCopy;
    unsent.stable.remove_prefix(std::min(n, unsent.stable.size()));
    if (!unsent.copy.empty() || !unsent.stable.empty()) return IoResult::Again;  // a short write
  }
  std::string().swap(unsent.copy);
  while (unsent.file.Length > 0) {
    const IoResult r = io.SendFile(unsent.file);
    if (r.status != IoResult::Done)
      return r.status == IoResult::Again ? r.status : IoResult::Failed;
    const std::uint64_t wanted = unsent.file.Length;
    unsent.file.Offset += r.n;
    unsent.file.Length -= std::min<std::uint64_t>(r.n, unsent.file.Length);
    if (r.n < wanted) return unsent.file.Length > 0 ? IoResult::Again : IoResult::Done;
  }
  return IoResult::Done;
}

// afterAnswer is the turn that follows an answer that the transport has taken whole.
Conn::Turn Conn::afterAnswer() {
  if (closeAfter) return drainAfter ? linger() : Turn::End;
  if (moreAfter) return Turn::Request;
  // Kept alive: waiting for the first byte of the next request.
  setState(State::Idle);
  if (worker.serving.shuttingDown.load()) return Turn::End;
  setDeadline(ticks(worker.serving.opt.IdleTimeout));
  in.Release();
  return Turn::Request;
}

// linger stops sending and drains what the peer still sends for a short while, so that
// closing with unread input does not reset the connection before the peer has read the
// answer.
Conn::Turn Conn::linger() {
  setState(State::Closing);
  io.CloseWrite();
  setDeadline(lingerTime);
  in.Drop();
  drained = 0;
  return Turn::Linger;
}

// drainInput reads and drops what the peer sends while the connection lingers, until the
// input is used up. It reports false once the connection should close.
bool Conn::drainInput() {
  while (readable) {
    if (drained >= lingerBytes) return false;
    const IoResult r = io.Read(worker.sink);
    if (r.status == IoResult::Again) {
      readable = urgent = false;
      break;
    }
    if (r.status != IoResult::Done) return false;
    drained += r.n;
    if (r.n < worker.sink.size() && !urgent) readable = false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The socket transport

namespace {

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// SocketConn is a connection over a non-blocking TCP socket, registered once with its
// loop for every readiness it reports, edge-triggered.
class SocketConn final : public Transport, public Conn, public Pollable {
 public:
  SocketConn(Worker& w, int socket) : Conn(w, *this), fd(socket) {}
  // The socket closes before the connection counts as done.
  ~SocketConn() override { ::close(fd); }

  IoResult Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) return {IoResult::Done, static_cast<std::size_t>(n)};
      if (n == 0) return {IoResult::End, 0};
      if (errno == EINTR) continue;
      return {wouldBlock(errno) ? IoResult::Again : IoResult::Failed, 0};
    }
  }

  IoResult Send(std::span<const std::string_view> parts, bool more) override {
    // The core sends at most a head and an answer's segments at once.
    std::array<iovec, 1 + Responder::maxSegments> iov{};
    std::size_t n = 0;
    for (std::string_view p : parts) {
      if (p.empty()) continue;
      if (n == iov.size()) break;
      iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    if (n == 0) return {IoResult::Done, 0};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    for (;;) {
      const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (sent >= 0) return {IoResult::Done, static_cast<std::size_t>(sent)};
      if (errno == EINTR) continue;
      return {wouldBlock(errno) ? IoResult::Again : IoResult::Failed, 0};
    }
  }

  IoResult SendFile(const FileRange& r) override {
    for (;;) {
      off_t at = static_cast<off_t>(r.Offset);
      const ssize_t n = ::sendfile(fd, r.Fd, &at, r.Length);
      if (n > 0) return {IoResult::Done, static_cast<std::size_t>(n)};
      if (n < 0 && errno == EINTR) continue;
      // Nothing sent: a full socket, a failed one, or a file shorter than its range.
      return {n < 0 && wouldBlock(errno) ? IoResult::Again : IoResult::Failed, 0};
    }
  }

  void CloseWrite() override { (void)::shutdown(fd, SHUT_WR); }

  void OnEvents(std::uint32_t events) override {
    if ((events & EPOLLIN) != 0) readable = true;
    if ((events & EPOLLPRI) != 0) readable = urgent = true;
    if ((events & EPOLLOUT) != 0) writable = true;
    if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) peerClosed = true;
    // A broken connection: the next call on it says how.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) readable = writable = true;
    bool alive = false;
    try {
      alive = Drive();
    } catch (const std::exception&) {
      // Out of memory, most likely: this connection ends, and the others go on.
    }
    if (!alive) delete this;
  }

  const int fd;
};

}  // namespace

void serveSocket(Worker& w, EventLoop& loop, int fd) {
  if (w.Stopped()) {
    ::close(fd);
    w.serving.connDone();
    return;
  }
  auto* c = new (std::nothrow) SocketConn(w, fd);
  if (c == nullptr) {
    ::close(fd);
    w.serving.connDone();
    return;
  }
  // Registered once for all it will wait for: a connection then costs no registration
  // per request, and the end of input is reported even when it comes with the last bytes.
  if (loop.Watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET, *c)) delete c;
}

}  // namespace platform
