#include "internal/platform/http.h"

#include <gtest/gtest.h>

#include <string>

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
