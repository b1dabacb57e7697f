// Tests of the built executable as a process: its output streams, exit statuses, signals
// and what it answers on a loopback port. Every wait is bounded, and a process still
// running when a test ends is killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/version/version.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr auto startWait = 20s;  // start-up renders every page first
constexpr auto exitWait = 20s;

// siteProcess is the site binary started with args and an environment of its own, with
// standard output and standard error read through pipes.
class siteProcess {
 public:
  explicit siteProcess(const std::vector<std::string>& args, bool closeStdout = false) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closeStdout) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{QV_SITE_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    char tz[] = "TZ=UTC";
    char* envp[] = {tz, nullptr};  // nothing of the site's own variables
    if (posix_spawn(&pid, QV_SITE_BINARY, &actions, nullptr, argv.data(), envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    outFd = out[0];
    errFd = err[0];
  }

  ~siteProcess() {
    if (pid > 0 && status == unknown) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
  }

  bool Started() const { return pid > 0; }
  void Signal(int sig) const { ::kill(pid, sig); }

  // StderrLine returns the next line of standard error without its line feed, or
  // nothing if none came within timeout.
  std::optional<std::string> StderrLine(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const std::size_t nl = errBuf.find('\n'); nl != std::string::npos) {
        std::string line = errBuf.substr(0, nl);
        errBuf.erase(0, nl + 1);
        return line;
      }
      if (!readSome(errFd, errBuf, deadline)) return std::nullopt;
    }
  }

  // Wait returns the exit status, or -1 if the process did not exit within timeout (it
  // is then killed).
  int Wait(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (status == unknown) {
      int st = 0;
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return status;
  }

  // RestOfStderr and Stdout read a stream to its end; call them after Wait.
  std::string RestOfStderr() {
    while (readSome(errFd, errBuf, Clock::now() + 5s)) {
    }
    return std::exchange(errBuf, std::string());
  }
  std::string Stdout() {
    std::string out;
    while (readSome(outFd, out, Clock::now() + 5s)) {
    }
    return out;
  }

 private:
  static constexpr int unknown = -2;

  // readSome appends what fd has, waiting until deadline; false at its end or timeout.
  static bool readSome(int fd, std::string& to, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (fd < 0 || left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    to.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  int status = unknown;
  std::string errBuf;
};

// freePort returns a loopback port that was free a moment ago: the site refuses port 0.
unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// connection is a raw TCP client whose reads give up after a few seconds.
class connection {
 public:
  explicit connection(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~connection() { ::close(fd); }

  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // WaitServerRead waits, at most five seconds, until the server has read everything
  // sent on this connection: the kernel's TCP table then shows an empty receive queue
  // on the server's side.
  bool WaitServerRead() const {
    sockaddr_in self{}, peer{};
    socklen_t len = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char key[32];
    std::snprintf(key, sizeof key, "%08X:%04X %08X:%04X", peer.sin_addr.s_addr,
                  ntohs(peer.sin_port), self.sin_addr.s_addr, ntohs(self.sin_port));
    for (int i = 0; i < 500; ++i) {
      std::ifstream table("/proc/net/tcp");
      for (std::string line; std::getline(table, line);) {
        const std::size_t at = line.find(key);
        if (at == std::string::npos) continue;
        // After the two addresses: the state, then tx_queue:rx_queue in hexadecimal.
        const std::size_t colon = line.find(':', at + std::strlen(key) + 4);
        if (colon != std::string::npos && std::stoul(line.substr(colon + 1, 8), nullptr, 16) == 0) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool ok = false;

 private:
  int fd = -1;
};

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string bodyOf(const std::string& response) {
  const std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// started waits for the "site started" line and returns the port it names.
std::optional<unsigned short> started(siteProcess& p) {
  const std::optional<std::string> line = p.StderrLine(startWait);
  if (!line) {
    ADD_FAILURE() << "no line on standard error";
    return std::nullopt;
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*line, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON line: " << *line;
    return std::nullopt;
  }
  const auto& o = v.as_object();
  auto text = [&o](std::string_view key) {
    const boost::json::value* f = o.if_contains(key);
    return f != nullptr && f->is_string() ? std::string(f->as_string()) : "<missing>";
  };
  EXPECT_EQ(text("level"), "INFO");
  EXPECT_EQ(text("msg"), "site started");
  EXPECT_EQ(text("version"), version::Version);
  const std::string listen = text("listen");
  EXPECT_TRUE(listen.starts_with("127.0.0.1:")) << listen;
  return static_cast<unsigned short>(std::stoi(listen.substr(listen.rfind(':') + 1)));
}

// waitRefused waits, at most ten seconds, until nothing accepts connections on port.
bool waitRefused(unsigned short port) {
  for (int i = 0; i < 1000; ++i) {
    if (!connection(port).ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string listenArg(unsigned short port) { return "-listen=127.0.0.1:" + std::to_string(port); }

TEST(Process, VersionLine) {
  siteProcess p({"-version"});
  ASSERT_TRUE(p.Started());
  ASSERT_EQ(p.Wait(exitWait), 0);
  EXPECT_EQ(p.Stdout(), "quorra-vesk-site " + version::String() + "\n");
  EXPECT_EQ(p.RestOfStderr(), "");
}

TEST(Process, VersionWithStdoutClosedStillSucceeds) {
  siteProcess p({"--version"}, /*closeStdout=*/true);
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Wait(exitWait), 0);
  EXPECT_EQ(p.RestOfStderr(), "");
}

TEST(Process, ConfigurationErrorIsOneLineAndStatusOne) {
  const struct {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"plain", {"-listen", "0.0.0.0:8092"}},
      {"checked before the version flag", {"-version", "-listen", "0.0.0.0:8092"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    siteProcess p(tc.args);
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Wait(exitWait), 1);
    EXPECT_EQ(p.RestOfStderr(),
              "config: refusing listen host \"0.0.0.0\": require a literal loopback IP\n");
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST(Process, BusyListenAddress) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  siteProcess p({"-listen", addr});
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Wait(exitWait), 1);
  EXPECT_EQ(p.RestOfStderr(), "listen " + addr + ": bind: address already in use\n");
  ::close(holder);
}

TEST(Process, ServesThenStopsOnSIGTERM) {
  siteProcess p({listenArg(freePort())});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  connection c(*port);
  ASSERT_TRUE(c.ok);
  c.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string got = c.ReadAll();
  EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(got), "ok\n");

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(exitWait), 0);
  const std::string rest = p.RestOfStderr();
  EXPECT_NE(rest.find("\"msg\":\"site stopped\""), std::string::npos) << rest;
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;  // one line, nothing else
}

TEST(Process, RequestInFlightFinishesAfterTheSignalAndSeesNotReady) {
  siteProcess p({listenArg(freePort()), "-shutdown-timeout=10s"});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  connection c(*port);
  c.Send("GET /readyz HTTP/1.1\r\n");  // busy from its first byte
  ASSERT_TRUE(c.WaitServerRead());
  p.Signal(SIGINT);
  ASSERT_TRUE(waitRefused(*port));  // the drain has begun
  p.Signal(SIGINT);                 // absorbed: the drain goes on
  std::this_thread::sleep_for(100ms);
  c.Send("Host: localhost\r\n\r\n");
  const std::string got = c.ReadAll();
  EXPECT_EQ(statusLine(got), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(got), "not ready\n");

  ASSERT_EQ(p.Wait(exitWait), 0);
  EXPECT_NE(p.RestOfStderr().find("\"msg\":\"site stopped\""), std::string::npos);
}

TEST(Process, RequestOutlastingTheShutdownTimeout) {
  siteProcess p({listenArg(freePort()), "-shutdown-timeout", "300ms"});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  connection c(*port);
  c.Send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(c.WaitServerRead());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 1);
  EXPECT_EQ(p.RestOfStderr(), "graceful shutdown: context deadline exceeded\n");
  EXPECT_EQ(c.ReadAll(), "");  // dropped without an answer
}

TEST(Process, MalformedRequestsAreRefusedAndServingGoesOn) {
  siteProcess p({listenArg(freePort())});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  const struct {
    std::string name, request, status;
  } cases[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"binary", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s,
       "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"length and encoding",
       "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"header block over 1 MiB",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(1 << 20, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"unknown encoding", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: br\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    connection c(*port);
    ASSERT_TRUE(c.ok);
    c.Send(tc.request);
    const std::string got = c.ReadAll();
    EXPECT_EQ(statusLine(got), tc.status);
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos);
  }

  connection c(*port);
  c.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(c.ReadAll()), "HTTP/1.1 200 OK");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);
}

}  // namespace
