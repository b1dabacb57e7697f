#include "internal/platform/response.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// A write of a body: stable bytes (WriteStatic) or bytes to copy (Write).
struct bodyWrite {
  std::string_view bytes;
  bool stable;
};

// finished is what Finish gave back of a body: each segment's bytes, whether it was
// stable, and whether it begins where bytes the handler wrote lie rather than in a copy.
struct finished {
  std::vector<std::string> bytes;
  std::vector<bool> stable;
  std::vector<bool> inPlace;
  std::string joined;
};

finished finish(Responder& rw, const std::vector<bodyWrite>& writes) {
  DateCache date;
  finished out;
  Responder::Segments segments;
  for (const BodySegment& s : rw.Finish(date, true, false, segments)) {
    out.bytes.emplace_back(s.Bytes);
    out.stable.push_back(s.Stable);
    bool inPlace = false;
    for (const bodyWrite& w : writes) inPlace = inPlace || s.Bytes.data() == w.bytes.data();
    out.inPlace.push_back(inPlace);
    out.joined += s.Bytes;
  }
  return out;
}

// The body is kept as segments: stable bytes where they lie, copied bytes gathered into
// runs of the scratch body, which must still be right after the body has grown and moved.
TEST(Responder, KeepsTheBodyAsSegments) {
  const std::string page(5000, 'p');
  const std::string big(100000, 'b');  // moves the scratch body as it grows
  const std::string_view adjacent = page;
  const struct {
    std::string_view name;
    std::vector<bodyWrite> writes;
    std::vector<std::string> want;
    std::vector<bool> stable;
  } cases[] = {
      {"stable alone", {{page, true}}, {page}, {true}},
      {"copies join", {{"ab", false}, {"cd", false}}, {"abcd"}, {false}},
      {"stable, copy, stable",
       {{page, true}, {"hole", false}, {page, true}},
       {page, "hole", page},
       {true, false, true}},
      {"adjacent stable runs join",
       {{adjacent.substr(0, 10), true}, {adjacent.substr(10, 20), true}},
       {page.substr(0, 30)},
       {true}},
      {"copies before and after a growth",
       {{"first", false}, {page, true}, {big, false}, {page, true}, {"last", false}},
       {"first", page, big, page, "last"},
       {false, true, false, true, false}},
      {"empty writes leave no segment", {{"", true}, {"x", false}, {"", false}}, {"x"}, {false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Header h;
    std::string head, body;
    Responder rw(h, head, body, false);
    for (const bodyWrite& w : tc.writes) {
      ASSERT_FALSE(w.stable ? rw.WriteStatic(w.bytes) : rw.Write(w.bytes));
    }
    const finished got = finish(rw, tc.writes);
    EXPECT_EQ(got.bytes, tc.want);
    EXPECT_EQ(got.stable, tc.stable);
    // Stable segments are the handler's own bytes; copied ones are not.
    EXPECT_EQ(got.inPlace, tc.stable);
  }
}

// Past its segments, a body's further writes are copied into its last one, in order.
TEST(Responder, CopiesWhatExceedsItsSegments) {
  const std::string run = "run";
  std::vector<bodyWrite> writes;
  std::string want;
  for (int i = 0; i < 3 * static_cast<int>(Responder::maxSegments); ++i) {
    writes.push_back({std::string_view(run), true});
    writes.push_back({"-", false});
    want += "run-";
  }
  Header h;
  std::string head, body;
  Responder rw(h, head, body, false);
  for (const bodyWrite& w : writes)
    ASSERT_FALSE(w.stable ? rw.WriteStatic(w.bytes) : rw.Write(w.bytes));
  const finished got = finish(rw, writes);
  EXPECT_EQ(got.joined, want);
  EXPECT_EQ(got.bytes.size(), Responder::maxSegments);
  EXPECT_FALSE(got.stable.back());
  EXPECT_NE(head.find("Content-Length: " + std::to_string(want.size()) + "\r\n"),
            std::string::npos);
}

// A prepared head completed with fields of the request declares their length, also for
// HEAD, whose answer has no body.
TEST(Responder, CompletesAPreparedHead) {
  const PreparedHead prepared =
      PrepareHead(404, [](Header& h) { h.SetStatic("Cache-Control", "no-store"); });
  for (bool isHead : {false, true}) {
    SCOPED_TRACE(isHead ? "HEAD" : "GET");
    Header h;
    std::string head, body;
    Responder rw(h, head, body, isHead);
    const Header::Field more[] = {{"Etag", "\"1\""}, {"Content-Length", "7"}};
    rw.WritePreparedHead(prepared, more);
    ASSERT_FALSE(rw.WriteStatic("run"));
    ASSERT_FALSE(rw.Write("hole"));
    EXPECT_EQ(rw.Write("!"), ErrContentLength);
    DateCache date;
    Responder::Segments segments;
    const std::span<const BodySegment> sent = rw.Finish(date, true, false, segments);
    EXPECT_TRUE(head.starts_with(
        "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nEtag: \"1\"\r\nContent-Length: "
        "7\r\nDate: "))
        << head;
    EXPECT_EQ(sent.size(), isHead ? 0u : 2u);
    EXPECT_FALSE(rw.CloseAfter());
  }
}

}  // namespace
}  // namespace platform
