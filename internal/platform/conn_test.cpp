#include "internal/platform/conn.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/server.h"
#include "internal/platform/testutil/fake_conn.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testutil::fakeConn;
using testutil::fakeServing;

// bigBody is larger than any one send takes in these tests; /segments answers it twice,
// with the path between.
const std::string& bigBody() {
  static const std::string b = [] {
    std::string s;
    for (int i = 0; s.size() < 100'000; ++i) s += std::to_string(i) + ' ';
    return s;
  }();
  return b;
}

// pathHandler answers with the request's path as the body; /big answers bigBody from
// where it is kept, /copied a copy of it, and /close asks for the connection's end.
class pathHandler final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, const Request& r) const override {
    if (r.Path == "/big") {
      (void)w.WriteStatic(bigBody());
    } else if (r.Path == "/copied") {
      (void)w.Write(bigBody());
    } else if (r.Path == "/segments") {
      (void)w.WriteStatic(bigBody());
      (void)w.Write(r.Path);
      (void)w.WriteStatic(bigBody());
    } else {
      if (r.Path == "/close") w.Headers().SetStatic("Connection", "close");
      (void)w.Write(r.Path);
    }
  }
};

// answers lists the answers in out as "STATUS BODY", a long body by its size.
std::vector<std::string> answers(std::string_view out) {
  std::vector<std::string> list;
  while (!out.empty()) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || out.size() < 12) {
      list.push_back("partial: " + std::string(out));
      break;
    }
    const std::string_view head = out.substr(0, end + 4);
    std::size_t length = 0;
    if (const std::size_t at = head.find("Content-Length: "); at != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(at + 16)));
    }
    out.remove_prefix(head.size());
    const std::string_view body = out.substr(0, length);
    out.remove_prefix(body.size());
    std::string a(head.substr(9, 3));
    a += ' ';
    a += body.size() > 64 ? std::to_string(body.size()) + " bytes" : std::string(body);
    if (head.find("Connection: close") != std::string_view::npos) a += " (close)";
    list.push_back(a);
  }
  return list;
}

std::string get(std::string_view path, std::string_view fields = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n";
}

// step is one thing the peer does; the connection is driven after each.
struct step {
  enum Kind { Arrive, ArriveAndFinish, ArriveUrgent, Finish, Reset, Room, NoRoom, Shutdown };
  step(Kind k, std::string b = {}, std::size_t count = 0)
      : kind(k), bytes(std::move(b)), n(count) {}
  Kind kind;
  std::string bytes;
  std::size_t n;
};

// byteByByte sends s one byte a step.
std::vector<step> byteByByte(std::string_view s) {
  std::vector<step> steps;
  for (char c : s) steps.push_back({step::Arrive, std::string(1, c)});
  return steps;
}

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

struct connCase {
  std::string name;
  std::vector<step> steps;
  std::vector<std::string> want;
  bool ended = false;
  bool writeClosed = false;
};

TEST(Conn, Turns) {
  const std::string big = std::to_string(bigBody().size()) + " bytes";
  const std::vector<connCase> cases = {
      {"one request, kept alive", {{step::Arrive, get("/a")}}, {"200 /a"}},
      {"pipelined in one piece",
       {{step::Arrive, get("/a") + get("/b") + get("/c")}},
       {"200 /a", "200 /b", "200 /c"}},
      {"byte by byte", byteByByte(get("/a")), {"200 /a"}},
      {"request and end of input together", {{step::ArriveAndFinish, get("/a")}}, {"200 /a"}, true},
      {"end of input after an answer",
       {{step::Arrive, get("/a")}, {step::Finish}},
       {"200 /a"},
       true},
      {"pipelined requests and end of input together",
       {{step::ArriveAndFinish, get("/a") + get("/b")}},
       {"200 /a", "200 /b"},
       true},
      {"half a head, then the end of input",
       {{step::ArriveAndFinish, "GET /a HTTP/1.1\r\nHo"}},
       {},
       true},
      {"half a body, then the end of input",
       {{step::ArriveAndFinish, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345"}},
       {},
       true},
      {"a body in two pieces",
       {{step::Arrive, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345"},
        {step::Arrive, "67890"}},
       {"200 /a"}},
      {"reset while idle", {{step::Arrive, get("/a")}, {step::Reset}}, {"200 /a"}, true},
      {"reset inside a head", {{step::Arrive, "GET /a HT"}, {step::Reset}}, {}, true},
      {"reset while an answer waits for room",
       {{step::NoRoom}, {step::Arrive, get("/big")}, {step::Reset}},
       {},
       true},
      {"a slow reader of a kept body",
       {{step::NoRoom},
        {step::Arrive, get("/big")},
        {step::Room, "", 10},
        {step::Room, "", 4000},
        {step::Room, "", unlimited}},
       {"200 " + big}},
      {"a slow reader of a copied body, then the next request",
       {{step::NoRoom},
        {step::Arrive, get("/copied") + get("/a")},
        {step::Room, "", 70'000},
        {step::Room, "", unlimited}},
       {"200 " + big, "200 /a"}},
      {"the next request comes while an answer waits for room",
       {{step::NoRoom},
        {step::Arrive, get("/big")},
        {step::Arrive, get("/a")},
        {step::Room, "", unlimited}},
       {"200 " + big, "200 /a"}},
      {"a refusal, then the input is drained until its end",
       {{step::Arrive, "BAD\r\n\r\n"}, {step::Arrive, "more junk"}, {step::Finish}},
       {"400 400 Bad Request\n (close)"},
       true,
       true},
      {"an urgent mark inside a head", {{step::ArriveUrgent, get("/a"), 5}}, {"200 /a"}},
      {"the handler ends the connection, and what came after is drained",
       {{step::Arrive, get("/close") + get("/a")}},
       {"200 /close (close)"},
       false,
       true},
      {"the handler ends the connection",
       {{step::Arrive, get("/close")}},
       {"200 /close (close)"},
       true},
      {"an unread long body: answered, then drained",
       {{step::Arrive, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\nxx"},
        {step::Arrive, "yyyy"}},
       {"200 /a (close)"},
       false,
       true},
      {"shutdown ends a connection after its answer",
       {{step::Shutdown}, {step::Arrive, get("/a")}},
       {"200 /a (close)"},
       true},
  };

  const pathHandler handler;
  for (const connCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeServing s(handler);
    auto c = std::make_unique<fakeConn>(s.worker);
    bool ended = false;
    for (const step& st : tc.steps) {
      switch (st.kind) {
        case step::Arrive:
          c->Arrive(st.bytes);
          break;
        case step::ArriveAndFinish:
          c->Arrive(st.bytes);
          c->Finish();
          break;
        case step::ArriveUrgent:
          c->ArriveUrgent(st.bytes, st.n);
          break;
        case step::Finish:
          c->Finish();
          break;
        case step::Reset:
          c->Reset();
          break;
        case step::Room:
          c->Room(st.n);
          break;
        case step::NoRoom:
          c->room = 0;
          break;
        case step::Shutdown:
          s.shuttingDown.store(true);
          break;
      }
      if (!c->Drive()) {
        ended = true;
        break;
      }
    }
    EXPECT_EQ(answers(c->output), tc.want);
    EXPECT_EQ(ended, tc.ended);
    EXPECT_EQ(c->writeClosed, tc.writeClosed);
    if (!ended) {
      // What waits for its next request holds no input and no copy of an answer.
      if (c->Idle()) {
        EXPECT_EQ(c->Buffered(), 0u);
      }
      EXPECT_EQ(c->Pending(), 0u);
    }
    c.reset();
    EXPECT_EQ(s.budget.Used(), 0u);
    EXPECT_EQ(s.ended, 1);
  }
}

// A kept-alive connection costs one read per request: a read that took less than it had
// room for is known to have emptied the input, so no read fails between requests.
TEST(Conn, NoFailedReadBetweenRequests) {
  const pathHandler handler;
  fakeServing s(handler);
  fakeConn c(s.worker);
  for (int i = 0; i < 100; ++i) {
    c.Arrive(get("/a"));
    ASSERT_TRUE(c.Drive());
  }
  EXPECT_EQ(answers(c.output).size(), 100u);
  EXPECT_EQ(c.emptyReads, 0);
}

// An answer of several segments reaches a slow reader whole and in order.
TEST(Conn, SegmentsReachASlowReaderInOrder) {
  const pathHandler handler;
  fakeServing s(handler);
  fakeConn c(s.worker);
  c.room = 50'000;
  c.Arrive(get("/segments") + get("/a"));
  ASSERT_TRUE(c.Drive());
  for (std::size_t room : {1u, 10u, 70'000u, 200'000u}) {
    c.Room(room);
    ASSERT_TRUE(c.Drive());
  }
  const std::string body = bigBody() + "/segments" + bigBody();
  EXPECT_EQ(answers(c.output),
            (std::vector<std::string>{"200 " + std::to_string(body.size()) + " bytes", "200 /a"}));
  EXPECT_NE(c.output.find("\r\n\r\n" + body + "HTTP/1.1 200 OK"), std::string::npos);
}

// The body of a slow reader's answer is sent from where the handler keeps it, not copied.
TEST(Conn, KeptBodyIsNotCopiedForASlowReader) {
  const pathHandler handler;
  fakeServing s(handler);
  fakeConn c(s.worker);
  c.room = 100;
  c.Arrive(get("/big"));
  ASSERT_TRUE(c.Drive());
  EXPECT_EQ(c.Waiting(), Conn::Turn::Send);
  EXPECT_LT(c.Pending(), 100u);  // at most the head's rest
  c.Room(unlimited);
  ASSERT_TRUE(c.Drive());
  EXPECT_EQ(c.output.substr(c.output.size() - bigBody().size()), bigBody());
}

// Deadlines are enforced by the worker's sweep, and shutdown closes the idle connections
// at once while a new one keeps a short grace.
TEST(Conn, SweepAndCloseIdle) {
  const pathHandler handler;
  ServerOptions opt;
  opt.ReadHeaderTimeout = 5s;
  opt.IdleTimeout = 60s;
  fakeServing s(handler, opt);
  auto* stalled = new fakeConn(s.worker);
  stalled->Arrive("GET /a HT");
  ASSERT_TRUE(stalled->Drive());
  auto* idle = new fakeConn(s.worker);
  idle->Arrive(get("/a"));
  ASSERT_TRUE(idle->Drive());
  auto* fresh = new fakeConn(s.worker);
  EXPECT_EQ(s.worker.Count(), 3u);

  s.worker.Sweep(Clock::now() + 1s);
  EXPECT_EQ(s.ended, 0);
  s.worker.Sweep(Clock::now() + 6s);  // the stalled head, and the fresh one, are past due
  EXPECT_EQ(s.ended, 2);
  EXPECT_EQ(s.worker.Count(), 1u);
  (void)fresh;

  auto* another = new fakeConn(s.worker);
  const Clock::time_point grace = Clock::now() + 1s;
  s.worker.CloseIdle(grace);
  EXPECT_EQ(s.ended, 3);  // the idle one
  EXPECT_EQ(another->Deadline(), grace);
  s.worker.CloseAll();
  EXPECT_EQ(s.ended, 4);
  EXPECT_EQ(s.budget.Used(), 0u);
  (void)idle;
}

}  // namespace
}  // namespace platform
