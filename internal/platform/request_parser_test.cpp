#include "internal/platform/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/request_stream.h"

namespace platform {
namespace {

// summary writes what a stream held, one request after the other, then how it ended:
// "GET / 1.1 keep; POST /x 1.1 body=hello close => closed".
std::string summary(const streamResult& r) {
  std::string s;
  for (const streamMessage& m : r.messages) {
    if (!s.empty()) s += "; ";
    s += m.method + " " + m.target + " " + std::to_string(m.major) + "." + std::to_string(m.minor);
    if (!m.body.empty()) s += " body=" + m.body;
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
      s += std::to_string(r.status);
      break;
  }
  return s;
}

const std::string host = "Host: a.test\r\n";

// The path is the target's path with its percent-escapes decoded and nothing else: "+"
// stays as it is, the query is not decoded, and one malformed escape refuses the request.
TEST(RequestParser, PathIsPercentDecoded) {
  const struct {
    std::string_view name, target;
    int status;
    std::string_view path, rawQuery;
  } cases[] = {
      {"plain", "/docs/", 0, "/docs/", ""},
      {"escaped letter", "/%64ocs/", 0, "/docs/", ""},
      {"either case of hex digit", "/%2f%2F", 0, "///", ""},
      {"space and NUL", "/a%20b%00", 0, std::string_view("/a b\0", 5), ""},
      {"escaped percent sign decoded once", "/%2541", 0, "/%41", ""},
      {"plus kept", "/a+b", 0, "/a+b", ""},
      {"query left raw", "/a?x=%41+b", 0, "/a", "x=%41+b"},
      {"bad hex digit", "/a%zz", 400, "", ""},
      {"escape cut short", "/a%2", 400, "", ""},
      {"lone percent sign", "/a%", 400, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string head = "GET " + std::string(tc.target) + " HTTP/1.1\r\n" + host + "\r\n";
    Request r;
    Framing f;
    ASSERT_EQ(parseHead(head, r, f), tc.status);
    if (tc.status != 0) continue;
    EXPECT_EQ(r.Path, tc.path);
    EXPECT_EQ(r.RawQuery, tc.rawQuery);
  }
}

// The split-point table: each input read whole, split in two at every point, and one
// byte at a time must give the same requests, bodies, boundaries and refusals.
TEST(RequestParser, SameResultAtEverySplitPoint) {
  const std::string longField = "X-Long: " + std::string(2000, 'x') + "\r\n";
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
    const std::string_view in = tc.in;
    const std::string_view whole[] = {in};
    const streamResult want = readRequests(whole, tc.maxHeaderBytes);
    EXPECT_EQ(summary(want), tc.want);
    for (std::size_t at = 1; at < in.size(); ++at) {
      const std::string_view halves[] = {in.substr(0, at), in.substr(at)};
      const streamResult got = readRequests(halves, tc.maxHeaderBytes);
      ASSERT_EQ(got, want) << "split at " << at << ": " << summary(got);
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    const streamResult got = readRequests(bytes, tc.maxHeaderBytes);
    EXPECT_EQ(got, want) << "byte by byte: " << summary(got);
  }
}

}  // namespace
}  // namespace platform
