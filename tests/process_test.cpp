// Tests of the built executable as a process: its output streams, exit statuses, signals
// and what it answers on a loopback port. Every wait is bounded, and a process still
// running when a test ends is killed.

#include "tests/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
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
    // The temporary connection closes at the end of this statement, so a probe that succeeds does
    // not stay open while the loop sleeps.
    if (!connection(port).ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, VersionLine) {
  siteProcess p = startSite({"-version"});
  ASSERT_TRUE(p.Started());
  // Waiting first means the pipes' write ends are closed when the streams are read, so the reads
  // below end at the end of the stream and not at their timeout.
  ASSERT_EQ(p.Wait(exitWait), 0);
  EXPECT_EQ(p.Stdout(), "quorra-vesk-site " + version::String() + "\n");
  EXPECT_EQ(p.RestOfStderr(), "");
}

TEST(Process, VersionWithStdoutClosedStillSucceeds) {
  // Descriptor 1 does not exist in this child, so the version line has nowhere to go; the test
  // holds that this changes neither the exit status nor standard error.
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
  // The second case passes -version together with a refused address. Status 1 and an empty
  // standard output show that the address is checked before the version would be printed.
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
  // Port 0 lets the kernel pick a port, which getsockname then reads back. The holder keeps
  // listening until the loop is done, so the address stays taken for both cases.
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
    // In the first round -listen appears twice, and the failure on addr shows that the later value
    // counts. In the second the site's own listener has a free port, so the busy address is the
    // one for metrics.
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
  // The test has to choose this port itself, because started returns just the port of the public
  // listener.
  const unsigned short metricsPort = freePort();
  siteProcess p = startSite(
      {listenArg(freePort()), "-metrics-listen=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());
  // head is the request line with its line end, to which the shared headers are added. Connection:
  // close makes the server end the stream, which is what ReadAll waits for.
  auto ask = [](unsigned short to, const std::string& head) {
    connection c(to);
    c.Send(head + "Host: localhost\r\nConnection: close\r\n\r\n");
    return testproc::parseAnswer(c.ReadAll());
  };
  // This request is also the one the metrics case counts: the probe counter must read exactly 1,
  // so another /healthz request to the public port before the table runs would break that case.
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
  // The line feeds around the counter in bodyHas pin a whole line, so a value of 10 would not pass
  // for 1.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const testproc::answer got = ask(tc.port, tc.head);
    EXPECT_EQ(got.status, tc.status);
    // field returns an optional, so a missing header fails the comparison without stopping the
    // other cases.
    EXPECT_EQ(got.field("Content-Type"), tc.contentType);
    EXPECT_NE(got.body.find(tc.bodyHas), std::string::npos) << got.body;
  }

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(exitWait), 0);
  EXPECT_NE(p.RestOfStderr().find("\"msg\":\"site stopped\""), std::string::npos);
  // The process has exited by now, so a connection accepted here would mean that something else
  // holds the port.
  EXPECT_FALSE(connection(metricsPort).ok);
}

// serviceManager is the service manager's notification socket: a datagram socket bound
// to a fresh path, from which the test reads what the site tells it.
class serviceManager {
 public:
  // A failure at any step leaves bound false, which a test must assert before it hands path to a
  // site.
  serviceManager() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char templ[] = "/tmp/process_test.XXXXXX";
    if (::mkdtemp(templ) == nullptr) return;
    dir = templ;
    path = dir + "/notify";
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // copy adds no terminating null. The zeroed structure supplies it, and the limit of one less
    // than the field's size keeps the last byte zero.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  // The socket's file is unlinked before rmdir, which removes only an empty directory.
  ~serviceManager() {
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  // A copy would close the same descriptor and remove the same directory a second time.
  serviceManager(const serviceManager&) = delete;
  serviceManager& operator=(const serviceManager&) = delete;

  // Next returns the next datagram, or "" if none came within timeout.
  std::string Next(std::chrono::milliseconds timeout) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[256];
    // One recv takes one datagram, so two messages sent close together are still returned by two
    // calls. A datagram over 256 bytes would be cut to that length.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  std::string dir, path;
  bool bound = false;

 private:
  int fd = -1;
};

// Started by a service manager that waits for readiness, the site says READY=1 only once
// it answers: /readyz, asked the moment the message arrives, is ready. The drain begins
// with STOPPING=1, and nothing else is sent.
TEST(Process, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  // Declared before the process, the manager is destroyed after it, so the socket exists for the
  // whole life of the site.
  const serviceManager manager;
  ASSERT_TRUE(manager.bound);
  // The port must be known in advance, since the request goes out on READY=1, before the started
  // line has been read.
  const unsigned short port = freePort();
  siteProcess p(testproc::siteBinary, {listenArg(port)},
                {"TZ=UTC", "NOTIFY_SOCKET=" + manager.path});
  ASSERT_TRUE(p.Started());
  ASSERT_EQ(manager.Next(20s), "READY=1");
  connection c(port);
  ASSERT_TRUE(c.ok);
  c.Send("GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string got = c.ReadAll();
  EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(got), "ready\n");
  // The line has been waiting in the pipe. Reading it here checks it and takes it out of what
  // RestOfStderr returns below.
  ASSERT_TRUE(started(p).has_value());

  p.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(10s), "STOPPING=1");
  ASSERT_EQ(p.Wait(exitWait), 0);
  // The site has exited and anything it sent is already queued, so a short wait is enough to show
  // that no third message exists.
  EXPECT_EQ(manager.Next(100ms), "");
  const std::string rest = p.RestOfStderr();
  // A warning here would mean that a step which did not stop the site, such as a notification, had
  // gone wrong.
  EXPECT_EQ(rest.find("WARN"), std::string::npos) << rest;
}

// A notification socket that cannot be used is one warning, and the site serves as
// without one.
TEST(Process, UnusableNotifySocketIsAWarning) {
  const struct {
    std::string name, value, error;
  } cases[] = {
      {"relative", "run/notify", "notification socket must be an absolute path or start with @"},
      {"nobody there", "/nonexistent/notify",
       "connect /nonexistent/notify: no such file or directory"},
  };
  // The first value is rejected for its form, being neither absolute nor starting with @. The
  // second has a valid form and fails when the site connects.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    siteProcess p(testproc::siteBinary, {listenArg(freePort())},
                  {"TZ=UTC", "NOTIFY_SOCKET=" + tc.value});
    ASSERT_TRUE(p.Started());
    // The warning is written before the started line and has to be taken first, because started
    // checks whichever line comes next.
    const std::optional<std::string> warning = p.StderrLine(testproc::startWait);
    ASSERT_TRUE(warning.has_value());
    // The pattern runs from the level to the quote that closes the error, so it fixes the order of
    // the three fields and the full text of the error.
    EXPECT_NE(warning->find(R"("level":"WARN","msg":"notify service manager","error":")" +
                            tc.error + "\""),
              std::string::npos)
        << *warning;
    const auto port = started(p);
    ASSERT_TRUE(port.has_value());
    connection c(*port);
    c.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLine(c.ReadAll()), "HTTP/1.1 200 OK");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(exitWait), 0);
  }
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
  // The first line feed must be the last character. For an empty string both sides would be npos
  // and agree, so it is the check above that catches missing output.
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;  // one line, nothing else
}

TEST(Process, RequestInFlightFinishesAfterTheSignalAndSeesNotReady) {
  // Ten seconds leave the drain ample room for the pauses below, so the timeout does not cut the
  // request off.
  siteProcess p = startSite({listenArg(freePort()), "-shutdown-timeout=10s"});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  connection c(*port);
  c.Send("GET /readyz HTTP/1.1\r\n");  // busy from its first byte
  // Without this wait the signal could arrive while the bytes are still unread, and the site could
  // take the connection for an idle one.
  ASSERT_TRUE(c.WaitServerRead());
  p.Signal(SIGINT);
  ASSERT_TRUE(waitRefused(*port));  // the drain has begun
  p.Signal(SIGINT);                 // absorbed: the drain goes on
  // The pause gives the second signal time to act before the request is completed; had it ended
  // the process, no answer would come.
  std::this_thread::sleep_for(100ms);
  // The blank line completes the request only now, during the drain, so /readyz answers 503
  // although its first line was sent while the site was ready.
  c.Send("Host: localhost\r\n\r\n");
  const std::string got = c.ReadAll();
  EXPECT_EQ(statusLine(got), "HTTP/1.1 503 Service Unavailable");
  // The request did not ask for the connection to close, so this header is the draining site's own
  // decision, and it lets ReadAll end.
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
  // The header block is left unfinished on purpose: the request stays in flight until the 300 ms
  // run out.
  c.Send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(c.WaitServerRead());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 1);
  // The comparison covers the whole stream, so a forced stop must write this one line and no "site
  // stopped" line.
  EXPECT_EQ(p.RestOfStderr(), "graceful shutdown: context deadline exceeded\n");
  EXPECT_EQ(c.ReadAll(), "");  // dropped without an answer
}

TEST(Process, MalformedRequestsAreRefusedAndServingGoesOn) {
  siteProcess p = startSite({listenArg(freePort())});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  // The binary request contains zero bytes; its s suffix makes a std::string of the full length,
  // where a plain literal would end at the first of them.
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
  // All the cases go to one process, each on a connection of its own, since a refusal closes the
  // connection it came on.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    connection c(*port);
    ASSERT_TRUE(c.ok);
    c.Send(tc.request);
    const std::string got = c.ReadAll();
    EXPECT_EQ(statusLine(got), tc.status);
    // The header announces the close that ends ReadAll; a server that kept the connection open
    // would hold each case for the client's ten seconds.
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos);
  }

  // A well-formed request to the same process shows that none of the refusals above stopped it.
  connection c(*port);
  c.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(c.ReadAll()), "HTTP/1.1 200 OK");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);
}

}  // namespace
