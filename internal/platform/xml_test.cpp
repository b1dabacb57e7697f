/*
 * Checks the escaping table, then the encoder's exact layout and its behaviour when the Writer
 * fails. One sample document serves both encoder tests: its full output is compared once, and then
 * it is written again and again with the failure placed one write later each time.
 */
#include "internal/platform/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tessel/component.h"

namespace platform {
namespace {

// U+FFFE is well-formed UTF-8 but outside the XML range, so it is replaced just like an invalid
// byte. Literals such as "a\x01" "b" are split because a hexadecimal escape would otherwise take
// the b as another digit.
TEST(EscapeXML, Table) {
  const struct {
    std::string_view name, in, want;
  } cases[] = {
      {"plain", "caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"markup", "Fish & <chips> ]]>", "Fish &amp; &lt;chips&gt; ]]&gt;"},
      {"quotes", "\"a\" 'b'", "&#34;a&#34; &#39;b&#39;"},
      {"already escaped", "&amp;", "&amp;amp;"},
      {"white space as references", "a\tb\rc\nd", "a&#x9;b&#xD;c&#xA;d"},
      {"control character",
       "a\x01"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"nul", std::string_view("a\0b", 3),
       "a\xef\xbf\xbd"
       "b"},
      {"invalid byte", "a\xff", "a\xef\xbf\xbd"},
      {"noncharacter U+FFFE", "\xef\xbf\xbe", "\xef\xbf\xbd"},
      {"astral", "\xf0\x9f\x90\x9f", "\xf0\x9f\x90\x9f"},
      {"empty", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(escapeXML(tc.in), tc.want);
  }
}

// writeDocument writes a small document of every shape the encoder knows to w.
tessel::Error writeDocument(tessel::Writer* w) {
  xmlEncoder x(w);
  // No line break precedes raw text; the one after the declaration comes from the open that
  // follows.
  x.raw("<?xml version=\"1.0\"?>");
  x.open("a", {{"k", "v&\"w\""}});
  x.leaf("b", "1 < 2");
  x.empty("c", {{"href", "x"}, {"rel", ""}});
  x.open("d");
  x.leaf("e", "");
  x.close("d");
  x.close("a");
  x.raw("\n");
  return x.err();
}

TEST(XMLEncoder, IndentsOneElementPerLine) {
  tessel::Buffer buf;
  EXPECT_EQ(writeDocument(&buf), tessel::Error());
  EXPECT_EQ(buf.View(),
            "<?xml version=\"1.0\"?>\n"
            "<a k=\"v&amp;&#34;w&#34;\">\n"
            "  <b>1 &lt; 2</b>\n"
            "  <c href=\"x\" rel=\"\"></c>\n"
            "  <d>\n"
            "    <e></e>\n"
            "  </d>\n"
            "</a>\n");
}

// failingWriter accepts its first `good` non-empty writes and fails the next one: with
// err, or, when err is empty, by accepting one byte fewer than offered. It counts the
// writes that still come after that.
class failingWriter final : public tessel::Writer {
 public:
  failingWriter(int goodWrites, tessel::Error cause) : good(goodWrites), err(cause) {}
  tessel::WriteResult Write(std::string_view p) override {
    if (failed) {
      ++afterFailure;
      return {0, err};
    }
    // Empty writes, such as the indentation at depth 0, do not count. They could not be cut short
    // by a byte either, as p.size() - 1 would wrap around.
    if (!p.empty() && ++calls > good) {
      failed = true;
      if (err) return {0, err};
      // The accepted part is recorded, so written holds what a real destination would have
      // received.
      written.append(p.substr(0, p.size() - 1));
      return {p.size() - 1, tessel::Error()};
    }
    written.append(p);
    return {p.size(), tessel::Error()};
  }
  bool failed = false;
  int afterFailure = 0;
  std::string written;

 private:
  int good;
  int calls = 0;
  tessel::Error err;
};

TEST(XMLEncoder, KeepsTheFirstFailureAndWritesNothingMore) {
  tessel::Buffer whole;
  ASSERT_EQ(writeDocument(&whole), tessel::Error());
  const tessel::Error broken = tessel::Error::New("broken pipe");
  // The second, empty cause selects the short write, for which the encoder has to supply
  // ErrShortWrite itself.
  for (const tessel::Error& cause : {broken, tessel::Error()}) {
    const tessel::Error want = cause ? cause : tessel::ErrShortWrite;
    // The loop has no bound of its own: it ends at the first value of good that covers all the
    // document's non-empty writes, where the output must be complete.
    for (int good = 0;; ++good) {
      SCOPED_TRACE(std::string(want.Message()) + " after " + std::to_string(good) + " writes");
      failingWriter w(good, cause);
      const tessel::Error err = writeDocument(&w);
      if (!w.failed) {
        EXPECT_EQ(err, tessel::Error());
        EXPECT_EQ(w.written, whole.View());
        break;
      }
      EXPECT_EQ(err, want);
      EXPECT_EQ(w.afterFailure, 0);
      // What arrived before the failure must be an unaltered beginning of the document. With good
      // at 0 and a short write, that is 20 of the declaration's 21 bytes.
      EXPECT_TRUE(whole.View().starts_with(w.written));
    }
  }
}

}  // namespace
}  // namespace platform
