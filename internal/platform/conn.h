#ifndef INTERNAL_PLATFORM_CONN_H_
#define INTERNAL_PLATFORM_CONN_H_

// A connection's decision core and the serving thread it belongs to. The core reads
// requests, answers them and decides what the connection waits for next; it moves bytes
// only through a small Transport, so tests and fuzz targets can drive it without sockets.
// The socket transport and the thread's event loop are in conn.cpp and loop.h.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/http.h"
#include "internal/platform/loop.h"
#include "internal/platform/request_reader.h"
#include "internal/platform/response.h"
#include "internal/platform/stats.h"

namespace platform {

struct ServerOptions;

// How often each serving thread looks for connections past their deadline. Deadlines
// are kept as plain time stamps that every read and write sets; one periodic sweep per
// thread enforces them, which costs far less than arming a timer per operation.
constexpr auto sweepInterval = std::chrono::milliseconds(250);

// IoResult is what one transport call did: Done moved N bytes (a read: at least one);
// Again found no input or no room; End is the end of the peer's input; Failed is a
// broken connection.
struct IoResult {
  enum Status : std::uint8_t { Done, Again, End, Failed };
  Status status = Done;
  std::size_t n = 0;
};

// Transport moves a connection's bytes without waiting. A call may move less than asked;
// the core then waits for the readiness its connection reports next.
class Transport {
 public:
  // Read reads into buf.
  virtual IoResult Read(std::span<char> buf) = 0;
  // Send writes parts in order, as one gather write. more says that more of the answer
  // follows at once, so the bytes may wait for it.
  virtual IoResult Send(std::span<const std::string_view> parts, bool more) = 0;
  // SendFile writes from the file range r.
  virtual IoResult SendFile(const FileRange& r) = 0;
  // CloseWrite ends the output; the peer reads the end of input after what was sent.
  virtual void CloseWrite() = 0;

 protected:
  ~Transport() = default;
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
  // connDone is called as each connection is destroyed, after its transport is closed.
  std::function<void()> connDone;

  Clock::time_point GraceEnd() const { return graceEnd.load(std::memory_order_relaxed); }
};

class Conn;

// Worker is one serving thread: its connections and the scratch state of the request
// being answered, which is used only while one connection is driven. Its event loop, when
// it has one, sweeps the connections past their deadline.
class Worker {
 public:
  // loop may be null, for a worker driven by hand; Sweep then runs only when called.
  Worker(const Serving& s, EventLoop* loop);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // CloseIdle closes the connections waiting for a next request, and gives those that
  // have not sent their first one until graceEnd to do so.
  void CloseIdle(Clock::time_point graceEnd);
  // CloseAll closes every connection; connections that come later are closed at once.
  void CloseAll();
  // Sweep closes the connections whose deadline is past at now.
  void Sweep(Clock::time_point now);
  // Trim gives memory back to the system once most of the connections it served at
  // their peak have gone.
  void Trim();

  bool Stopped() const { return stopped; }
  std::size_t Count() const { return count; }

  const Serving& serving;
  const ReaderLimits limits;
  BlockPool blocks;
  threadStats stats;

  // The scratch of one answer.
  Request req;
  Header header;
  std::string head;
  std::string body;
  Responder::Segments segments;
  DateCache date;
  std::array<char, 4096> sink;

 private:
  friend class Conn;
  void add(Conn* c);
  void remove(Conn* c);
  void armSweep();

  EventLoop* loop;
  LoopTimer sweeper;
  Conn* conns = nullptr;
  std::size_t count = 0;
  std::size_t peak = 0;
  bool stopped = false;
};

// Conn is one connection's core. Its owner reports readiness with the flags and calls
// Drive, and destroys the connection once Drive reports that it ended; the worker
// destroys it too, at its deadline or when the server closes it.
class Conn {
 public:
  // What the connection waits for.
  enum class Turn : std::uint8_t {
    Request,  // input: the first bytes of a request, or more of the one being read
    Send,     // room for the rest of an answer
    Linger,   // the peer's input to drain, after a final answer
    End,      // nothing: the connection ends
  };

  Conn(Worker& w, Transport& t);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Readiness, as the transport reported it last: input or the end of input can be read;
  // there is room to send; the peer has finished sending; a read may stop short of the
  // input, at an urgent mark.
  bool readable = false;
  bool writable = true;
  bool peerClosed = false;
  bool urgent = false;

  // Drive does all that the readiness allows and reports whether the connection goes
  // on; once it reports false the owner destroys the connection.
  bool Drive();

  Turn Waiting() const { return turn; }
  bool Idle() const { return state == State::Idle; }
  Clock::time_point Deadline() const { return deadline; }
  // Buffered is the input the connection holds; Pending what it holds of an answer.
  std::size_t Buffered() const { return in.Buffered(); }
  std::size_t Pending() const { return unsent.copy.size(); }

 private:
  friend class Worker;

  // State is what the connection is doing. New: accepted, no request yet. Idle: kept
  // alive after an answer, waiting for the next request. Active: reading a request or
  // answering it. Closing: draining the peer's input after a final answer.
  enum class State : std::uint8_t { New, Idle, Active, Closing };

  // Unsent is what the socket has not taken yet of an answer: bytes copied out of the
  // scratch they were made in, then the rest of the handler's stable body, then the
  // body's run in its file.
  struct Unsent {
    std::string copy;
    std::string_view stable;
    FileRange file;
    bool Empty() const { return copy.empty() && stable.empty() && file.Length == 0; }
  };

  // Answer is how an answer leaves: its head and body, and what follows it.
  struct Answer {
    std::string_view head;
    std::span<const BodySegment> body;
    FileRange file;      // where the body is kept in a file, when it is
    bool close = false;  // the connection ends after the answer
    bool drain = false;  // ... once the peer's input is drained
    bool more = false;   // the next request came with this one
  };

  void setState(State s);
  void setDeadline(Clock::duration d);
  Turn serveReady();
  Turn answered(const Answer& a);
  Turn send(const Answer& a);
  IoResult::Status sendUnsent();
  Turn afterAnswer();
  Turn linger();
  IoResult::Status readRequest();
  bool drainInput();

  Worker& worker;
  Transport& io;
  Conn* prev = nullptr;
  Conn* next = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  Turn turn = Turn::Request;
  State state = State::New;
  // After the answer being sent: close, drain first, or answer the next request.
  bool closeAfter = false;
  bool drainAfter = false;
  bool moreAfter = false;
  std::size_t drained = 0;
  RequestReader in;
  Unsent unsent;
};

// serveSocket serves the accepted socket fd on w, which must have an event loop, from the
// loop's thread. It returns at once; the connection lives on in the loop, and fd is closed
// however it ends.
void serveSocket(Worker& w, EventLoop& loop, int fd);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_CONN_H_
