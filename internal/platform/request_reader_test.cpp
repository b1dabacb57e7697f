/*
 * Raw HTTP bytes are checked here in two ways. The split-point table passes each input to
 * readRequests cut up in different ways and compares the results, with summary turning a result
 * into the text its rows expect. The remaining tests drive one RequestReader by hand through fed,
 * whose Feed repeats Next, Space and Commit until the reader stops, and then look at the head
 * budget, the deadline or the refusal. After an Answer step a test calls Answered before it feeds
 * again, and Feed("") carries on with bytes sent earlier.
 */
#include "internal/platform/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/testutil/read_requests.h"

namespace platform {
namespace {

using testutil::readRequests;
using testutil::streamEnd;
using testutil::streamMessage;
using testutil::streamResult;

// summary writes what a stream held, one request after the other, then how it ended:
// "GET / 1.1 keep; POST /x 1.1 body=hello close => closed".
std::string summary(const streamResult& r) {
  // With no finished request this stays empty until the arrow, so a stream that stops in its first
  // request reads " => need body" or " => 400", with a leading space.
  std::string s;
  for (const streamMessage& m : r.messages) {
    if (!s.empty()) s += "; ";
    s += m.method + " " + m.target + " " + std::to_string(m.major) + "." + std::to_string(m.minor);
    if (!m.body.empty()) s += " body=" + m.body;
    // The keep or close word is still written after "unread", so "PUT / 1.1 unread keep => closed"
    // is a valid result: the request allowed keep-alive, but its unread body ended the stream.
    if (m.bodyUnread) s += " unread";
    s += m.keepAlive ? " keep" : " close";
  }
  s += " => ";
  switch (r.end) {
    case streamEnd::Closed:
      s += "closed";
      break;
    case streamEnd::NeedHead:
      s += "need head";
      break;
    case streamEnd::NeedBody:
      s += "need body";
      break;
    case streamEnd::Refused:
      // The status is printed for a refusal alone, and " to HEAD" follows when the refused request
      // named HEAD, as in "505 to HEAD".
      s += std::to_string(r.status);
      if (r.refusedHead) s += " to HEAD";
      break;
  }
  return s;
}

// The line end is part of the string, so a request needs one more "\r\n" after it to finish the
// head. The bare LF row cuts these last two bytes off and puts "\n" in their place.
const std::string host = "Host: a.test\r\n";

// The split-point table: each input read whole, split in two at every point, and one
// byte at a time must give the same requests, bodies, boundaries and refusals.
TEST(RequestReader, SameResultAtEverySplitPoint) {
  // This line is 2010 bytes long (8 for the name, colon and space, 2000 for the value, 2 for the
  // line end), which passes the 1024-byte limit of the two rows that expect 431.
  const std::string longField = "X-Long: " + std::string(2000, 'x') + "\r\n";
  // The limit is the last member so that rows can omit it and get 1 MiB. Some rows also fix which
  // check wins or where a limit lies: the slash plus MaxTargetBytes - 1 letters is exactly at the
  // target limit, one letter more gives 414, and that row names HTTP/2.0 to show that the target's
  // length is judged before the version. Chunk sizes are hexadecimal, so "000A" announces the ten
  // bytes 0123456789.
  const struct {
    std::string_view name;
    std::string in;
    std::string want;
    std::size_t maxHeaderBytes = 1 << 20;
  } cases[] = {
      // Well-formed.
      {"get", "GET / HTTP/1.1\r\n" + host + "\r\n", "GET / 1.1 keep => need head"},
      {"http/1.0 closes", "GET /a?b HTTP/1.0\r\n\r\n", "GET /a?b 1.0 close => closed"},
      {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET / 1.0 keep => need head"},
      {"bare LF line ends", "GET / HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n",
       "GET / 1.1 keep => need head"},
      {"pipelined with a partial third",
       "GET /1 HTTP/1.1\r\n" + host + "\r\nHEAD /2 HTTP/1.1\r\n" + host + "\r\nGET /3 HTTP/1.1\r\n",
       "GET /1 1.1 keep; HEAD /2 1.1 keep => need head"},
      {"length body then close",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n" + host +
           "Connection: close\r\n\r\nextra",
       "POST /x 1.1 body=hello keep; GET / 1.1 close => closed"},
      {"chunked with extensions and trailers",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           "5;a=b;c=\"q\\\"x\" ; d\r\nhello\r\n1 ;e = f\r\n!\r\n0;z\r\nX-T: 1\r\nY:\r\n\r\n" +
           "GET /n HTTP/1.1\r\n" + host + "\r\n",
       "POST / 1.1 body=hello! keep; GET /n 1.1 keep => need head"},
      {"chunked upper-case hex and leading zeros",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n" +
           "000A\r\n0123456789\r\n000\r\n\r\n",
       "POST / 1.1 body=0123456789 keep => need head"},
      {"four empty lines before a request", "\r\n\n\r\n\nGET / HTTP/1.1\r\n" + host + "\r\n",
       "GET / 1.1 keep => need head"},
      {"empty lines between requests",
       "GET /1 HTTP/1.1\r\n" + host + "\r\n\r\n\r\nGET /2 HTTP/1.1\r\n" + host + "\r\n",
       "GET /1 1.1 keep; GET /2 1.1 keep => need head"},
      {"absolute form", "GET http://a.test:80/p?q HTTP/1.1\r\n" + host + "\r\n",
       "GET http://a.test:80/p?q 1.1 keep => need head"},
      {"absolute form, upper-case https", "GET HTTPS://a.test HTTP/1.1\r\n" + host + "\r\n",
       "GET HTTPS://a.test 1.1 keep => need head"},
      {"expect continue leaves the body",
       "PUT / HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       "PUT / 1.1 unread keep => closed"},
      {"incomplete length body", "POST / HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\nabc",
       " => need body"},
      {"incomplete chunked body",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel",
       " => need body"},

      // Found by fuzzing against another parser; each is a deliberate difference.
      {"minor version above 1 read as 1.x", "GET / HTTP/1.9\r\n" + host + "\r\n",
       "GET / 1.9 keep => need head"},
      {"repeated equal lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "POST / 1.1 body=abc keep => need head"},
      {"keep-alive in a later Connection field",
       "GET / HTTP/1.0\r\nConnection: a b\r\nConnection: keep-alive\r\n\r\n",
       "GET / 1.0 keep => need head"},
      {"framing fields in a trailer are dropped",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           "1\r\nx\r\n0\r\nTransfer-Encoding: chunked\r\nHost: b.test\r\n\r\n",
       "POST / 1.1 body=x keep => need head"},
      {"chunked body of a request waiting for 100 Continue",
       "POST / HTTP/1.1\r\n" + host +
           "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       "POST / 1.1 unread keep => closed"},
      {"CR inside a quoted extension value",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5;a=\"q\r\nhello\"\r\nhello\r\n0\r\n\r\n",
       " => 400"},
      {"LF inside a quoted extension value",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5;a=\"q\n\"\r\nhello\r\n0\r\n\r\n",
       " => 400"},
      {"version too short", "GET / 0\r\n\r\n", " => 400"},

      // Refused.
      {"five empty lines", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n" + host + "\r\n", " => 400"},
      {"junk after the chunk size",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5 junk\r\nhello\r\n0\r\n\r\n",
       " => 400"},
      {"white space before the chunk line end",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
       " => 400"},
      {"white space after an extension name",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5;a \r\nhello\r\n0\r\n\r\n",
       " => 400"},
      {"control byte in an extension value",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n",
       " => 400"},
      {"trailer line that is not a field",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nnot a field\r\n\r\n",
       " => 400"},
      {"folded trailer line",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\n 2\r\n\r\n",
       " => 400"},
      {"lone LF after chunk data",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\n0\r\n\r\n",
       " => 400"},
      {"chunk size too large",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
       " => 400"},
      {"user information in the target", "GET http://u:p@a.test/ HTTP/1.1\r\n" + host + "\r\n",
       " => 400"},
      {"scheme other than http", "GET ftp://a.test/ HTTP/1.1\r\n" + host + "\r\n", " => 400"},
      {"empty host in the target", "GET http:///x HTTP/1.1\r\n" + host + "\r\n", " => 400"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", " => 400"},
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", " => 400"},
      {"folded field", "GET / HTTP/1.1\r\n" + host + "A: 1\r\n 2\r\n\r\n", " => 400"},
      {"length and encoding",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       " => 400"},
      {"lengths that differ",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", " => 400"},
      {"unknown transfer coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n",
       " => 501"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", " => 505"},
      {"HEAD refused after a request",
       "GET / HTTP/1.1\r\n" + host + "\r\nHEAD / HTTP/2.0\r\n" + host + "\r\n",
       "GET / 1.1 keep => 505 to HEAD"},
      {"HEAD with a header block too large", "HEAD / HTTP/1.1\r\n" + longField + "\r\n",
       " => 431 to HEAD", 1024},
      {"target at the limit",
       "GET /" + std::string(MaxTargetBytes - 1, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "GET /" + std::string(MaxTargetBytes - 1, 'a') + " 1.1 keep => need head"},
      {"target past the limit",
       "GET /" + std::string(MaxTargetBytes, 'a') + " HTTP/2.0\r\n" + host + "\r\n", " => 414"},
      {"unknown expectation", "GET / HTTP/1.1\r\n" + host + "Expect: x\r\n\r\n", " => 417"},
      {"header block too large", "GET / HTTP/1.1\r\n" + host + longField + "\r\n", " => 431", 1024},
      {"refusal after a good request", "GET / HTTP/1.1\r\n" + host + "\r\nGET / HTTP/1.1\r\n\r\n",
       "GET / 1.1 keep => 400"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ReaderLimits limits{.MaxHeaderBytes = tc.maxHeaderBytes};
    // The pieces below are views into tc.in, so no input is copied to split it, and the row has to
    // outlive each read.
    const std::string_view in = tc.in;
    const std::string_view whole[] = {in};
    // The unsplit read is the reference for the other reads of this row. Its summary is checked
    // with EXPECT, so a wrong summary still lets the splits be compared with it.
    const streamResult want = readRequests(whole, limits);
    EXPECT_EQ(summary(want), tc.want);
    // Starting at 1 and stopping before the size keeps both halves non-empty: an input of 10 bytes
    // is split in 9 ways, after byte 1 up to after byte 9.
    for (std::size_t at = 1; at < in.size(); ++at) {
      const std::string_view halves[] = {in.substr(0, at), in.substr(at)};
      const streamResult got = readRequests(halves, limits);
      // Results are compared as values and the summary is only for the message. ASSERT leaves the
      // whole test at the first split that differs, so one fault does not print a failure for
      // every later offset.
      ASSERT_EQ(got, want) << "split at " << at << ": " << summary(got);
    }
    // One-byte pieces put a boundary between every two bytes in a single read, which reaches
    // states that need more than one interruption and that two halves cannot show.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    const streamResult got = readRequests(bytes, limits);
    EXPECT_EQ(got, want) << "byte by byte: " << summary(got);
  }
}

// fed is a reader with its own pool and budget, and a clock that tests move by hand.
struct fed {
  explicit fed(std::size_t budgetBytes = 1 << 20, ReaderLimits limits = {})
      : budget(budgetBytes), reader(std::make_unique<RequestReader>(pool, budget, limits)) {}

  // Feed adds bytes to what the peer has sent, hands the reader as much as its reads
  // take, and returns the step it stopped at.
  RequestReader::Step Feed(std::string_view bytes) {
    // New bytes go behind those still waiting, so the stream keeps its order when an earlier call
    // stopped before everything was taken.
    sent.append(bytes);
    for (;;) {
      // Next runs before any byte is handed over, because the reader may already hold enough for a
      // step. This is what makes Feed("") useful after Answered.
      const RequestReader::Step step = reader->Next(req, now);
      // Only a Read step with bytes still waiting continues the loop. On Answer or Refuse the rest
      // stays in sent for a later call, and a returned Read means that the input ran out.
      if (step != RequestReader::Step::Read || sent.empty()) return step;
      const std::span<char> space = reader->Space();
      // The reader decides how much it takes at once. If it offers 4096 bytes while 5000 wait, the
      // first round copies 4096 and the next one at most the remaining 904. A Read step has to
      // come with some space, since a count of zero would move nothing.
      const std::size_t n = std::min(space.size(), sent.size());
      std::copy_n(sent.data(), n, space.data());
      // Commit follows the copy, as it tells the reader how many bytes of its space are now
      // filled.
      reader->Commit(n);
      sent.erase(0, n);
    }
  }

  // The pool and the budget are declared before the reader, so they exist when it is built from
  // them and are destroyed after it. Moving them below it would break both.
  BlockPool pool;
  HeadBudget budget;
  // Held by pointer so that a test can destroy the reader on its own and then still ask the budget
  // what is in use.
  std::unique_ptr<RequestReader> reader;
  Request req;
  // Read from the real clock once and then changed by tests alone, so deadlines can be compared
  // for exact equality.
  Clock::time_point now = Clock::now();
  std::string sent;  // sent by the peer, not read yet
};

// At 100009 bytes this field fits the default limits of 1 MiB but passes both the 50000-byte
// header limit and the 16 KiB budget that single rows set.
const std::string bigField = "X-Big: " + std::string(100000, 'x') + "\r\n";

// However a connection ends, the head budget its reader took comes back: a client that
// leaves (closes, resets, times out, or is closed at shutdown, which all destroy the
// reader) mid-head, mid-body or with a large pipelined head, and a refusal at once.
TEST(RequestReader, EveryEndGivesTheBudgetBack) {
  using Step = RequestReader::Step;
  // The step is where Feed must stop, which proves that the row reached the state it is named
  // after. In the chunked row "1000" is hexadecimal for 4096, so 3000 bytes leave the body
  // unfinished.
  const struct {
    std::string_view name;
    std::string in;
    Step step;
    bool answer = false;  // the request is answered, then the reader ends
    std::size_t budget = 1 << 20;
    std::size_t maxHeaderBytes = 1 << 20;
  } cases[] = {
      {"unfinished large head", "GET / HTTP/1.1\r\n" + host + bigField, Step::Read},
      {"large head over the limit", "GET / HTTP/1.1\r\n" + host + bigField, Step::Refuse, false,
       1 << 20, 50000},
      {"malformed large head", "GET / HTTP/1.1\r\n" + host + bigField + "bad\r\n\r\n",
       Step::Refuse},
      {"large head past the budget", "GET / HTTP/1.1\r\n" + host + bigField, Step::Refuse, false,
       16 << 10},
      {"large head, body half read",
       "POST / HTTP/1.1\r\n" + host + bigField + "Content-Length: 9000\r\n\r\n" +
           std::string(5000, 'b'),
       Step::Read},
      {"large head, chunked body half read",
       "POST / HTTP/1.1\r\n" + host + bigField + "Transfer-Encoding: chunked\r\n\r\n" + "1000\r\n" +
           std::string(3000, 'b'),
       Step::Read},
      {"large head, body left unread",
       "POST / HTTP/1.1\r\n" + host + bigField + "Expect: 100-continue\r\n" +
           "Content-Length: 10\r\n\r\n",
       Step::Answer, true},
      {"large pipelined head after an answer",
       "GET / HTTP/1.1\r\n" + host + "\r\nGET / HTTP/1.1\r\n" + host + bigField, Step::Answer,
       true},
      {"answered with a large head",
       "GET / HTTP/1.1\r\n" + host + bigField + "\r\nGET /next HTTP/1.1\r\n", Step::Answer, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fed f(tc.budget, ReaderLimits{.MaxHeaderBytes = tc.maxHeaderBytes});
    ASSERT_EQ(f.Feed(tc.in), tc.step);
    if (tc.step == Step::Refuse) {
      // Checked while the reader still exists: the share has to come back with the refusal itself
      // and not wait for the destructor.
      EXPECT_EQ(f.budget.Used(), 0u) << "a refusal keeps nothing";
      continue;
    }
    if (tc.answer) f.reader->Answered();
    // No other reader draws on this budget, so its total must equal what this reader says it
    // holds, whether or not that is zero.
    EXPECT_EQ(f.budget.Used(), f.reader->HeldBudget());
    f.reader.reset();
    EXPECT_EQ(f.budget.Used(), 0u);
  }
}

// A share of the head budget is held for the header time-out from when it was taken, and
// no longer: neither a body read after the head nor a pipelined request renews it.
TEST(RequestReader, ShareLastsTheHeaderTimeoutFromWhenItWasTaken) {
  using namespace std::chrono_literals;
  const ReaderLimits limits{};
  {
    fed f(1 << 20, limits);
    // Feed does not move the clock, so the share taken in the next call carries exactly this time.
    const Clock::time_point taken = f.now;
    ASSERT_EQ(f.Feed("POST / HTTP/1.1\r\n" + host + bigField), RequestReader::Step::Read);
    ASSERT_GT(f.reader->HeldBudget(), 0u);
    EXPECT_EQ(f.reader->Deadline(), taken + limits.HeaderTimeout);
    // The head ends three seconds after the share was taken, so a deadline set anew at that point
    // would be three seconds later and fail the check below.
    f.now += 3s;
    ASSERT_EQ(f.Feed("Content-Length: 10\r\n\r\n"), RequestReader::Step::Read);
    EXPECT_TRUE(f.reader->InBody());
    EXPECT_EQ(f.reader->Deadline(), taken + limits.HeaderTimeout) << "the body does not renew it";
  }
  {
    fed f(1 << 20, limits);
    const Clock::time_point taken = f.now;
    const std::string request = "GET / HTTP/1.1\r\n" + host + bigField + "\r\n";
    // Two whole requests of 100041 bytes are followed by the first 50000 bytes of a third, which
    // end inside its large field. The third can therefore never reach Answer.
    ASSERT_EQ(f.Feed(request + request + request.substr(0, 50000)), RequestReader::Step::Answer);
    // The first round answers request one and finds request two complete. The second answers
    // request two and finds the third unfinished, hence Read. By then four seconds have passed
    // with the deadline unmoved.
    for (int i = 0; i < 2; ++i) {
      f.now += 2s;
      ASSERT_TRUE(f.reader->Answered());
      ASSERT_GT(f.reader->HeldBudget(), 0u);
      EXPECT_EQ(f.reader->Deadline(), taken + limits.HeaderTimeout) << "pipelined request " << i;
      ASSERT_EQ(f.Feed(""), i == 0 ? RequestReader::Step::Answer : RequestReader::Step::Read);
    }
    EXPECT_EQ(f.reader->Deadline(), taken + limits.HeaderTimeout);
  }
}

// A body never takes head budget, however it arrives, and what follows it is the next
// request; a small request left after a large one holds no budget.
TEST(RequestReader, BodiesAndSmallRequestsTakeNoBudget) {
  fed f;
  std::string body;
  f.reader->DeliverBody(&body);
  // The 50000 bytes arrive as 49 pieces of 1000 in the loop and a last 1000 below, so the body
  // stays open through the whole loop.
  ASSERT_EQ(f.Feed("POST / HTTP/1.1\r\n" + host + "Content-Length: 50000\r\n\r\n"),
            RequestReader::Step::Read);
  for (int i = 0; i < 49; ++i) {
    ASSERT_EQ(f.Feed(std::string(1000, 'a' + i % 26)), RequestReader::Step::Read);
    EXPECT_EQ(f.budget.Used(), 0u);
  }
  // The end of the body and the next request come in one piece, so the reader has to stop at byte
  // 50000 and keep the rest out of the body.
  ASSERT_EQ(f.Feed(std::string(1000, 'z') + "GET /next HTTP/1.1\r\n" + host + "\r\n"),
            RequestReader::Step::Answer);
  EXPECT_EQ(body.size(), 50000u);
  EXPECT_EQ(f.budget.Used(), 0u);
  ASSERT_TRUE(f.reader->Answered());
  ASSERT_EQ(f.Feed(""), RequestReader::Step::Answer);
  EXPECT_EQ(f.req.Path, "/next");

  // Nothing follows /next, so Answered returns false, where it returned true with /next still to
  // come. False does not finish the reader: the next Feed gives it another request.
  ASSERT_TRUE(f.reader->Answered() == false);
  ASSERT_EQ(f.Feed("GET / HTTP/1.1\r\n" + host + bigField + "\r\nGET /small HTTP/1.1\r\n" + host +
                   "\r\n"),
            RequestReader::Step::Answer);
  EXPECT_GT(f.budget.Used(), 0u);
  ASSERT_TRUE(f.reader->Answered());
  // The large request's share is returned as soon as it is answered, although /small has not been
  // parsed yet.
  EXPECT_EQ(f.budget.Used(), 0u);
  ASSERT_EQ(f.Feed(""), RequestReader::Step::Answer);
  EXPECT_EQ(f.req.Path, "/small");
}

// A refusal remembers whether the request named HEAD, so that its answer has no body.
TEST(RequestReader, RefusalKnowsAHeadRequest) {
  // The rows with a bad version also lack a Host and still expect 505, so the version is judged
  // first. The method is found behind an empty line too, and "head" does not count as HEAD because
  // methods are case-sensitive.
  const struct {
    std::string_view name, in;
    int status;
    bool head;
  } cases[] = {
      {"HEAD with a bad version", "HEAD / HTTP/2.0\r\n\r\n", 505, true},
      {"HEAD without a host", "HEAD / HTTP/1.1\r\n\r\n", 400, true},
      {"GET without a host", "GET / HTTP/1.1\r\n\r\n", 400, false},
      {"HEAD after empty lines", "\r\nHEAD / HTTP/1.1\r\nHost: a\r\nExpect: x\r\n\r\n", 417, true},
      {"lower-case head is another method", "head / HTTP/9.9\r\n\r\n", 505, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row gets a new reader, since a refusal ends the stream it happened on.
    fed f;
    ASSERT_EQ(f.Feed(tc.in), RequestReader::Step::Refuse);
    EXPECT_EQ(f.reader->Status(), tc.status);
    EXPECT_EQ(f.reader->RefusedHead(), tc.head);
  }
}

}  // namespace
}  // namespace platform
