#include "internal/platform/http.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
namespace {

TEST(CanonicalHeaderKey, Forms) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"etag", "Etag"},
      {"ETAG", "Etag"},
      {"content-type", "Content-Type"},
      {"x-robots-tag", "X-Robots-Tag"},
      {"CONTENT-SECURITY-POLICY", "Content-Security-Policy"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(CanonicalHeaderKey(tc.in), tc.want);
  }
}

TEST(Header, ReplaceSemanticsKeepFirstPosition) {
  Header h;
  h.Set("x-content-type-options", "nosniff");
  h.SetStatic("Cache-Control", "no-store");
  h.Set("X-CONTENT-TYPE-OPTIONS", std::string("again"));
  h.Set("Content-Length", "3");
  const auto fields = h.Fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "X-Content-Type-Options");
  EXPECT_EQ(fields[0].value, "again");
  EXPECT_EQ(fields[1].name, "Cache-Control");
  EXPECT_EQ(h.Get("cache-control"), "no-store");
}

TEST(Header, DelAndSetAgain) {
  Header h;
  h.Set("Content-Length", "10");
  h.Set("Content-Type", "text/plain");
  h.Del("content-length");
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Get("Content-Length"), "");
  ASSERT_EQ(h.Fields().size(), 1u);
  h.Set("Content-Length", "0");
  EXPECT_EQ(h.Get("Content-Length"), "0");
  h.Del("Missing");  // no effect
  EXPECT_EQ(h.Fields().size(), 2u);
}

TEST(Header, OwnedValuesSurviveGrowthAndClearReuses) {
  Header h;
  // Short owned values live in the string's inline buffer; growing the slot vector
  // moves them, and the fields must still read back correctly.
  for (int i = 0; i < 40; ++i) h.Set("X-N" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(h.Get("x-n0"), "0");
  EXPECT_EQ(h.Get("X-N39"), "39");
  h.Clear();
  EXPECT_TRUE(h.Fields().empty());
  h.Set("Date", "x");
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].name, "Date");
}

// Names known in advance and other names, in any letter case, share one set: each name
// has one field, in canonical form, at the place where it was first set.
TEST(Header, KnownAndOtherNames) {
  Header h;
  h.SetStatic("content-type", "a");
  h.SetStatic("X-Other", "b");
  h.SetStatic("ETAG", "c");
  h.SetStatic("x-other", "d");
  h.SetStatic("Content-Type", "e");
  h.SetStatic("CONTENT-LENGTH", "f");
  h.Del("etag");
  h.SetStatic("eTag", "g");
  using fields = std::vector<std::pair<std::string_view, std::string_view>>;
  fields got;
  h.ForEach([&got](Header::Field f) { got.emplace_back(f.name, f.value); });
  EXPECT_EQ(
      got,
      (fields{{"Content-Type", "e"}, {"X-Other", "d"}, {"Etag", "g"}, {"Content-Length", "f"}}));
  EXPECT_EQ(h.Get("X-OTHER"), "d");
  EXPECT_FALSE(h.Has("Content"));
  h.Clear();
  h.SetStatic("Content-Length", "0");
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].name, "Content-Length");
  EXPECT_FALSE(h.Has("Content-Type"));
}

// recorder keeps what a ResponseWriter is asked to do, without a WritePrepared of its own.
class recorder final : public ResponseWriter {
 public:
  Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    status = s;
    sent = header.Fields();
  }
  tessel::Error Write(std::string_view b) override {
    body.append(b);
    ++writes;
    return {};
  }
  Header header;
  int status = 0;
  std::vector<Header::Field> sent;
  std::string body;
  int writes = 0;
};

// A writer that cannot send a prepared head as it is gets its fields, in place of those
// set before, and then the body.
TEST(ResponseWriter, WritePreparedSetsTheFields) {
  const PreparedHead head{304, "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nVary: a, b\r\n", {}};
  recorder w;
  w.Headers().SetStatic("X-Before", "1");
  EXPECT_FALSE(w.WritePrepared(head, ""));
  EXPECT_EQ(w.status, 304);
  ASSERT_EQ(w.sent.size(), 2u);
  EXPECT_EQ(w.sent[0].name, "Etag");
  EXPECT_EQ(w.sent[0].value, "\"x\"");
  EXPECT_EQ(w.sent[1].name, "Vary");
  EXPECT_EQ(w.sent[1].value, "a, b");
  EXPECT_EQ(w.writes, 0);

  recorder g;
  EXPECT_FALSE(g.WritePrepared({200, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", {}}, "ok"));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "ok");
}

TEST(Request, HeaderValueIsFirstCaseInsensitive) {
  Request r;
  r.Fields = {{"host", "a"}, {"If-None-Match", "\"x\""}, {"IF-NONE-MATCH", "\"y\""}};
  EXPECT_EQ(r.HeaderValue("If-None-Match"), "\"x\"");
  EXPECT_EQ(r.HeaderValue("HOST"), "a");
  EXPECT_EQ(r.HeaderValue("missing"), "");
}

TEST(StatusText, Known) {
  EXPECT_EQ(StatusText(421), "Misdirected Request");
  EXPECT_EQ(StatusText(308), "Permanent Redirect");
  EXPECT_EQ(StatusText(799), "");
}

}  // namespace
}  // namespace platform
