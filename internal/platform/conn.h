#ifndef INTERNAL_PLATFORM_CONN_H_
#define INTERNAL_PLATFORM_CONN_H_

// Connection I/O and deadlines: a serving thread's event loop and its connections, the
// periodic sweep that closes a connection past its deadline, and what reads requests
// from one connection and writes their answers.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "internal/platform/http.h"
#include "internal/platform/request_reader.h"
#include "internal/platform/response.h"
#include "internal/platform/server.h"
#include "internal/platform/stats.h"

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

struct Conn;

// Worker is one serving thread: an event loop, its connections, and the scratch state
// of the request being answered, which is used only between two suspensions.
struct Worker {
  explicit Worker(const Serving& s);

  // CloseIdle closes the connections waiting for a next request, and gives those that
  // have not sent their first one until graceEnd to do so.
  void CloseIdle(Clock::time_point graceEnd);
  // CloseAll closes every connection and stops the sweep.
  void CloseAll();

  void Add(Conn* c);
  void Remove(Conn* c);
  void ArmSweeper();

  const Serving& serving;
  const ReaderLimits limits;
  BlockPool blocks;
  asio::io_context ctx{1};
  // reactor is ctx's, on which connections wait for their next request.
  asio::detail::reactor& reactor;
  Timer sweeper;
  Conn* conns = nullptr;
  std::size_t count = 0;
  bool sweeping = false;
  bool stopped = false;
  threadStats stats;

  Request req;
  Header header;
  std::string head;
  std::string body;
  Responder::Segments segments;
  DateCache date;
};

// serveConn serves requests on sock, from the thread of w, until the connection ends,
// the server shuts down or a deadline passes. It returns at once; the connection lives
// on in the worker's event loop.
void serveConn(Worker& w, Socket sock);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_CONN_H_
