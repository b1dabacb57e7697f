// Tests of the built executable under the conditions a public deployment meets: a
// service manager's descriptor limit, a log reader that stalls, wasteful clients and a
// restart. Every wait is bounded, every load is counted, and a process still running
// when a test ends is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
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
using testproc::statusLine;

constexpr std::string_view healthz = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";

siteProcess site(const std::vector<std::string>& args, testproc::spawnOptions options = {}) {
  return siteProcess(QV_SITE_BINARY, args, {"TZ=UTC"}, options);
}

// waitServing waits, at most twenty seconds, until port answers a health check.
bool waitServing(unsigned short port) {
  for (int i = 0; i < 2000; ++i) {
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
  siteProcess p = site({listenArg(port)}, {.fullStderr = true});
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
  siteProcess p("/usr/bin/prlimit", {limit, QV_SITE_BINARY, listenArg(freePort())}, {"TZ=UTC"});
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

}  // namespace
