// Tests of the built executable under the conditions a public deployment meets: a
// service manager's descriptor limit, a log reader that stalls, wasteful clients and a
// restart. Every wait is bounded, every load is counted, and a process still running
// when a test ends is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_client.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;
using testproc::connection;
using testproc::exitWait;
using testproc::freePort;
using testproc::listenArg;
using testproc::siteProcess;
using testproc::started;
using testproc::startSite;
using testproc::statusLine;

constexpr std::string_view healthz = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";

// waitServing waits, at most twenty seconds in all, until port answers a health check.
bool waitServing(unsigned short port) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    connection c(port, 1s);
    if (c.ok) {
      c.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      if (statusLine(c.ReadAll()) == "HTTP/1.1 200 OK") return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A log reader that stalls from the start costs log lines, never service: the site
// starts, answers and stops on SIGTERM, and the first line that gets through says how
// many were lost.
TEST(Fault, StalledLogReader) {
  const unsigned short port = freePort();
  siteProcess p = startSite({listenArg(port)}, {.fullStderr = true});
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(waitServing(port));

  EXPECT_FALSE(p.StderrLine(300ms).has_value());  // the reader catches up with the fill
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(exitWait), 0);
  std::string rest = p.RestOfStderr();
  rest.erase(0, rest.find_first_not_of(testproc::fullStderrFill));
  EXPECT_NE(rest.find(R"("msg":"site stopped","dropped":"1"})"), std::string::npos) << rest;
}

// Under a service manager's default soft limit of 1024 descriptors, the site still holds
// more keep-alive connections than that: it lifts its own soft limit to the hard one.
TEST(Fault, SoftDescriptorLimitIsRaised) {
  constexpr int clients = 1500;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2 * clients) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max;
  own.rlim_cur = own.rlim_max;  // this test holds the client ends
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  const std::string limit = "--nofile=1024:" + std::to_string(own.rlim_max);
  siteProcess p("/usr/bin/prlimit", {limit, testproc::siteBinary, listenArg(freePort())},
                {"TZ=UTC"});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  std::vector<std::unique_ptr<connection>> open;
  int answered = 0;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<connection>(*port, 5s);
    if (!c->ok) break;
    c->Send(healthz);
    if (statusLine(c->ReadResponse()) != "HTTP/1.1 200 OK") break;
    ++answered;
    open.push_back(std::move(c));  // kept alive and idle
  }
  EXPECT_EQ(answered, clients);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);
}

// Out of descriptors, the site keeps the connections it has, reports the trouble once
// for the whole run of failed accepts, and accepts again once descriptors are free.
TEST(Fault, AcceptOutOfDescriptors) {
#ifdef QV_SANITIZED
  // The sanitizers' runtime opens descriptors of its own to check memory, and fails its
  // checks when there are none left.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  siteProcess p("/usr/bin/prlimit", {"--nofile=48:48", testproc::siteBinary, listenArg(freePort())},
                {"TZ=UTC"});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  // Keep-alive clients until one waits unanswered in the listen queue.
  std::vector<std::unique_ptr<connection>> open;
  int answered = 0;
  for (; answered < 80; ++answered) {
    auto c = std::make_unique<connection>(*port, 1s);
    ASSERT_TRUE(c->ok);
    c->Send(healthz);
    const bool ok = statusLine(c->ReadResponse()) == "HTTP/1.1 200 OK";
    open.push_back(std::move(c));
    if (!ok) break;
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 80);
  open.clear();

  connection c(*port);
  c.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(c.ReadAll()), "HTTP/1.1 200 OK");

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(exitWait), 0);
  const std::string log = p.RestOfStderr();
  const std::string want = R"("msg":"accept failed; retrying","error":"too many open files")";
  const std::size_t at = log.find(want);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(want, at + 1), std::string::npos) << log;
}

// At shutdown a connection that has not sent its request yet, such as one a proxy just
// opened, may still send it within a short grace and is answered, with the connection
// closed after; a connection kept alive after an answer is closed at once.
TEST(Fault, ShutdownGraceForNewConnections) {
  siteProcess p = startSite({listenArg(freePort()), "-shutdown-timeout=10s"});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  connection kept(*port);
  kept.Send(healthz);
  ASSERT_EQ(statusLine(kept.ReadResponse()), "HTTP/1.1 200 OK");
  connection fresh(*port);
  ASSERT_TRUE(fresh.ok);
  std::this_thread::sleep_for(200ms);  // accepted by now

  p.Signal(SIGTERM);
  EXPECT_EQ(kept.ReadAll(), "");
  std::this_thread::sleep_for(300ms);
  fresh.Send(healthz);
  const std::string got = fresh.ReadAll();
  EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(p.Wait(exitWait), 0);
}

// Many clients sending large unfinished heads together exhaust the head budget, not the
// memory: those past it are refused with 503, and a small request is still answered.
TEST(Fault, UnfinishedHeadsShareABudget) {
  siteProcess p = startSite({listenArg(freePort())});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(1000000, 'x');
  std::vector<std::unique_ptr<connection>> open;
  for (int i = 0; i < 48; ++i) {
    open.push_back(std::make_unique<connection>(*port, 2s));
    open.back()->Send(head);
  }
  connection c(*port);
  c.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(c.ReadAll()), "HTTP/1.1 200 OK");

  int refused = 0;
  for (auto& o : open) {
    const std::string got = o->ReadAll();
    if (got.empty()) continue;  // still within its budget, cut at the header deadline
    EXPECT_EQ(statusLine(got), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos);
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos);
    ++refused;
  }
  EXPECT_GT(refused, 0);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);
}

// Clients that leave in the middle of a large head or of an upload, by closing or by
// resetting, give back all the head budget they took: afterwards a large head from a
// fresh client is still answered, and so is an upload. The traffic holds far more than
// the whole budget, one batch of clients after the other.
TEST(Fault, HeadBudgetComesBack) {
  siteProcess p = startSite({listenArg(freePort())});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(1000000, 'x');
  const std::string upload = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\nX: " +
                             std::string(60000, 'x') + "\r\n\r\n" + std::string(30000, 'b');
  const struct {
    std::string name;
    const std::string& sent;
    int clients;
  } batches[] = {
      {"unfinished 1 MB heads", head, 40},
      {"uploads cut off after a 60 KB head", upload, 640},
  };
  for (const auto& batch : batches) {
    SCOPED_TRACE(batch.name);
    constexpr int together = 20;
    for (int done = 0; done < batch.clients; done += together) {
      std::vector<std::unique_ptr<connection>> open;
      for (int i = 0; i < together; ++i) {
        open.push_back(std::make_unique<connection>(*port, 5s));
        open.back()->Send(batch.sent);
      }
      for (std::size_t i = 0; i < open.size(); ++i) {
        EXPECT_TRUE(open[i]->WaitServerRead());
        if (i % 2 == 1) open[i]->Reset();
      }
    }
  }

  connection large(*port);
  large.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(100 << 10, 'x') +
             "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(large.ReadAll()), "HTTP/1.1 200 OK");
  connection post(*port);
  post.Send("POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nX: " +
            std::string(4000, 'x') + "\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(statusLine(post.ReadAll()), "HTTP/1.1 405 Method Not Allowed");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);
}

// The end of a client's input is seen when it comes, whatever came with it: a request
// that ends the input is answered and the connection closed, and one cut short is closed
// without an answer, long before any time-out could have closed them. An urgent byte in
// a head is read as part of it. Each case runs on many connections, since the end of
// input is lost only when it arrives together with the last bytes.
TEST(Fault, EndOfInputIsSeenAtOnce) {
  siteProcess p = startSite({listenArg(freePort())});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  const std::string get = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string post =
      "POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n";
  const struct {
    std::string name;
    std::string before;  // sent first
    bool urgent;         // then an urgent byte, and the rest
    std::string after;
    bool finish;         // then the end of input
    std::string status;  // of the one answer expected, or empty for none
  } cases[] = {
      {"a kept-alive request and the end of input", get, false, "", true, "HTTP/1.1 200 OK"},
      {"two requests and the end of input", get + get, false, "", true, "HTTP/1.1 200 OK"},
      {"half a head and the end of input", get.substr(0, 20), false, "", true, ""},
      {"half a body and the end of input", post + std::string(50, 'b'), false, "", true, ""},
      {"an urgent byte in a head", "GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-U: ", true,
       "\r\n\r\n", false, "HTTP/1.1 200 OK"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (int i = 0; i < 20; ++i) {
      connection c(*port, 10s);
      ASSERT_TRUE(c.ok);
      const auto start = std::chrono::steady_clock::now();
      c.Send(tc.before);
      if (tc.urgent) {
        c.SendUrgent('u');
        c.Send(tc.after);
      }
      if (tc.finish) c.CloseWrite();
      if (tc.status.empty()) {
        EXPECT_EQ(c.ReadAll(), "");
      } else {
        EXPECT_EQ(statusLine(c.ReadResponse()), tc.status);
        if (tc.finish) (void)c.ReadAll();  // the rest of the answers, then the close
      }
      // The header time-out, the shortest, is five seconds.
      if (tc.finish) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      }
    }
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);
}

// A client gone in the middle of a body holds up no shutdown.
TEST(Fault, ShutdownAfterAClientLeftMidBody) {
  siteProcess p = startSite({listenArg(freePort())});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());
  {
    connection c(*port);
    c.Send("POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n" +
           std::string(50, 'b'));
    ASSERT_TRUE(c.WaitServerRead());
  }
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the default deadline is ten
}

// Under any descriptor limit and under a memory limit, the site either serves or says in
// one line why it cannot, with status 1; it never dies of a signal or hangs. The serving
// threads and their event loops are fitted to the limit.
TEST(Fault, StartsOrSaysWhyUnderLimits) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors and address space of its own";
#endif
  std::vector<std::string> limits;
  for (int n : {8, 10, 12, 16, 24, 32, 48, 64, 128, 256}) {
    limits.push_back("--nofile=" + std::to_string(n) + ":" + std::to_string(n));
  }
  for (int mib : {64, 128, 256, 512}) limits.push_back("--as=" + std::to_string(mib << 20));
  int served = 0;
  for (const std::string& limit : limits) {
    SCOPED_TRACE(limit);
    const unsigned short port = freePort();
    siteProcess p("/usr/bin/prlimit", {limit, testproc::siteBinary, listenArg(port)}, {"TZ=UTC"});
    ASSERT_TRUE(p.Started());
    const std::optional<std::string> first = p.StderrLine(testproc::startWait);
    ASSERT_TRUE(first.has_value());
    if (first->find(R"("msg":"site started")") != std::string::npos) {
      ++served;
      ASSERT_TRUE(waitServing(port));
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(exitWait), 0);
      continue;
    }
    EXPECT_EQ(p.Wait(exitWait), 1) << *first;
    EXPECT_EQ(p.RestOfStderr(), "") << *first;
    EXPECT_EQ(first->find('{'), std::string::npos) << *first;  // a plain line, not a log line
  }
  EXPECT_GT(served, 0);
}

// A target past 16 KiB is refused with 414 before any page is rendered for it, with the
// site's security headers; one at the limit still gets the not-found page, and the
// longest module metadata query the site reads, of 10,000 parts, is answered.
TEST(Fault, LongTargets) {
  siteProcess p = startSite({listenArg(freePort())});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  const std::string goGet = "/quorra-vesk?go-get=1";
  const struct {
    std::string name;
    std::string target;
    std::string status;
  } cases[] = {
      {"at the limit", "/" + std::string(16383, '<'), "HTTP/1.1 404 Not Found"},
      {"one past it", "/" + std::string(16384, '<'), "HTTP/1.1 414 URI Too Long"},
      {"half a megabyte", "/" + std::string((512 << 10) - 1, '<'), "HTTP/1.1 414 URI Too Long"},
      {"module query of 10,000 parts", goGet + std::string(9999, '&'), "HTTP/1.1 200 OK"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    connection c(*port);
    c.Send("GET " + tc.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string got = c.ReadAll();
    EXPECT_EQ(statusLine(got), tc.status);
    EXPECT_NE(got.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos);
    EXPECT_NE(got.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos);
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);
}

}  // namespace
