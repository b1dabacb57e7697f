// quorra-vesk-site serves the project's website over plain HTTP on a loopback address,
// behind a reverse proxy, until SIGINT or SIGTERM asks it to drain and stop.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/process.h"
#include "internal/platform/confine.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/platform/notify.h"
#include "internal/platform/server.h"
#include "internal/version/version.h"
#include "internal/web/handler.h"
#include "tessel/component.h"
#include "tessel/error.h"

namespace {

using tessel::Error;

constexpr std::string_view programName = "quorra-vesk-site";

// writeAll writes s to fd, retrying short writes, and reports whether all of it went out.
// It waits at most a second each time for a reader to make room, so a stalled reader
// cannot hold the process at exit.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1 || (p.revents & POLLOUT) == 0) return false;
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Error sysError(std::string_view op) {
  return Error::New(std::string(op) + ": " + std::system_category().message(errno));
}

// deferred runs its action when it goes out of scope; run registers its releases with it,
// so that they run in reverse order on every return.
template <class F>
class deferred {
 public:
  explicit deferred(F f) : fn(std::move(f)) {}
  deferred(const deferred&) = delete;
  deferred& operator=(const deferred&) = delete;
  ~deferred() { fn(); }

 private:
  F fn;
};

// keepStandardDescriptorsOpen opens /dev/null on any of descriptors 0 to 2 that was
// closed at exec, so that no socket takes their place and receives log lines.
void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// closeInheritedDescriptors closes every descriptor above the standard three that the
// process was started with. The server is handed nothing else: a descriptor that whatever
// started it left open would take a place that connections need, and stay an open file
// for the whole life of the process.
void closeInheritedDescriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  // A kernel without close_range: every descriptor the limit allows, one by one.
  rlimit lim{};
  rlim_t top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    top = std::min<rlim_t>(lim.rlim_cur, 1 << 20);
  }
  for (rlim_t fd = 3; fd < top; ++fd) (void)::close(static_cast<int>(fd));  // EBADF: not open
}

// kernelDescriptorCeiling is the most descriptors the kernel lets one process open.
rlim_t kernelDescriptorCeiling() {
  rlim_t ceiling = 1 << 20;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long v = 0;
    if (std::fscanf(f, "%lu", &v) == 1 && v > 0) ceiling = v;
    std::fclose(f);
  }
  return ceiling;
}

// raiseDescriptorLimit lifts the soft limit on open descriptors to the hard limit. A
// service manager's default soft limit (1024) is far below what a public server needs to
// hold its idle keep-alive connections, while the hard limit is usually much higher.
Error raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return sysError("getrlimit");
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) want = kernelDescriptorCeiling();  // the kernel refuses more
  if (lim.rlim_cur >= want) return Error();
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return sysError("setrlimit");
  return Error();
}

// waitReadable waits until fd can be read, without a time limit.
void waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// serveResult is the queue between the serve task and run, with room for exactly one
// error: the task can deposit its result and end even when run no longer waits for it.
class serveResult {
 public:
  serveResult() : fd(::eventfd(0, EFD_CLOEXEC)) {}
  ~serveResult() {
    if (fd >= 0) ::close(fd);
  }
  serveResult(const serveResult&) = delete;
  serveResult& operator=(const serveResult&) = delete;

  void Put(Error err) {
    {
      std::lock_guard lock(mu);
      value = std::move(err);
    }
    const std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);  // an eventfd counter write cannot fail here
  }
  // Take waits for the result.
  Error Take() {
    waitReadable(fd);
    std::lock_guard lock(mu);
    return value;
  }
  // Fd is the descriptor that becomes readable with the result; below 0 when it could
  // not be made.
  int Fd() const { return fd; }

 private:
  int fd;
  std::mutex mu;
  Error value;
};

// shutdownSignals catches SIGINT and SIGTERM: from its creation on they are blocked, in
// this thread and in every thread started later, and arrive through a descriptor. A
// signal that comes while the server drains stays there, absorbed. Releasing it drops
// what is pending and restores the earlier handling.
class shutdownSignals {
 public:
  shutdownSignals() {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigemptyset(&previous);
    if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return;
    fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~shutdownSignals() {
    if (fd >= 0) {
      signalfd_siginfo info;
      while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      ::close(fd);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  shutdownSignals(const shutdownSignals&) = delete;
  shutdownSignals& operator=(const shutdownSignals&) = delete;

  int Fd() const { return fd; }

 private:
  sigset_t set;
  sigset_t previous;
  int fd = -1;
};

// metricsEndpoint serves the metrics on a listener of its own, from a thread of its own,
// until it is destroyed. It answers scrapes one at a time; a failure of its listener is
// logged, and the site goes on serving.
class metricsEndpoint {
 public:
  metricsEndpoint(const platform::Handler& handler, platform::Logger& logger)
      : server(handler, options(logger)), log(logger) {}
  metricsEndpoint(const metricsEndpoint&) = delete;
  metricsEndpoint& operator=(const metricsEndpoint&) = delete;
  // The server closes first, so that the task's Wait returns and the task can be joined.
  ~metricsEndpoint() {
    server.Close();
    if (task.joinable()) task.join();
  }

  // Start starts serving on listener.
  Error Start(platform::Listener listener) {
    if (Error err = server.Start(std::move(listener))) return err;
    if (Error err = server.Accept()) return err;
    try {
      task = std::thread([this] {
        Error err = server.Wait();
        if (!tessel::Is(err, platform::ErrServerClosed)) {
          log.Error("serve metrics", {{"error", err}});
        }
      });
    } catch (const std::system_error& e) {
      return Error::New("thread: " + e.code().message());
    }
    return Error();
  }

 private:
  static platform::ServerOptions options(platform::Logger& logger) {
    platform::ServerOptions o;
    o.ErrorLog = &logger;
    o.Threads = 1;
    return o;
  }

  platform::Server server;
  platform::Logger& log;
  std::thread task;
};

// notify tells the service manager of a change of state; a manager that cannot be told is
// logged, and the site goes on as it would without one.
void notify(const platform::Notifier& n, platform::Logger& log, std::string_view state) {
  if (Error err = n.Send(state)) log.Warn("notify service manager", {{"error", err}});
}

Error run(std::span<const std::string> args) {
  const auto started = std::chrono::system_clock::now();
  std::expected<config::Config, Error> cfg = config::Parse(args, lookupEnv);
  if (!cfg) return cfg.error();

  if (cfg->ShowVersion) {
    (void)writeAll(STDOUT_FILENO, std::string(programName) + " " + version::String() + "\n");
    return Error();  // exit 0 even if stdout is closed
  }

  const std::shared_ptr<platform::Logger> logger = platform::NewJSONLogger(STDERR_FILENO);
  if (Error err = raiseDescriptorLimit()) {
    logger->Warn("descriptor limit not raised", {{"error", err}});
  }

  // The service manager's socket is connected now, so that telling it of readiness and of
  // the drain later needs only a send.
  platform::Notifier notifier;
  if (auto n = platform::OpenNotifier(lookupEnv("NOTIFY_SOCKET"))) {
    notifier = std::move(*n);
  } else {
    logger->Warn("notify service manager", {{"error", n.error()}});
  }
  auto handler = web::New(cfg->AllowedHosts, cfg->SourceRepository, logger, web::Clock());
  if (!handler) return handler.error();

  std::expected<platform::Listener, Error> listener = platform::Listen(cfg->Listen);
  if (!listener) return Error::Wrap("listen " + cfg->Listen, listener.error());
  const deferred closeListener([&listener] { listener->Close(); });
  std::optional<platform::Listener> metricsListener;
  if (!cfg->MetricsListen.empty()) {
    std::expected<platform::Listener, Error> l = platform::Listen(cfg->MetricsListen);
    if (!l) return Error::Wrap("listen " + cfg->MetricsListen, l.error());
    metricsListener = std::move(*l);
  }
  // What the metrics show of the process is read through descriptors opened now, and only
  // for a metrics listener: without one, the site opens nothing of its own.
  std::optional<metrics::ProcessProbe> processProbe;
  if (metricsListener) processProbe.emplace();

  const shutdownSignals signals;
  if (signals.Fd() < 0) return sysError("signals");
  // The shutdown-signal context: every request's context, done once a signal came.
  std::atomic<bool> signalled{false};
  const tessel::Context shutdownContext(&signalled);

  platform::ServerOptions options;
  options.BaseContext = &shutdownContext;
  options.ErrorLog = logger.get();
  options.RefusalHeaders = (*handler)->SecurityHeaders();
  platform::Server server(**handler, options);

  const metrics::Handler metricsHandler(
      [&] {
        return metrics::Snapshot{server.Stats(),
                                 logger->Dropped(),
                                 (*handler)->TutorialRenders(),
                                 started,
                                 (*handler)->Ready(),
                                 processProbe ? processProbe->Read() : metrics::ProcessFigures{}};
      },
      web::RequestKindNames, web::RequestKindCodes);
  std::optional<metricsEndpoint> metricsServing;
  std::string metricsAddr;
  if (metricsListener) {
    metricsAddr = metricsListener->Addr();
    metricsServing.emplace(metricsHandler, *logger);
  }
  serveResult result;
  if (result.Fd() < 0) return sysError("eventfd");

  // Everything the process needs from its host is open now, the serving threads' event
  // loops included. Confinement covers only the threads started after it, which is every
  // thread that serves.
  platform::Confinement confinement;
  if (cfg->Confine) confinement = platform::Confine();

  if (metricsServing) {
    if (Error err = metricsServing->Start(std::move(*metricsListener))) {
      return Error::Wrap("serve " + metricsAddr, err);
    }
  }
  const std::string listenAddr = listener->Addr();
  if (Error err = server.Start(std::move(*listener))) return Error::Wrap("serve", err);
  if (metricsAddr.empty()) {
    logger->Info("site started", {{"listen", listenAddr}, {"version", version::Version}});
  } else {
    logger->Info("site started",
                 {{"listen", listenAddr}, {"version", version::Version}, {"metrics", metricsAddr}});
  }
  if (confinement.Missing) {
    logger->Warn("confinement incomplete", {{"error", confinement.Missing}});
  }
  // Accepting begins once the start is logged, so that a site that answers has said so.
  if (Error err = server.Accept()) {
    server.Close();
    return Error::Wrap("serve", err);
  }
  notify(notifier, *logger, "READY=1");
  std::jthread serveTask;
  try {
    serveTask = std::jthread([&] { result.Put(server.Wait()); });
  } catch (const std::system_error& e) {
    server.Close();
    return Error::New("serve: thread: " + e.code().message());
  }

  pollfd waits[2] = {{signals.Fd(), POLLIN, 0}, {result.Fd(), POLLIN, 0}};
  while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
  }

  if ((waits[0].revents & POLLIN) == 0) {
    Error err = result.Take();
    if (tessel::Is(err, platform::ErrServerClosed)) return Error();
    return Error::Wrap("serve", err);
  }

  signalled.store(true, std::memory_order_release);
  (*handler)->MarkNotReady();
  notify(notifier, *logger, "STOPPING=1");
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg->ShutdownTimeout);
  if (Error err = server.Shutdown(deadline)) {
    server.Close();
    return Error::Wrap("graceful shutdown", err);
  }
  if (Error err = result.Take(); !tessel::Is(err, platform::ErrServerClosed)) {
    return Error::Wrap("serve after shutdown", err);
  }
  logger->Info("site stopped");
  return Error();
}

// runCaught is run, with any exception that escapes it, most likely a failure to get
// memory, turned into an error.
Error runCaught(std::span<const std::string> args) {
  try {
    return run(args);
  } catch (const std::bad_alloc&) {
    return Error::New("out of memory");
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardDescriptorsOpen();
  closeInheritedDescriptors();
  // A peer or a reader that went away must show up as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (Error err = runCaught(args)) {
      (void)writeAll(STDERR_FILENO, std::string(err.Message()) + "\n");
      return 1;
    }
  } catch (const std::exception& e) {
    (void)writeAll(STDERR_FILENO, std::string(programName) + ": " + e.what() + "\n");
    return 1;
  }
  return 0;
}
