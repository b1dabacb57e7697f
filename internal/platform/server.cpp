#include "internal/platform/server.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/conn.h"
#include "internal/platform/loop.h"
#include "internal/platform/text.h"

namespace platform {

using tessel::Error;

namespace {

// How long, once shutdown has begun, a connection that has not sent a request yet may
// still send one.
constexpr auto newConnGrace = std::chrono::seconds(1);

// descriptorsPerThread is how many descriptors, of the process's limit, each serving
// thread is there to use: a limit that small does not get a thread per CPU, whose event
// loops would take the descriptors that connections need.
constexpr rlim_t descriptorsPerThread = 64;

// serveThreads is the number of serving threads for a setting of n: n itself when
// positive, else one per CPU the process may run on, as far as the descriptor limit
// allows.
int serveThreads(int n) {
  if (n > 0) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    n = static_cast<int>(
        std::min<rlim_t>(static_cast<rlim_t>(n), lim.rlim_cur / descriptorsPerThread));
  }
  return std::max(n, 1);
}

bool temporaryAcceptError(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

class Core final : public Pollable {
 public:
  Core(const Handler& h, ServerOptions o) : handler(h), opt(std::move(o)) {
    const int n = serveThreads(opt.Threads);
    try {
      for (int i = 0; i < n; ++i) {
        std::expected<std::unique_ptr<EventLoop>, Error> l = EventLoop::New();
        if (!l) {
          initError = l.error();
          break;
        }
        loops.push_back(std::move(*l));
        workers.push_back(std::make_unique<Worker>(shared, loops.back().get()));
      }
    } catch (const std::bad_alloc&) {
      initError = Error::New("serving threads: " + sysMessage(ENOMEM));
    }
    if (initError) {
      workers.clear();
      loops.clear();
    }
  }

  ~Core() {
    Close();
    for (auto& l : loops) l->Stop();
    for (auto& t : threads) t.join();
    // A loop may have stopped before its last tasks ran: connections handed to it, or the
    // order to close them, which the workers' end then completes.
    for (auto& l : loops) l->RunPosted();
    workers.clear();
    if (listenFd >= 0) ::close(listenFd);
  }

  // Start takes over the listening socket fd and starts the serving threads.
  Error Start(int fd) {
    {
      std::lock_guard lock(mu);
      if (serving || shuttingDown.load()) {
        ::close(fd);
        return ErrServerClosed;
      }
      serving = true;
    }
    listenFd = fd;
    if (initError) return finish(initError);
    try {
      for (std::size_t i = 0; i < loops.size(); ++i) {
        threads.emplace_back([this, i] { run(i); });
      }
    } catch (const std::system_error& e) {
      for (auto& l : loops) l->Stop();
      for (auto& t : threads) t.join();
      threads.clear();
      return finish(Error::New("serving threads: " + sysMessage(e.code().value())));
    }
    return Error();
  }

  // Accept registers the listener with the first loop, whose thread accepts from then on.
  Error Accept() {
    if (listenFd < 0 || threads.empty()) return ErrServerClosed;
    if (Error err = loops[0]->Watch(listenFd, EPOLLIN | EPOLLET, *this)) {
      stopAccepting();
      return Error::Wrap("listener", err);
    }
    return Error();
  }

  // Wait waits until the server stops accepting, and returns why.
  Error Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return acceptDone; });
    return acceptResult;
  }

  Error Shutdown(Clock::time_point deadline) {
    // A connection opened just before the signal, typically by a proxy about to send a
    // request on it, gets a short grace to send that request.
    const Clock::time_point grace = std::min(deadline, Clock::now() + newConnGrace);
    graceEnd.store(grace);
    shuttingDown.store(true);
    stopAccepting();
    for (std::size_t i = 0; i < workers.size(); ++i) {
      // Without memory for the task, the deadline closes what it would have.
      (void)loops[i]->Post([&w = *workers[i], grace] { w.CloseIdle(grace); });
    }
    std::unique_lock lock(mu);
    const bool done = cv.wait_until(
        lock, deadline, [this] { return live.load() == 0 && (acceptDone || !serving); });
    return done ? Error() : ErrDeadlineExceeded;
  }

  void Close() {
    shuttingDown.store(true);
    stopAccepting();
    for (std::size_t i = 0; i < workers.size(); ++i) {
      // Without memory for the task, the destructor closes what it would have.
      (void)loops[i]->Post([&w = *workers[i]] { w.CloseAll(); });
    }
  }

  ServerStats Stats() const {
    ServerStats s;
    for (const auto& w : workers) w->stats.AddTo(s);
    s.OpenConnections = static_cast<std::uint64_t>(std::max(live.load(), 0L));
    s.AcceptedConnections = accepted.Load();
    s.AcceptFailures = acceptFailures.Load();
    s.HeadBudgetUsed = headBudget.Used();
    s.HeadBudgetLimit = opt.MaxBufferedHeaderBytes;
    return s;
  }

  // OnEvents is the listening socket's readiness, on the first loop.
  void OnEvents(std::uint32_t) override { acceptSome(); }

 private:
  // run is serving thread i.
  void run(std::size_t i) {
    Error err;
    try {
      err = loops[i]->Run();
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    }
    // A loop that stops on its own takes the server down with it, rather than leave its
    // connections without service.
    if (err) {
      std::lock_guard lock(mu);
      if (!acceptDone) {
        acceptDone = true;
        acceptResult = err;
        cv.notify_all();
      }
    }
  }

  // finish ends accepting with result, on the first loop or before the threads start.
  Error finish(Error result) {
    if (listenFd >= 0) ::close(std::exchange(listenFd, -1));
    if (loops.size() > 0) loops[0]->Disarm(backoff);
    std::lock_guard lock(mu);
    if (!acceptDone) {
      acceptDone = true;
      acceptResult = result;
      cv.notify_all();
    }
    return acceptResult;
  }

  void stopAccepting() {
    if (loops.empty()) return;
    if (!loops[0]->Post([this] { (void)finish(ErrServerClosed); })) {
      loops[0]->Stop();  // no memory for the task: stop the loop instead
    }
  }

  void connDone() {
    if (live.fetch_sub(1) == 1 && shuttingDown.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  // acceptSome accepts the connections waiting on the listener, handing them to the
  // serving threads in turn.
  void acceptSome() {
    while (listenFd >= 0) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        delay = std::chrono::milliseconds(0);
        // Served even when shutdown has begun: its peer has been told it is connected.
        live.fetch_add(1);
        accepted.Add();
        hand(fd);
        if (shuttingDown.load()) return;
        continue;
      }
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR) continue;
      if (!temporaryAcceptError(e)) {
        (void)finish(Error::New("accept: " + sysMessage(e)));
        return;
      }
      // Out of descriptors or memory: wait a little, longer each time, then retry. The
      // first failure of a run is reported; the rest of the run would only repeat it.
      acceptFailures.Add();
      if (delay.count() == 0 && opt.ErrorLog != nullptr) {
        opt.ErrorLog->Warn("accept failed; retrying", {{"error", sysMessage(e)}});
      }
      delay = std::min(std::max(delay * 2, std::chrono::milliseconds(5)),
                       std::chrono::milliseconds(1000));
      loops[0]->Arm(backoff, Clock::now() + delay);
      return;
    }
  }

  // hand gives the accepted socket fd to the next serving thread.
  void hand(int fd) {
    const std::size_t i = next++ % workers.size();
    if (i == 0) {
      serveSocket(*workers[0], *loops[0], fd);
      return;
    }
    if (!loops[i]->Post([&w = *workers[i], &l = *loops[i], fd] { serveSocket(w, l, fd); })) {
      ::close(fd);
      connDone();
    }
  }

  const Handler& handler;
  ServerOptions opt;
  std::atomic<bool> shuttingDown{false};
  HeadBudget headBudget{opt.MaxBufferedHeaderBytes};
  std::atomic<Clock::time_point> graceEnd{Clock::time_point::max()};
  std::atomic<long> live{0};
  // Written by the first loop alone.
  counter accepted;
  counter acceptFailures;
  std::mutex mu;
  std::condition_variable cv;
  Serving shared{handler, opt, shuttingDown, headBudget, graceEnd, [this] { connDone(); }};
  Error initError;
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;

  // The listener, on the first loop.
  int listenFd = -1;
  LoopTimer backoff{[this] { acceptSome(); }};
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;

  bool serving = false;     // guarded by mu
  bool acceptDone = false;  // guarded by mu
  Error acceptResult;       // guarded by mu
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Server

struct Server::Impl {
  Impl(const Handler& h, ServerOptions o) : core(h, o) {}
  Core core;
};

Server::Server(const Handler& handler, ServerOptions options)
    : impl(std::make_unique<Impl>(handler, options)) {}

Server::~Server() = default;

Error Server::Start(Listener listener) {
  if (!listener.Open()) return Error::New("serve: listener is closed");
  return impl->core.Start(std::exchange(listener.fd, -1));
}

Error Server::Accept() { return impl->core.Accept(); }

Error Server::Wait() { return impl->core.Wait(); }

Error Server::Serve(Listener listener) {
  if (Error err = Start(std::move(listener))) return err;
  if (Error err = Accept()) return err;
  return Wait();
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl->core.Shutdown(deadline);
}

void Server::Close() { impl->core.Close(); }

ServerStats Server::Stats() const { return impl->core.Stats(); }

}  // namespace platform
