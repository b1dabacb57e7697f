// Tests of the built executable as a process: its output streams, exit statuses, signals
// and what it answers on a loopback port. Every wait is bounded, and a process still
// running when a test ends is killed.

#include "tests/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/version/version.h"
#include "tests/http_client.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testproc::bodyOf;
using testproc::connection;
using testproc::exitWait;
using testproc::freePort;
using testproc::listenArg;
using testproc::siteProcess;
using testproc::started;
using testproc::startSite;
using testproc::statusLine;

// waitRefused waits, at most ten seconds, until nothing accepts connections on port.
bool waitRefused(unsigned short port) {
  for (int i = 0; i < 1000; ++i) {
    if (!connection(port).ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, VersionLine) {
  siteProcess p = startSite({"-version"});
  ASSERT_TRUE(p.Started());
  ASSERT_EQ(p.Wait(exitWait), 0);
  EXPECT_EQ(p.Stdout(), "quorra-vesk-site " + version::String() + "\n");
  EXPECT_EQ(p.RestOfStderr(), "");
}

TEST(Process, VersionWithStdoutClosedStillSucceeds) {
  siteProcess p = startSite({"--version"}, {.closeStdout = true});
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
    siteProcess p = startSite(tc.args);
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

  // The metrics listener, when there is one, is opened with the site's, before serving.
  for (const std::string flag : {"-listen", "-metrics-listen"}) {
    SCOPED_TRACE(flag);
    siteProcess p = startSite({listenArg(freePort()), flag, addr});
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Wait(exitWait), 1);
    EXPECT_EQ(p.RestOfStderr(), "listen " + addr + ": bind: address already in use\n");
  }
  ::close(holder);
}

// The metrics listener answers GET /metrics with the exposition and nothing else, while
// the public listener answers /metrics as any unknown path; SIGTERM stops both.
TEST(Process, MetricsListenerServesOnlyTheMetrics) {
  const unsigned short metricsPort = freePort();
  siteProcess p = startSite(
      {listenArg(freePort()), "-metrics-listen=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());
  auto ask = [](unsigned short to, const std::string& head) {
    connection c(to);
    c.Send(head + "Host: localhost\r\nConnection: close\r\n\r\n");
    return testproc::parseAnswer(c.ReadAll());
  };
  ASSERT_EQ(ask(*port, "GET /healthz HTTP/1.1\r\n").status, 200);

  const struct {
    std::string name;
    unsigned short port;
    std::string head;
    int status;
    std::string contentType, bodyHas;
  } cases[] = {
      {"metrics", metricsPort, "GET /metrics HTTP/1.1\r\n", 200,
       "text/plain; version=0.0.4; charset=utf-8",
       "\nquorra_vesk_site_http_requests_total{kind=\"probe\",code=\"200\"} 1\n"},
      {"other path", metricsPort, "GET /healthz HTTP/1.1\r\n", 404, "text/plain; charset=utf-8",
       "not found\n"},
      {"other method", metricsPort, "DELETE /metrics HTTP/1.1\r\n", 405,
       "text/plain; charset=utf-8", "method not allowed\n"},
      {"public listener", *port, "GET /metrics HTTP/1.1\r\n", 404, "text/html; charset=utf-8",
       "<code>/metrics</code>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const testproc::answer got = ask(tc.port, tc.head);
    EXPECT_EQ(got.status, tc.status);
    EXPECT_EQ(got.field("Content-Type"), tc.contentType);
    EXPECT_NE(got.body.find(tc.bodyHas), std::string::npos) << got.body;
  }

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(exitWait), 0);
  EXPECT_NE(p.RestOfStderr().find("\"msg\":\"site stopped\""), std::string::npos);
  EXPECT_FALSE(connection(metricsPort).ok);
}

TEST(Process, ServesThenStopsOnSIGTERM) {
  siteProcess p = startSite({listenArg(freePort())});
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
  siteProcess p = startSite({listenArg(freePort()), "-shutdown-timeout=10s"});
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
  siteProcess p = startSite({listenArg(freePort()), "-shutdown-timeout", "300ms"});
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
  siteProcess p = startSite({listenArg(freePort())});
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
