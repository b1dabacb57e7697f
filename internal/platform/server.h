#ifndef INTERNAL_PLATFORM_SERVER_H_
#define INTERNAL_PLATFORM_SERVER_H_

// The HTTP/1.x server: a TCP listener and a server that calls one shared Handler for
// every request, with time-outs, a header size limit, graceful shutdown bounded by a
// deadline, and forced close. Plain HTTP/1.0 and HTTP/1.1 only.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/listener.h"
#include "internal/platform/log.h"
#include "internal/platform/stats.h"
#include "tessel/component.h"
#include "tessel/error.h"

namespace platform {

// ErrServerClosed is what Serve returns once Shutdown or Close has been called.
inline const tessel::Error ErrServerClosed = tessel::Error::New("server closed");
// ErrDeadlineExceeded is what Shutdown returns when connections are still open at its
// deadline.
inline const tessel::Error ErrDeadlineExceeded = tessel::Error::New("context deadline exceeded");
// ServerOptions are the server's limits. The defaults are the production settings.
struct ServerOptions {
  // ReadHeaderTimeout bounds the reading of the request line and header fields, from the
  // first byte of a request.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(5);
  // ReadTimeout bounds the reading of the whole request, body included.
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(15);
  // WriteTimeout runs from the end of the request's header block to the end of writing
  // the response.
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(30);
  // IdleTimeout bounds the wait of a kept-alive connection for its next request.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(60);
  // MaxHeaderBytes limits the request line plus header fields; more is answered 431.
  std::size_t MaxHeaderBytes = 1 << 20;
  // MaxBufferedHeaderBytes bounds the memory that all connections together may hold
  // for request heads beyond a small first block each. A request that would need more
  // than is left is answered 503 and its connection closed.
  std::size_t MaxBufferedHeaderBytes = 32 << 20;
  // MaxDiscardBytes is how much request body the server reads and throws away to keep
  // a connection alive; a longer body closes the connection after the answer.
  std::size_t MaxDiscardBytes = 1 << 20;
  // BaseContext is every request's context. It must outlive the server.
  const tessel::Context* BaseContext = tessel::Context::Background();
  // RefusalHeaders are added to every answer the server writes by itself, refusing a
  // request that no handler sees (400, 414, 431, 503, ...), typically a site's security
  // headers. The views must outlive the server.
  std::vector<Header::Field> RefusalHeaders;
  // ErrorLog receives what goes wrong outside any request, such as accept failing for
  // lack of descriptors; nothing is reported when it is null. It must outlive the server.
  Logger* ErrorLog = nullptr;
  // Threads is the number of serving threads. 0 means one per CPU the process may run on,
  // but no more than one per 64 descriptors of the process's limit, and at least one.
  int Threads = 0;
};

// Server serves HTTP/1.x on a listener, calling handler.ServeHTTP for each request from
// its serving threads. The handler must outlive the server.
class Server {
 public:
  explicit Server(const Handler& handler, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // The destructor closes whatever is still open and joins the serving threads.
  ~Server();

  // Serve accepts connections on listener until Shutdown or Close, then returns
  // ErrServerClosed; a failure of the listener is returned as such. The connections keep
  // being served after Serve returns, until Shutdown or Close ends them. It is Start, Accept,
  // then Wait.
  tessel::Error Serve(Listener listener);

  // Start takes over listener and starts the serving threads, and returns at once; they
  // accept connections once Accept is called. It fails, like "serving threads: resource
  // temporarily unavailable" or "epoll: too many open files", when the threads or their
  // event loops cannot be made; the server is then closed.
  tessel::Error Start(Listener listener);
  // Accept has the serving threads accept connections on the listener from now on. A
  // connection made before waits in the listener's queue.
  tessel::Error Accept();
  // Wait waits until the server no longer accepts and returns why, as Serve does.
  tessel::Error Wait();

  // Shutdown stops accepting, closes the listener and the idle connections, lets each
  // busy connection finish its current request and then closes it, and returns once no
  // connection is left. At deadline it returns ErrDeadlineExceeded and leaves the
  // remaining connections open; Close drops them.
  tessel::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Close closes the listener and every connection at once.
  void Close();

  // Stats sums the counts of every serving thread. It may be called from any thread at
  // any time; each count is read as it is at that moment, so counts that change together
  // may be seen a request apart.
  ServerStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace platform

#endif  // INTERNAL_PLATFORM_SERVER_H_
