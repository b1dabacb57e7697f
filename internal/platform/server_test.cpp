/*
 * Drives the server end to end over loopback TCP. A server test starts a running, whose
 * testHandler answers by path on the serving threads, sends raw request bytes through a client and
 * checks the bytes that come back, with well-formed dates masked by withoutDate. What the wire
 * can't show comes by two side routes: errors from the handler's writes, kept under a mutex for
 * LastError, and the server's counts, polled through waitStats. Answers are read with ReadResponse
 * while the connection should stay open and with ReadAll where the server should close it.
 */
#include "internal/platform/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/netaddr.h"
#include "internal/platform/request_parser.h"
#include "internal/platform/response.h"
#include "internal/platform/sealed_file.h"
#include "tests/http_client.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// fromFile is a prepared answer whose body, large enough to fill any socket's buffers, is
// also kept in a sealed file.
struct fromFile {
  // The static local is built once, on the first call from whichever thread comes first, so tests
  // and handler compare against the same bytes.
  static const fromFile& Get() {
    static const fromFile f;
    return f;
  }

  std::string body;
  SealedFile file{"test-body"};
  PreparedHead head;

 private:
  fromFile() {
    // The text runs "0 1 2 3 ...", so a lost, repeated or misplaced piece shows in a comparison.
    // The loop stops at the first size of 8 MiB or more, which is why the length below is taken
    // from body.size().
    for (int i = 0; body.size() < (8u << 20); ++i) body += std::to_string(i) + ' ';
    const FileRange at = *file.Append(body);
    EXPECT_FALSE(file.Seal());
    head = PrepareHead(200, [&](Header& h) {
      h.SetStatic("Content-Type", "text/plain");
      h.Set("Content-Length", std::to_string(body.size()));
    });
    // The head now points at the file's copy of the bytes, while callers still pass the in-memory
    // body beside it; the two must stay identical.
    head.Body = at;
  }
};

// testHandler answers by path; /echo shows what the server handed over.
class testHandler final : public Handler {
 public:
  // May run on several serving threads at once. It is const and touches no member except last,
  // which record guards. r.Path is the decoded path: "/a%20b" arrives as "/a b", with the original
  // kept in r.RawPath.
  void ServeHTTP(ResponseWriter& w, const Request& r) const override {
    Header& h = w.Headers();
    if (r.Path == "/from-file") {
      const fromFile& f = fromFile::Get();
      // A HEAD passes an empty body, yet the prepared head still declares the full length, as the
      // answer to a GET would.
      record(w.WritePrepared(f.head, r.Method == "HEAD" ? std::string_view() : f.body));
    } else if (r.Path == "/hello") {
      h.SetStatic("Content-Type", "text/plain");
      h.Set("Content-Length", "6");
      w.WriteHeader(200);
      record(w.WriteStatic("hello\n"));
    } else if (r.Path == "/nolength") {
      // No length is declared here, so the client must see one worked out from both writes: "ab"
      // and "c" give Content-Length: 3.
      h.SetStatic("Content-Type", "text/plain");
      record(w.Write("ab"));
      record(w.Write("c"));
    } else if (r.Path == "/cached") {
      h.SetStatic("Cache-Control", "no-store");
      h.SetStatic("Content-Type", "text/html");
      h.SetStatic("Etag", "\"x\"");
      h.Set("Content-Length", "5");
      // A 304 has no body, so the write after it must fail with ErrBodyNotAllowed, and the type
      // and length set above must not reach the client.
      w.WriteHeader(304);
      record(w.Write("body\n"));
    } else if (r.Path == "/overflow") {
      h.Set("Content-Length", "2");
      // Three bytes against a declared two: the write must be refused whole with ErrContentLength,
      // not cut to fit.
      record(w.Write("abc"));
    } else if (r.Path == "/injected") {
      // The value tries to start a second field. CR and LF must each come out as a space, leaving
      // "a  Set-Cookie: b" as the value of X-Note.
      h.SetStatic("X-Note", "a\r\nSet-Cookie: b");
    } else if (r.Path == "/filed") {
      w.SetKind(5);
      w.WriteHeader(204);
    } else if (r.Path == "/misfiled") {
      w.SetKind(RequestKinds);  // no such kind: counted as kind 0
      w.WriteHeader(204);
    } else {
      // Joins what the request held with '|', so that an empty part still shows: a request without
      // a query gives "GET|/late|/late||h|1.1|done".
      h.SetStatic("Content-Type", "text/plain");
      std::string body;
      for (std::string_view part :
           {r.Method, std::string_view(r.Path), r.RawPath, r.RawQuery, r.Host}) {
        body.append(part);
        body += '|';
      }
      body += std::to_string(r.ProtoMajor) + "." + std::to_string(r.ProtoMinor);
      body += r.Context->Done() ? "|done\n" : "|live\n";
      record(w.Write(body));
    }
  }

  // Returns a copy made under the lock, since a serving thread may be recording at the same
  // moment.
  tessel::Error LastError() const {
    std::lock_guard lock(mu);
    return last;
  }

 private:
  // Keeps the latest failure only. A write that succeeds leaves last as it was, so an error from
  // an earlier request stays visible to the test.
  void record(tessel::Error err) const {
    if (!err) return;
    std::lock_guard lock(mu);
    last = err;
  }
  mutable std::mutex mu;
  mutable tessel::Error last;
};

// running is a server on a free loopback port, serving on a thread of its own.
struct running {
  explicit running(ServerOptions o = withThreads(2)) : server(handler, o) {
    auto l = Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    // A constructor can't use the ASSERT macros, so a failed Listen is reported above and leaves
    // port at 0 and served without a thread behind it.
    if (!l) return;
    port = static_cast<unsigned short>(std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1)));
    // The lambda is mutable because it moves the listener on into Serve. Whatever Serve returns
    // waits in served for the shutdown tests.
    served = std::async(std::launch::async,
                        [this, l = std::move(*l)]() mutable { return server.Serve(std::move(l)); });
  }
  // Close has to come first: the destructor of served, a future from std::async, blocks until
  // Serve returns.
  ~running() { server.Close(); }

  static ServerOptions withThreads(int n) {
    ServerOptions o;
    o.Threads = n;
    return o;
  }

  // The order of the members matters. handler is built before the server that refers to it, and
  // destruction runs backwards: served waits for the serving thread, then server goes, then
  // handler.
  testHandler handler;
  Server server;
  unsigned short port = 0;
  std::future<tessel::Error> served;
};

// client is a raw TCP connection whose every wait ends within a few seconds.
class client : public testproc::connection {
 public:
  explicit client(unsigned short port) : connection(port, 5s) {}
};

// withoutDate replaces every Date value of the form "Sun, 06 Nov 1994 08:49:37 GMT" by
// "D"; any other form is left for the comparison to show.
std::string withoutDate(std::string s) {
  // The match "\r\nDate: " is 8 bytes long and the date 29, so " GMT\r\n" must stand at v + 25.
  // The search resumes one byte past each match, so it moves on even when a value is left alone.
  for (std::size_t at = s.find("\r\nDate: "); at != std::string::npos;
       at = s.find("\r\nDate: ", at + 1)) {
    const std::size_t v = at + 8;
    if (s.size() >= v + 31 && s[v + 3] == ',' && s.compare(v + 25, 6, " GMT\r\n") == 0) {
      s.replace(v, 29, "D");
    }
  }
  return s;
}

using testproc::statusLine;

TEST(Listen, Addresses) {
  auto v4 = Listen("127.0.0.1:0");
  ASSERT_TRUE(v4.has_value());
  EXPECT_TRUE(v4->Addr().starts_with("127.0.0.1:"));
  // The address must show the port that was assigned, not the 0 that was asked for.
  EXPECT_NE(v4->Addr(), "127.0.0.1:0");

  // An IPv4 address written in mapped IPv6 form is reported back in plain IPv4 form.
  auto mapped = Listen("[::ffff:127.0.0.1]:0");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->Addr().starts_with("127.0.0.1:"));

  if (auto v6 = Listen("[::1]:0")) {  // absent where the host has no IPv6 loopback
    EXPECT_TRUE(v6->Addr().starts_with("[::1]:")) << v6->Addr();
  }

  // v4 still holds its port, so a second bind to the same address has to fail.
  auto busy = Listen(v4->Addr());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Message(), "bind: address already in use");

  auto noPort = Listen("127.0.0.1");
  ASSERT_FALSE(noPort.has_value());
  EXPECT_EQ(noPort.error().Message(), "address 127.0.0.1: missing port in address");
  // The message adds the address, while Is still finds ErrMissingPort, so callers need not compare
  // text.
  EXPECT_TRUE(tessel::Is(noPort.error(), ErrMissingPort));
}

TEST(Server, KeepAliveAnswersPipelinedRequestsInOrder) {
  running s;
  client c(s.port);
  ASSERT_TRUE(c.ok);
  // Six requests go out in one send and five answers are due: the fifth asks to close, so /never
  // gets none. The fifth also names its host in the target, which must win over the Host field.
  c.Send(
      "GET /a%20b?x=1 HTTP/1.1\r\nHost: one.example\r\n\r\n"
      "HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /nolength HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET http://two.example:8080/p?q HTTP/1.1\r\nHost: ignored\r\nConnection: close\r\n\r\n"
      "GET /never HTTP/1.1\r\nHost: h\r\n\r\n");
  // A length that the handler set stands before Date, among its own fields, and one the server
  // worked out stands after it. The two HEAD answers carry the lengths 6 and 3 with no body, so
  // the next status line follows at once.
  EXPECT_EQ(withoutDate(c.ReadAll()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 41\r\n\r\n"
            "GET|/a b|/a%20b|x=1|one.example|1.1|live\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nDate: D\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nDate: D\r\n\r\n"
            "hello\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 3\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 38\r\n"
            "Connection: close\r\n\r\n"
            "GET|/p|/p|q|two.example:8080|1.1|live\n");
}

TEST(Server, NotModifiedCarriesNoBodyTypeOrLength) {
  running s;
  client c(s.port);
  c.Send("GET /cached HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(c.ReadAll()),
            "HTTP/1.1 304 Not Modified\r\nCache-Control: no-store\r\nEtag: \"x\"\r\n"
            "Date: D\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(s.handler.LastError(), ErrBodyNotAllowed);
}

TEST(Server, HandlerWritesBeyondDeclaredLengthAreRefused) {
  running s;
  client c(s.port);
  c.Send("GET /overflow HTTP/1.1\r\nHost: h\r\n\r\n");
  // The declared length cannot be met, so the connection ends after the head.
  EXPECT_EQ(withoutDate(c.ReadAll()),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: D\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(s.handler.LastError(), ErrContentLength);
}

TEST(Server, HeaderValuesCannotStartNewFields) {
  running s;
  client c(s.port);
  c.Send("GET /injected HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(c.ReadAll()),
            "HTTP/1.1 200 OK\r\nX-Note: a  Set-Cookie: b\r\nDate: D\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

// HTTP/1.0 requests need no Host, and their answers still say HTTP/1.1. Without a Connection field
// the server closes after the answer.
TEST(Server, HTTP10KeepsAliveOnlyWhenAsked) {
  running s;
  {
    client c(s.port);
    c.Send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(withoutDate(c.ReadAll()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nDate: D\r\n"
              "Connection: close\r\n\r\nhello\n");
  }
  client c(s.port);
  c.Send("GET /hello HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(withoutDate(c.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nDate: D\r\n"
            "Connection: keep-alive\r\n\r\nhello\n");
  // A second answer on the same connection proves that it was kept open. This request doesn't ask
  // for keep-alive, so ReadAll sees the close.
  c.Send("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(statusLine(c.ReadAll()), "HTTP/1.1 200 OK");
}

TEST(Server, RequestBodiesAreDiscarded) {
  running s;
  client c(s.port);
  // The first body, "GET /", looks like the start of a request and must not be taken for one. In
  // the second, the chunk size 10 is hexadecimal, so 16 bytes follow; the extension, the trailer
  // and the capital in "Chunked" must all be accepted.
  c.Send(
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nGET /"
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string all = withoutDate(c.ReadAll());
  EXPECT_NE(all.find("POST|/a|"), std::string::npos);
  EXPECT_NE(all.find("POST|/b|"), std::string::npos);
  EXPECT_NE(all.find("GET|/c|"), std::string::npos);
  EXPECT_EQ(all.find("GET|/|"), std::string::npos);
}

TEST(Server, LongBodyEndsTheConnectionAfterTheAnswer) {
  running s;
  client c(s.port);
  // Only 3 of the 2,000,000 declared bytes are sent, so the answer must not wait for the rest. The
  // unread remainder would be in the way of a next request, hence the expected close, which the
  // client didn't ask for.
  c.Send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\nxyz");
  const std::string got = withoutDate(c.ReadResponse());
  EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
}

TEST(Server, MalformedRequestsAreRefusedAndServingGoesOn) {
  running s;
  const std::string big(1 << 20, 'a');
  // status is both the end of the expected status line and, with a newline, the expected body. In
  // the control byte row the literal is split after \x01, because a hex escape would swallow the
  // following b as another digit. Rows with a second request hidden behind the first check that it
  // gets no answer of its own.
  const struct {
    std::string name, request, status;
  } cases[] = {
      {"no version", "GET /\r\n\r\n", "400 Bad Request"},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "505 HTTP Version Not Supported"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"short escape", "GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"bad host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "400 Bad Request"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", "400 Bad Request"},
      {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", "400 Bad Request"},
      {"control byte", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\x01") + "b\r\n\r\n",
       "400 Bad Request"},
      {"bare CR", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", "400 Bad Request"},
      {"no colon", "GET / HTTP/1.1\r\nHost: h\r\nX\r\n\r\n", "400 Bad Request"},
      {"length and encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "400 Bad Request"},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400 Bad Request"},
      {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\na",
       "400 Bad Request"},
      {"gzip encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "501 Not Implemented"},
      {"two encodings",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "501 Not Implemented"},
      {"encoding in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "400 Bad Request"},
      {"chunk with bare LF",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\nx\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"junk after the chunk size",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5 junk\r\nhello\r\n"
       "0\r\n\r\n",
       "400 Bad Request"},
      {"trailer that is not a field",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nno field\r\n\r\n",
       "400 Bad Request"},
      {"user information in the target", "GET http://user:pw@h/ HTTP/1.1\r\nHost: h\r\n\r\n",
       "400 Bad Request"},
      {"scheme other than http", "GET ftp://h/ HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"many empty lines first", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "400 Bad Request"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n",
       "417 Expectation Failed"},
      {"header block too large", "GET / HTTP/1.1\r\nHost: h\r\nX: " + big + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"endless header block", "GET / HTTP/1.1\r\nHost: h\r\nX: " + big + big,
       "431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs a new connection, since a refusal closes the one it came on.
    client c(s.port);
    c.Send(tc.request);
    const std::string got = withoutDate(c.ReadAll());
    // Exactly one answer, and the connection closed after it.
    const std::string text = tc.status + "\n";
    // The whole output is compared, so a second answer would fail the case. For "400 Bad Request"
    // the body with its newline makes the length 16.
    EXPECT_EQ(got, "HTTP/1.1 " + tc.status +
                       "\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Length: " +
                       std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
  }
  // The same server took all the cases above and must still answer an ordinary request.
  client after(s.port);
  after.Send("GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(after.ReadAll()), "HTTP/1.1 200 OK");
}

// A refused request that names HEAD gets the status line and fields that GET would get,
// without the body, also when it comes pipelined after an answered request; and a 503
// for a spent head budget says when to try again.
TEST(Server, RefusalsOfHeadHaveNoBody) {
  running s;
  const std::string big(1 << 20, 'a');
  // Each request starts at the space after the method, which the loop below puts in front. The
  // long target is a slash and MaxTargetBytes letters, one byte more than MaxTargetBytes.
  const struct {
    std::string name, request, status;
  } cases[] = {
      {"no host", " / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"version 2", " / HTTP/2.0\r\nHost: h\r\n\r\n", "505 HTTP Version Not Supported"},
      {"unknown expectation", " / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n",
       "417 Expectation Failed"},
      {"gzip encoding", " / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "501 Not Implemented"},
      {"target too long", " /" + std::string(MaxTargetBytes, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "414 URI Too Long"},
      {"header block too large", " / HTTP/1.1\r\nHost: h\r\nX: " + big + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(tc.name + ", " + method);
      client c(s.port);
      // An ordinary GET goes first on the same connection, so the refusal is the second answer and
      // must not borrow anything from the first.
      c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n" + method + tc.request);
      const std::string got = withoutDate(c.ReadAll());
      const std::string text = tc.status + "\n";
      const std::string want = "HTTP/1.1 " + tc.status +
                               "\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: " +
                               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
      // Searching from 1 skips the status line at the very start and finds that of the refusal.
      const std::size_t second = got.find("HTTP/1.1 ", 1);
      ASSERT_NE(second, std::string::npos) << got;
      EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK");
      // Content-Length is the same for both methods; only the text after the head is left out for
      // HEAD.
      EXPECT_EQ(got.substr(second), method == "HEAD" ? want : want + text);
    }
  }

  // Past the head budget: the whole budget is smaller than this head.
  ServerOptions small = running::withThreads(1);
  // The budget is 8 KiB and the head sent below runs past 40 KiB without ending, so the refusal
  // must come while the head is still arriving. This 503 differs from the 431 above, which was
  // given under the default budget.
  small.MaxBufferedHeaderBytes = 8 << 10;
  running t(small);
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    client c(t.port);
    c.Send(method + " / HTTP/1.1\r\nHost: h\r\nX: " + std::string(40 << 10, 'a'));
    const std::string got = withoutDate(c.ReadAll());
    const std::string text = "503 Service Unavailable\n";
    const std::string want =
        "HTTP/1.1 503 Service Unavailable\r\nDate: D\r\nRetry-After: 1\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
        "Connection: close\r\n\r\n";
    EXPECT_EQ(got, method == "HEAD" ? want : want + text);
  }
}

TEST(Server, StalledHeaderBlockIsClosedAtItsDeadline) {
  ServerOptions o = running::withThreads(1);
  o.ReadHeaderTimeout = 300ms;
  running s(o);
  client c(s.port);
  // The empty line that would end the block never comes. The server has 300 ms of patience and the
  // client 5 s, so the close should come from the server.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(c.ReadAll(), "");  // closed without an answer, well before the client gives up
}

// A body sent from a file reaches a reader that takes it in small bites whole, the
// connection stays open for the next answer, and a HEAD gets none of it.
TEST(Server, FileBodyReachesASlowReaderWhole) {
  running s(running::withThreads(1));
  const fromFile& f = fromFile::Get();
  client c(s.port);
  // The pipelined HEAD proves two things: that the connection outlived the large body, and that
  // the body ended exactly where its length said.
  c.Send("GET /from-file HTTP/1.1\r\nHost: h\r\n\r\nHEAD /from-file HTTP/1.1\r\nHost: h\r\n\r\n");
  // Both answers are in once the second head follows the body.
  std::string got;
  std::size_t bodyAt = std::string::npos;
  // Finds the end of the first head, steps over the body by its known size and looks for the empty
  // line of the second head after it. The body holds only digits and spaces, so it can't contain
  // such a line itself. bodyAt stays set for the checks below.
  auto complete = [&] {
    bodyAt = got.find("\r\n\r\n");
    if (bodyAt == std::string::npos) return false;
    bodyAt += 4;
    return got.size() > bodyAt + f.body.size() &&
           got.find("\r\n\r\n", bodyAt + f.body.size()) != std::string::npos;
  };
  while (!complete() && c.ReadSome(got)) std::this_thread::sleep_for(50us);
  // The loop also ends when reading fails, so completeness is checked once more; got.size() then
  // tells how far the answer came.
  ASSERT_TRUE(complete()) << got.size() << " bytes";
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, bodyAt);
  // Compares inside EXPECT_TRUE so that a mismatch doesn't print 8 MiB of text twice.
  EXPECT_TRUE(got.compare(bodyAt, f.body.size(), f.body) == 0);
  const std::string second = got.substr(bodyAt + f.body.size());
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  // Nothing may follow the second head, although it declares the full length of the body.
  EXPECT_TRUE(second.ends_with("\r\n\r\n")) << second;
  EXPECT_NE(second.find("Content-Length: " + std::to_string(f.body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_FALSE(s.handler.LastError()) << s.handler.LastError().Message();
}

// A reader that stops reading a body sent from a file is cut off at the write time-out;
// the server serves on.
TEST(Server, StalledReaderOfAFileBodyIsCutAtTheWriteTimeout) {
  // With a single serving thread, the last request of this test is answered only if the stalled
  // connection doesn't hold that thread up.
  ServerOptions o = running::withThreads(1);
  o.WriteTimeout = 300ms;
  running s(o);
  const fromFile& f = fromFile::Get();
  client stalled(s.port);
  stalled.Send("GET /from-file HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(1500ms);  // the time-out, the sweep and plenty of slack
  const auto start = std::chrono::steady_clock::now();
  const std::size_t got = stalled.ReadAll().size();
  // A client wait ends after 5 s by itself, so finishing within 4 s tells a connection cut by the
  // server from one left open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the connection was left open";
  // got counts the head as well, so falling short of the body's size means that part of the body
  // was never delivered.
  EXPECT_LT(got, f.body.size());
  client next(s.port);
  next.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(next.ReadResponse()), "HTTP/1.1 200 OK");
}

TEST(Server, ShutdownLetsTheBusyRequestFinishThenCloses) {
  // Declared before s, so the flag and the context outlive the server that points to them.
  std::atomic<bool> done{false};
  const tessel::Context base(&done);
  ServerOptions o = running::withThreads(2);
  o.BaseContext = &base;
  running s(o);

  client idle(s.port);
  idle.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(idle.ReadResponse()), "HTTP/1.1 200 OK");

  client busy(s.port);
  busy.Send("GET /late HTTP/1.1\r\n");  // busy from its first byte
  // Shutdown must not start before the server has seen these bytes, or the connection would pass
  // for idle and be closed at once.
  ASSERT_TRUE(busy.WaitServerRead());
  // Set while the head is still incomplete, so the handler, which runs later, must find the
  // context done and end its echo with "done".
  done = true;
  // Shutdown blocks until the busy request is finished, so it needs a thread of its own while the
  // test plays the client.
  auto shutdown = std::async(std::launch::async, [&] {
    return s.server.Shutdown(std::chrono::steady_clock::now() + 10s);
  });
  EXPECT_EQ(idle.ReadAll(), "");  // the idle connection is closed at once
  // Still waiting after 100 ms: the half-sent request holds it back, well inside its 10 s
  // deadline.
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);

  busy.Send("Host: h\r\n\r\n");
  // The server adds Connection: close although the client didn't ask for it, since no further
  // request will be served.
  EXPECT_EQ(withoutDate(busy.ReadAll()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 28\r\n"
            "Connection: close\r\n\r\nGET|/late|/late||h|1.1|done\n");
  // Waiting with a limit first makes a hang fail the test here instead of blocking in get.
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
  ASSERT_EQ(s.served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(s.served.get(), ErrServerClosed);

  client refused(s.port);
  EXPECT_FALSE(refused.ok);
}

TEST(Server, ShutdownDeadlineThenCloseDropsTheRest) {
  running s;
  client busy(s.port);
  busy.Send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(busy.WaitServerRead());
  // The head is never finished, so the 200 ms run out. The deadline only ends the wait; the Close
  // that follows is what drops the connection.
  EXPECT_EQ(s.server.Shutdown(std::chrono::steady_clock::now() + 200ms), ErrDeadlineExceeded);
  s.server.Close();
  EXPECT_EQ(busy.ReadAll(), "");
  ASSERT_EQ(s.served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(s.served.get(), ErrServerClosed);
}

// waitStats returns the server's counts once done holds for them, or after five seconds.
// An answer is counted just after it is handed to the socket, so its client may read it a
// moment before.
template <class Done>
ServerStats waitStats(const Server& server, Done done) {
  ServerStats st = server.Stats();
  // 500 rounds of 10 ms make the five seconds. If they run out, the last counts are returned all
  // the same, and the caller's expectations show which one is off.
  for (int i = 0; i < 500 && !done(st); ++i) {
    std::this_thread::sleep_for(10ms);
    st = server.Stats();
  }
  return st;
}

// status must lie between 100 and 999; a 204 is found at index 104.
std::uint64_t answered(const ServerStats& st, std::uint8_t kind, int status) {
  return st.Requests[kind][static_cast<std::size_t>(status - FirstStatus)];
}

// Every timed answer falls into exactly one bucket, so the sum over the buckets is the number of
// timed answers of that kind.
std::uint64_t timed(const ServerStats& st, std::uint8_t kind) {
  std::uint64_t n = 0;
  for (const std::uint64_t b : st.Durations[kind]) n += b;
  return n;
}

// Each serving thread counts for itself, and Stats sums them: answers by the kind the
// handler filed them under and their status, their durations, open and parked
// connections, the head budget in use, and the server's own refusals, which are counted
// under kind 0 and not timed.
TEST(Server, CountsAnswersConnectionsAndRefusals) {
  ServerOptions o = running::withThreads(2);
  o.MaxBufferedHeaderBytes = 64 << 10;
  running s(o);
  {
    // Two connections, one on each serving thread, each left kept alive.
    client a(s.port), b(s.port);
    a.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\nGET /filed HTTP/1.1\r\nHost: h\r\n\r\n");
    b.Send("GET /filed HTTP/1.1\r\nHost: h\r\n\r\nGET /misfiled HTTP/1.1\r\nHost: h\r\n\r\n");
    // Each client is listed twice because each has two answers to read. Of the four, /hello and
    // /misfiled count under kind 0, and the two /filed under kind 5.
    for (client* c : {&a, &a, &b, &b}) EXPECT_NE(statusLine(c->ReadResponse()), "");
    ServerStats st = waitStats(s.server, [](const ServerStats& now) {
      return now.ParkedConnections == 2 && timed(now, 0) + timed(now, 5) == 4;
    });
    EXPECT_EQ(answered(st, 0, 200), 1u);
    EXPECT_EQ(answered(st, 0, 204), 1u);
    EXPECT_EQ(answered(st, 5, 204), 2u);
    EXPECT_EQ(timed(st, 0), 2u);
    EXPECT_EQ(timed(st, 5), 2u);
    EXPECT_GT(st.DurationSum[5].count(), 0);
    EXPECT_EQ(st.OpenConnections, 2u);
    EXPECT_EQ(st.ParkedConnections, 2u);
    EXPECT_EQ(st.AcceptedConnections, 2u);
    EXPECT_EQ(st.AcceptFailures, 0u);
    EXPECT_EQ(st.HeadBudgetUsed, 0u);
    EXPECT_EQ(st.HeadBudgetLimit, 64u << 10);

    // A large head in progress holds head budget; one that outgrows the budget is
    // refused with 503, and one without a Host with 400.
    client big(s.port);
    // 16 KiB fit in the budget of 64 KiB, and the head has no end yet, so what it holds stays
    // visible until more arrives.
    big.Send("GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(16 << 10, 'a'));
    st = waitStats(s.server, [](const ServerStats& now) { return now.HeadBudgetUsed > 0; });
    EXPECT_GT(st.HeadBudgetUsed, 0u);
    EXPECT_EQ(st.OpenConnections, 3u);
    EXPECT_EQ(st.ParkedConnections, 2u);
    // With these bytes the head reaches 80 KiB, past the whole budget.
    big.Send(std::string(64 << 10, 'a'));
    EXPECT_EQ(statusLine(big.ReadAll()), "HTTP/1.1 503 Service Unavailable");
    client bad(s.port);
    bad.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusLine(bad.ReadAll()), "HTTP/1.1 400 Bad Request");
    st = waitStats(s.server, [](const ServerStats& now) {
      // Waits for the closes too: open connections go back to 2, a and b, only when both big and
      // bad are gone.
      return answered(now, 0, 400) == 1 && now.OpenConnections == 2;
    });
    EXPECT_EQ(answered(st, 0, 503), 1u);
    EXPECT_EQ(answered(st, 0, 400), 1u);
    // Still 2, as before the refusals: the 503 and the 400 add to the answers but not to the
    // durations.
    EXPECT_EQ(timed(st, 0), 2u);
    EXPECT_EQ(st.HeadBudgetUsed, 0u);
    // Accepted connections are a running total: a, b, big and bad make 4, though two have closed.
    EXPECT_EQ(st.AcceptedConnections, 4u);
  }
  // The clients have gone: nothing is open or parked any more.
  const ServerStats st = waitStats(s.server, [](const ServerStats& now) {
    return now.OpenConnections == 0 && now.ParkedConnections == 0;
  });
  EXPECT_EQ(st.OpenConnections, 0u);
  EXPECT_EQ(st.ParkedConnections, 0u);
}

}  // namespace
}  // namespace platform
