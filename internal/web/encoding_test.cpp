/*
 * Pins the three decisions behind a compressed answer: which coding a request gets, which bodies
 * are worth compressing, and which table entry belongs to a body. The first test feeds whole
 * Accept-Encoding values to negotiateCoding, so parsing and weighing are checked together through
 * the coding returned. The lookup test uses a small table of its own, which keeps it independent
 * of the site's content.
 */
#include "internal/web/encoding.h"

#include <gtest/gtest.h>

#include <string_view>

namespace web {
namespace {

constexpr contentCoding br = contentCoding::br;
constexpr contentCoding gzip = contentCoding::gzip;
constexpr contentCoding identity = contentCoding::identity;

TEST(NegotiateCoding, Table) {
  // In "*;q=0, gzip" the star gives br and identity weight 0 while gzip keeps 1000, so gzip wins.
  // "br;q=0.1234" reads three decimals as 123 thousandths, then fails because "4" is not a comma.
  // Many broken rows name br, which would win if the parser skipped the fault, so identity shows
  // that the whole value was dropped.
  const struct {
    std::string_view name, value;
    contentCoding want;
  } cases[] = {
      // What clients send.
      {"absent or empty", "", identity},
      {"browser", "gzip, deflate, br, zstd", br},
      {"curl", "deflate, gzip", gzip},
      {"only identity", "identity", identity},
      {"unknown codings only", "deflate, zstd, compress", identity},
      // Letter case and white space.
      {"upper case", "GZIP, BR", br},
      {"mixed case x-gzip", "X-Gzip", gzip},
      {"upper case q", "br;Q=0, gzip", gzip},
      {"white space around separators", " \tbr \t;\t q=0.5 \t, gzip;q=0.4 ", br},
      {"empty list elements", ",, gzip ,,", gzip},
      // Weights order the client's preference; equal weights go to br, then gzip.
      {"gzip weighted higher", "br;q=0.5, gzip", gzip},
      {"br weighted higher", "gzip;q=0.5, br;q=0.8", br},
      {"equal weights", "gzip;q=0.5, br;q=0.5", br},
      {"three decimals", "gzip;q=0.001, br;q=0.002", br},
      {"one with zeros", "gzip;q=1.000, br;q=0.999", gzip},
      {"bare zero point", "br;q=0., gzip", gzip},
      {"identity weighted above", "gzip;q=0.5, identity", identity},
      {"identity weighted below", "gzip, identity;q=0.5", gzip},
      {"identity and gzip tie", "identity, gzip", gzip},
      // q=0 refuses; "*" stands for every coding not named.
      {"br refused", "br;q=0, gzip", gzip},
      {"both refused", "br;q=0, gzip;q=0.000", identity},
      {"star", "*", br},
      {"star without br", "br;q=0, *", gzip},
      {"star weighted", "gzip;q=0.9, *;q=0.5", gzip},
      {"star refused, gzip named", "*;q=0, gzip", gzip},
      {"star refused, identity named", "*;q=0, identity", identity},
      {"everything refused", "*;q=0", identity},
      {"identity refused, nothing else", "identity;q=0", identity},
      {"identity refused, br offered", "identity;q=0, br", br},
      {"first of a repeated coding", "br;q=0, br, gzip", gzip},
      {"x-gzip", "x-gzip", gzip},
      // A broken field falls back to identity, whatever it also names.
      {"weight above one", "br;q=1.5", identity},
      {"weight two", "br;q=2", identity},
      {"four decimals", "br;q=0.1234", identity},
      {"one with a fraction", "br;q=1.001", identity},
      {"weight not a number", "br;q=high", identity},
      {"empty weight", "br;q=", identity},
      {"space around equals", "br;q = 0.5", identity},
      {"other parameter", "br;level=5", identity},
      {"second parameter", "br;q=1;q=0", identity},
      {"semicolon alone", "br;", identity},
      {"space inside a coding", "g zip", identity},
      {"separator character", "br/gzip", identity},
      {"quoted coding", "\"br\"", identity},
      {"weight without coding", ";q=1, br", identity},
      {"non-ASCII byte", "br, gzip\xc3\xa9", identity},
      {"line break", "br\r\n, gzip", identity},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(negotiateCoding(tc.value), tc.want) << tc.value;
  }
}

TEST(WorthCompressing, SmallBodiesAndImagesAreNot) {
  // The limit itself is included: 1024 bytes are enough and 1023 are not.
  EXPECT_TRUE(worthCompressing("text/html; charset=utf-8", minCompressedBody));
  EXPECT_FALSE(worthCompressing("text/html; charset=utf-8", minCompressedBody - 1));
  // At 4096 bytes, only the content type can refuse this body.
  EXPECT_FALSE(worthCompressing("image/x-icon", 4 * minCompressedBody));
}

TEST(FindPrecompressed, ExactTagOnly) {
  // Rows must stay sorted by identityETag, because the lookup is a binary search.
  const precompressed table[] = {
      {"\"a\"", "A", "\"ba\"", "a", "\"ga\""},
      {"\"b\"", "B", "\"bb\"", "b", "\"gb\""},
  };
  // A null result has to stop the test here, as the next line dereferences the same lookup.
  ASSERT_NE(findPrecompressed(table, "\"b\""), nullptr);
  EXPECT_EQ(findPrecompressed(table, "\"b\"")->br, "B");
  EXPECT_EQ(findPrecompressed(table, "\"a\"")->gzipETag, "\"ga\"");
  // This tag sorts after both rows, so the search ends at the table's end.
  EXPECT_EQ(findPrecompressed(table, "\"c\""), nullptr);
  // Without its closing quote the tag sorts before the first row, so the search lands on that row
  // and only the equality check rejects it.
  EXPECT_EQ(findPrecompressed(table, "\"a"), nullptr);
  EXPECT_EQ(findPrecompressed({}, "\"a\""), nullptr);
}

}  // namespace
}  // namespace web
