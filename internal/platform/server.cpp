#include "internal/platform/server.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/conn.h"
#include "internal/platform/text.h"

namespace platform {

using tessel::Error;

namespace {

// How long, once shutdown has begun, a connection that has not sent a request yet may
// still send one.
constexpr auto newConnGrace = std::chrono::seconds(1);

class Core {
 public:
  Core(const Handler& h, ServerOptions o) : handler(h), opt(o) {
    int n = opt.Threads;
    if (n <= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    n = std::max(n, 1);
    for (int i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>(shared));
    acceptor.emplace(workers[0]->ctx);
    backoff.emplace(workers[0]->ctx);
  }

  ~Core() {
    Close();
    guards.clear();
    for (auto& t : threads) t.join();
  }

  // Serve takes over the listening socket fd.
  Error Serve(int fd, bool v6) {
    {
      std::lock_guard lock(mu);
      if (serving || shuttingDown.load()) {
        ::close(fd);
        return ErrServerClosed;
      }
      serving = true;
    }
    boost::system::error_code ec;
    acceptor->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      std::lock_guard lock(mu);
      acceptDone = true;
      cv.notify_all();
      return Error::New("listener: " + sysMessage(ec.value()));
    }
    for (auto& w : workers) {
      guards.push_back(asio::make_work_guard(w->ctx));
      threads.emplace_back([&ctx = w->ctx] { ctx.run(); });
    }
    asio::co_spawn(workers[0]->ctx, acceptLoop(), asio::detached);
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
    for (auto& w : workers) asio::post(w->ctx, [&w = *w, grace] { w.CloseIdle(grace); });
    std::unique_lock lock(mu);
    const bool done = cv.wait_until(
        lock, deadline, [this] { return live.load() == 0 && (acceptDone || !serving); });
    return done ? Error() : ErrDeadlineExceeded;
  }

  void Close() {
    shuttingDown.store(true);
    stopAccepting();
    for (auto& w : workers) asio::post(w->ctx, [&w = *w] { w.CloseAll(); });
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

 private:
  void stopAccepting() {
    asio::post(workers[0]->ctx, [this] {
      boost::system::error_code ec;
      acceptor->close(ec);
      backoff->cancel();
    });
  }

  void connDone() {
    if (live.fetch_sub(1) == 1 && shuttingDown.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  static bool temporaryAcceptError(const boost::system::error_code& ec) {
    switch (ec.value()) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case EINTR:
      case EAGAIN:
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

  asio::awaitable<void> acceptLoop() {
    std::size_t next = 0;
    auto delay = std::chrono::milliseconds(0);
    Error result = ErrServerClosed;
    for (;;) {
      Worker& target = *workers[next++ % workers.size()];
      auto [ec, sock] = co_await acceptor->async_accept(target.ctx, useTuple);
      if (!ec) {
        // Served even when shutdown has begun: its peer has been told it is connected.
        live.fetch_add(1);
        accepted.Add();
        asio::post(target.ctx, [&target, s = Socket(std::move(sock))]() mutable {
          serveConn(target, std::move(s));
        });
      }
      if (shuttingDown.load()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        if (!temporaryAcceptError(ec)) {
          result = Error::New("accept: " + sysMessage(ec.value()));
          break;
        }
        // Out of descriptors or memory: wait a little, longer each time, then retry. The
        // first failure of a run is reported; the rest of the run would only repeat it.
        acceptFailures.Add();
        if (delay.count() == 0 && opt.ErrorLog != nullptr) {
          opt.ErrorLog->Warn("accept failed; retrying", {{"error", sysMessage(ec.value())}});
        }
        delay = std::min(std::max(delay * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
        backoff->expires_after(delay);
        (void)co_await backoff->async_wait(useTuple);
        continue;
      }
      delay = std::chrono::milliseconds(0);
    }
    boost::system::error_code ignored;
    acceptor->close(ignored);
    std::lock_guard lock(mu);
    acceptDone = true;
    acceptResult = result;
    cv.notify_all();
  }

  const Handler& handler;
  ServerOptions opt;
  std::atomic<bool> shuttingDown{false};
  HeadBudget headBudget{opt.MaxBufferedHeaderBytes};
  std::atomic<Clock::time_point> graceEnd{Clock::time_point::max()};
  std::atomic<long> live{0};
  // Written by the accept loop alone.
  counter accepted;
  counter acceptFailures;
  std::mutex mu;
  std::condition_variable cv;
  Serving shared{handler, opt, shuttingDown, headBudget, graceEnd, [this] { connDone(); }};
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;
  std::optional<Timer> backoff;
  std::vector<asio::executor_work_guard<Executor>> guards;
  std::vector<std::thread> threads;

  bool serving = false;
  bool acceptDone = false;
  Error acceptResult;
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

Error Server::Serve(Listener listener) {
  if (!listener.Open()) return Error::New("serve: listener is closed");
  const int fd = std::exchange(listener.fd, -1);
  return impl->core.Serve(fd, listener.v6);
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl->core.Shutdown(deadline);
}

void Server::Close() { impl->core.Close(); }

ServerStats Server::Stats() const { return impl->core.Stats(); }

}  // namespace platform
