// Tests of the built executable confined: the kernel shows it confined, and everything it
// serves is still served, with nothing failed in its log. Every wait is bounded, and a
// process still running when a test ends is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/site/views.h"
#include "internal/web/routes.h"
#include "tests/http_client.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;
using testproc::answer;
using testproc::connection;
using testproc::exitWait;
using testproc::freePort;
using testproc::listenArg;
using testproc::parseAnswer;
using testproc::siteProcess;
using testproc::statusLine;

// confinementOf reads the no-new-privileges flag and the seccomp mode of process pid
// ("self" for this one) from its status file, as "NoNewPrivs Seccomp".
std::string confinementOf(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields["NoNewPrivs"] + " " + fields["Seccomp"];
}

// ask sends one request head (without its end) with Connection: close and returns the
// parsed answer.
answer ask(unsigned short port, const std::string& head) {
  connection c(port);
  c.Send(head + "Connection: close\r\n\r\n");
  return parseAnswer(c.ReadAll());
}

std::string get(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
}

int statusOf(const std::string& raw) { return parseAnswer(raw).status; }

// The confined site is confined as the kernel shows it, and still answers everything it
// serves: every route at every mount by GET and HEAD, every entity tag by 304, the live
// tutorial, the not-found page, the redirects, the probes, the metrics, refusals, a
// request sent a byte at a time, a client that reads late, and a graceful shutdown, with
// no warning or error in its log.
TEST(Confined, ServesEverythingWithoutAFailure) {
#ifdef QV_SANITIZED
  // The sanitizers' runtime needs files, pipes and the tracing of threads, which a
  // confined process is refused; their builds run the server unconfined.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  const unsigned short metricsPort = freePort();
  siteProcess p = testproc::startSite(
      {listenArg(freePort()), "-metrics-listen=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(p.Started());
  const auto port = testproc::started(p);
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(confinementOf(std::to_string(p.Pid())), "1 2");

  for (const web::routeEntry& e : web::routeTable()) {
    for (std::string_view base : web::basePaths(e)) {
      std::string target = site::MountPath(base, e.path);
      if (e.kind == web::answer::runtimeModule || e.kind == web::answer::compilerModule) {
        target += "?go-get=1";
      }
      SCOPED_TRACE(target);
      const answer got = ask(*port, get("GET", target));
      EXPECT_EQ(got.status, 200);
      EXPECT_FALSE(got.body.empty());
      EXPECT_EQ(ask(*port, get("HEAD", target)).status, 200);
      if (const auto tag = got.field("ETag")) {
        EXPECT_EQ(ask(*port, get("GET", target) + "If-None-Match: " + *tag + "\r\n").status, 304);
      }
      const answer br = ask(*port, get("GET", target) + "Accept-Encoding: br, gzip\r\n");
      EXPECT_EQ(br.status, 200);
    }
  }

  const struct {
    std::string_view name;
    std::string head;
    int want;
  } others[] = {
      {"not found", get("GET", "/no/such/page"), 404},
      {"not found by HEAD", get("HEAD", "/no/such/page"), 404},
      {"missing slash", get("GET", "/docs"), 308},
      {"method", get("POST", "/"), 405},
      {"host", "GET / HTTP/1.1\r\nHost: elsewhere.example\r\n", 421},
      {"malformed", "GET / HTTP/1.1\r\nHost localhost\r\n", 400},
      {"target too long", get("GET", "/" + std::string(17 << 10, 'a')), 414},
      {"head too large", get("GET", "/") + "X-Fill: " + std::string((1 << 20) + 10, 'a') + "\r\n",
       431},
  };
  for (const auto& tc : others) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ask(*port, tc.head).status, tc.want);
  }

  {
    SCOPED_TRACE("a byte at a time");
    connection c(*port);
    const std::string head = get("GET", "/docs/") + "Connection: close\r\n\r\n";
    for (char ch : head) {
      c.Send(std::string_view(&ch, 1));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(statusOf(c.ReadAll()), 200);
  }
  {
    // Far more answers than the socket holds wait for the client to read them.
    SCOPED_TRACE("a client that reads late");
    connection c(*port);
    std::string heads;
    for (int i = 0; i < 200; ++i) heads += get("GET", "/docs/") + "\r\n";
    c.Send(heads + get("GET", "/docs/") + "Connection: close\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    const std::string all = c.ReadAll();
    std::size_t answers = 0;
    for (std::size_t at = all.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = all.find("HTTP/1.1 200 OK", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 201u);
  }

  const answer scrape = ask(metricsPort, get("GET", "/metrics"));
  EXPECT_EQ(scrape.status, 200);
  EXPECT_NE(scrape.body.find("quorra_vesk_site_http_requests_total{kind=\"page\",code=\"200\"}"),
            std::string::npos);

  // An idle kept-alive connection and two that sent nothing yet are there at shutdown:
  // one sends its request within its grace and is answered, the other never does and is
  // closed when the grace ends, which takes a timer that fires when it should.
  connection idle(*port);
  idle.Send(get("GET", "/healthz") + "\r\n");
  EXPECT_EQ(statusLine(idle.ReadResponse()), "HTTP/1.1 200 OK");
  connection silent(*port), never(*port);
  ASSERT_TRUE(silent.ok && never.ok);
  std::this_thread::sleep_for(200ms);  // accepted by now

  p.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  silent.Send(get("GET", "/readyz") + "\r\n");
  const answer late = parseAnswer(silent.ReadAll());
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.field("Connection"), "close");
  EXPECT_EQ(never.ReadAll(), "");
  ASSERT_EQ(p.Wait(exitWait), 0);
  const std::string log = p.RestOfStderr();
  EXPECT_NE(log.find(R"("msg":"site stopped")"), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("level":"WARN")"), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("level":"ERROR")"), std::string::npos) << log;
}

// On a kernel without Landlock and seccomp the site starts all the same, says once what
// it could not apply, serves, and stops as usual.
TEST(Confined, WithoutTheKernelsSupportStartsAndWarnsOnce) {
  siteProcess p(QV_UNCONFINABLE, {testproc::siteBinary, listenArg(freePort())},
                {"TZ=UTC", "QUORRA_VESK_SITE_CONFINE=true"});
  ASSERT_TRUE(p.Started());
  const auto port = testproc::started(p);
  ASSERT_TRUE(port.has_value());
  const std::optional<std::string> warning = p.StderrLine(testproc::startWait);
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find(R"("level":"WARN","msg":"confinement incomplete","error":")"
                          R"(landlock: not offered by this kernel: function not implemented; )"
                          R"(seccomp: install filter: function not implemented"})"),
            std::string::npos)
      << *warning;
  EXPECT_EQ(ask(*port, get("GET", "/docs/")).status, 200);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(exitWait), 0);
  const std::string rest = p.RestOfStderr();
  EXPECT_EQ(rest.find("WARN"), std::string::npos) << rest;
  EXPECT_NE(rest.find(R"("msg":"site stopped")"), std::string::npos) << rest;
}

// Confinement turned off, by the flag or by the variable, leaves the process as it was
// started: as confined as this test is, and no more.
TEST(Confined, SwitchTurnsItOff) {
  const std::string own = confinementOf("self");
  const struct {
    std::string_view name;
    std::vector<std::string> args, env;
  } cases[] = {
      {"flag over the variable", {"-confine=false"}, {"TZ=UTC", "QUORRA_VESK_SITE_CONFINE=true"}},
      {"variable", {}, {"TZ=UTC", "QUORRA_VESK_SITE_CONFINE=false"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = tc.args;
    args.push_back(listenArg(freePort()));
    siteProcess p(testproc::siteBinary, args, tc.env);
    ASSERT_TRUE(p.Started());
    const auto port = testproc::started(p);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(confinementOf(std::to_string(p.Pid())), own);
    EXPECT_EQ(ask(*port, get("GET", "/healthz")).status, 200);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(exitWait), 0);
  }
}

}  // namespace
