/*
 * Checks text repair, HTML escaping and the URL rule, first with tables of exact cases and then
 * with properties over random input. Two fake writers sit at the end of the path: one records the
 * bytes and address of each call, the other answers with a chosen error and count, so a test can
 * see how often a writer was called, with what, and whether the text was copied on the way.
 * Compile-time assertions pin which argument types are refused. The property tests build input
 * with randomInput and judge the output with small helpers that carry their own logic for UTF-8,
 * entities and schemes.
 */
#include "tessel/write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/component.h"
#include "tessel/error.h"
#include "tessel/text.h"

namespace tessel {
namespace {

// recordingWriter accepts everything and keeps each call, with the address it was given.
class recordingWriter final : public Writer {
 public:
  WriteResult Write(std::string_view p) override {
    // The bytes are copied because p may point into a string that is gone once the writer function
    // returns. The pointer beside it is kept for comparing addresses and must not be read through.
    // Both vectors grow together, so data[i] belongs to calls[i].
    calls.emplace_back(p);
    data.push_back(p.data());
    return {p.size(), Error()};
  }
  std::string All() const {
    std::string all;
    for (const std::string& c : calls) all += c;
    return all;
  }

  std::vector<std::string> calls;
  std::vector<const char*> data;
};

// fixedWriter answers every call with the same error, accepting at most limit bytes.
class fixedWriter final : public Writer {
 public:
  fixedWriter(std::size_t lim, Error e) : limit(lim), err(std::move(e)) {}
  WriteResult Write(std::string_view p) override {
    ++calls;
    // Capping at p.size() means a write of the empty string reports 0 of 0 bytes, which is a full
    // write even when limit is 0. With limit 3 and "<main>" the count is 3 of 6, which writeString
    // turns into ErrShortWrite.
    return {std::min(limit, p.size()), err};
  }

  std::size_t limit;
  Error err;
  int calls = 0;
};

// written runs one writer operation against a fresh recordingWriter and returns the bytes,
// failing the test unless the operation succeeded with exactly one write call.
std::string written(const std::function<Error(Writer*)>& write) {
  recordingWriter w;
  // The checks below are EXPECT and not ASSERT because a fatal assertion returns without a value
  // and so does not compile in a function that returns a string. A failed operation therefore
  // still hands back whatever was recorded.
  const Error err = write(&w);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(w.calls.size(), 1u);
  return w.All();
}

// A std::string and not a literal, so that "a" + fffd + "b" in the tables is string concatenation;
// two bare literals cannot be added.
const std::string fffd = "\xEF\xBF\xBD";

TEST(NormalizeTextTest, RepairsInvalidRunsAndNUL) {
  // Some literals are split, such as "\xFF\xFE" next to "b", because a hex escape swallows each
  // hex digit that follows and "b" or "A" would be read as part of it. Inputs with a NUL pass an
  // explicit length, since the conversion from a plain literal stops at the first NUL. In E2 82 E2
  // 82 AC the first two bytes each fail to begin a sequence and the third begins a valid one, so
  // the run is two bytes long and yields one U+FFFD.
  const struct {
    std::string_view name;
    std::string in, want;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"multi-byte", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"two invalid bytes are one run",
       "a\xFF\xFE"
       "b",
       "a" + fffd + "b"},
      {"truncated three-byte sequence at end", "ab\xE2\x82", "ab" + fffd},
      {"truncated sequence before ascii",
       "\xE2\x82"
       "A",
       fffd + "A"},
      {"invalid byte then NUL", std::string("\xFF\0", 2), fffd + fffd},
      {"NUL between invalid bytes", std::string("\xFF\0\xFE", 3), fffd + fffd + fffd},
      {"NULs each replaced", std::string("a\0\0b", 4), "a" + fffd + fffd + "b"},
      {"lone continuation", "\x80", fffd},
      {"overlong two-byte", "\xC0\xAF", fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", fffd},
      {"surrogate", "x\xED\xA0\x80y", "x" + fffd + "y"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lead bytes F5 to FF", "\xF5\xF8\xFC\xFF", fffd},
      {"invalid run then valid sequence", "\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
      {"valid U+FFFD then invalid", "\xEF\xBF\xBD\xFF", fffd + fffd},
      {"escapable bytes untouched", "<a href=\"x\">&'", "<a href=\"x\">&'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(normalizeText(tc.in), tc.want);
  }
}

TEST(WriteStringTest, OneCallAndWriterResults) {
  // Made once and copied into the table, so the error the writer returns and the expected one are
  // the same value. Two errors built separately need not compare equal, as the last check of the
  // URLSafetyError test shows.
  const Error own = Error::New("disk full");
  const struct {
    std::string_view name;
    std::string_view s;
    std::size_t limit;
    Error writerErr;
    Error want;
  } cases[] = {
      {"all accepted", "<main>", 6, Error(), Error()},
      {"empty string still one call", "", 0, Error(), Error()},
      {"empty string to failing writer", "", 0, own, own},
      {"short count without error", "<main>", 3, Error(), ErrShortWrite},
      {"one byte short", "<main>", 5, Error(), ErrShortWrite},
      {"nothing accepted without error", "<main>", 0, Error(), ErrShortWrite},
      {"own error with short count", "<main>", 2, own, own},
      {"own error with full count", "<main>", 6, own, own},
  };
  // The writer's own error wins over the count: with limit 2 and "<main>" both apply, and the
  // result is the writer's error, not ErrShortWrite. The template gets a second, fresh writer
  // because the call count is checked for each route by itself.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fixedWriter w(tc.limit, tc.writerErr);
    EXPECT_EQ(writeString(&w, tc.s), tc.want);
    EXPECT_EQ(w.calls, 1);
    fixedWriter viaTemplate(tc.limit, tc.writerErr);
    EXPECT_EQ(WriteString(&viaTemplate, tc.s), tc.want);
    EXPECT_EQ(viaTemplate.calls, 1);
  }
  EXPECT_EQ(ErrShortWrite.Message(), "short write");
}

TEST(WritersTest, AbsentWriter) {
  // Three ways to have no writer: a null pointer to a concrete type, an empty shared_ptr and an
  // empty unique_ptr. The lambdas capture them by reference, so they must outlive the loop that
  // runs the table.
  Buffer* nullBuffer = nullptr;
  std::shared_ptr<Writer> emptyShared;
  std::unique_ptr<Buffer> emptyUnique;
  // The ordinary WriteURL case needs a URL the rule accepts, because canonicalURL runs before the
  // writer is tested and a refused URL would give ErrUnsafeURL instead. The TrustedURL case may
  // hold a javascript URL since that branch never consults the rule.
  const struct {
    std::string_view name;
    std::function<Error()> write;
  } cases[] = {
      {"writeString", [] { return writeString(nullptr, "x"); }},
      {"writeEscaped", [] { return writeEscaped(nullptr, "<"); }},
      {"WriteString null pointer", [&] { return WriteString(nullBuffer, "x"); }},
      {"WriteString nullptr", [] { return WriteString(nullptr, ""); }},
      {"WriteText shared_ptr", [&] { return WriteText(emptyShared, "x"); }},
      {"WriteText trusted", [&] { return WriteText(emptyUnique, TrustHTML("<b>")); }},
      {"WriteRCDATA", [&] { return WriteRCDATA(nullBuffer, 42); }},
      {"WriteAttr", [&] { return WriteAttr(emptyUnique, "x"); }},
      {"WriteURL safe URL", [&] { return WriteURL(nullBuffer, "/docs/"); }},
      {"WriteURL trusted", [&] { return WriteURL(nullBuffer, TrustURL("javascript:x")); }},
      {"WriteCSS", [&] { return WriteCSS(emptyShared, TrustCSS("p{}")); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.write(), ErrNilWriter);
  }
}

TEST(WritersTest, UnsafeURLBeforeAbsentWriter) {
  // Both faults are present at once, which pins the order in WriteURL: the refusal is reported,
  // not ErrNilWriter. The first colon is at index 10 with no "/", "?" or "#" before it, so
  // "javascript" is taken as the scheme; its syntax is valid but it is not on the allowed list.
  const Error err = WriteURL(nullptr, "javascript:alert(1)");
  EXPECT_TRUE(Is(err, ErrUnsafeURL));
  ASSERT_NE(err.As<URLSafetyError>(), nullptr);
  EXPECT_EQ(err.As<URLSafetyError>()->Scheme, "javascript");
  EXPECT_EQ(err.Message(), "tessel: unsafe URL: scheme \"javascript\" is not allowed");
}

TEST(WritersTest, ExactBytes) {
  const std::string markup = "<b>bold</b>";
  // Four bytes: x, an invalid byte, a NUL and y. The invalid run ends at the NUL, which is
  // replaced by itself, so an escaping writer turns the middle into two U+FFFD, while WriteString
  // and a TrustedHTML passed to WriteText must keep the four bytes as they are.
  const std::string broken = std::string("x\xFF\0y", 4);
  // The trusted cases pair wrappers with writers of other contexts, where the wrapped string is
  // handled as plain text. TrustedHTML passed to WriteURL even goes through the URL rule:
  // "<b>bold</b>" has no colon, so it counts as a relative reference and is accepted, then
  // escaped.
  const struct {
    std::string_view name;
    std::function<Error(Writer*)> write;
    std::string want;
  } cases[] = {
      {"text script", [](Writer* w) { return WriteText(w, "<script>alert(1)</script>"); },
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"attr quotes", [](Writer* w) { return WriteAttr(w, "say \"hi\" it's a=`b`"); },
       "say &#34;hi&#34; it&#39;s a=`b`"},
      {"text entity escaped again", [](Writer* w) { return WriteText(w, "&amp; &lt;"); },
       "&amp;amp; &amp;lt;"},
      {"text non-ascii unescaped",
       [](Writer* w) { return WriteText(w, "caf\xC3\xA9 \xE2\x80\x94"); },
       "caf\xC3\xA9 \xE2\x80\x94"},
      {"text repairs and escapes", [&](Writer* w) { return WriteText(w, broken + "<"); },
       "x" + fffd + fffd + "y&lt;"},
      {"rcdata", [](Writer* w) { return WriteRCDATA(w, "A & B </title>"); },
       "A &amp; B &lt;/title&gt;"},
      {"text unsigned 42", [](Writer* w) { return WriteText(w, std::uint64_t{42}); }, "42"},
      {"text uint64 max",
       [](Writer* w) { return WriteText(w, std::numeric_limits<std::uint64_t>::max()); },
       "18446744073709551615"},
      {"attr negative int", [](Writer* w) { return WriteAttr(w, -7); }, "-7"},
      {"text zero", [](Writer* w) { return WriteText(w, 0); }, "0"},
      {"text bool", [](Writer* w) { return WriteText(w, true); }, "true"},
      {"text std::string", [](Writer* w) { return WriteText(w, std::string("a<b")); }, "a&lt;b"},
      {"text null char pointer",
       [](Writer* w) { return WriteText(w, static_cast<const char*>(nullptr)); }, ""},
      {"empty text still one call", [](Writer* w) { return WriteText(w, ""); }, ""},
      {"string unchanged", [&](Writer* w) { return WriteString(w, broken + "<&>"); },
       broken + "<&>"},
      {"css byte for byte",
       [](Writer* w) { return WriteCSS(w, TrustCSS("a::after{content:\"</style>\"}")); },
       "a::after{content:\"</style>\"}"},
      // Only the wrapper of a writer's own context passes unescaped.
      {"text trusted HTML", [&](Writer* w) { return WriteText(w, TrustHTML(markup)); }, markup},
      {"text trusted HTML bytes kept", [&](Writer* w) { return WriteText(w, TrustHTML(broken)); },
       broken},
      {"attr trusted HTML", [&](Writer* w) { return WriteAttr(w, TrustHTML(markup)); },
       "&lt;b&gt;bold&lt;/b&gt;"},
      {"rcdata trusted HTML", [&](Writer* w) { return WriteRCDATA(w, TrustHTML(markup)); },
       "&lt;b&gt;bold&lt;/b&gt;"},
      {"url trusted HTML", [&](Writer* w) { return WriteURL(w, TrustHTML(markup)); },
       "&lt;b&gt;bold&lt;/b&gt;"},
      {"text trusted URL", [](Writer* w) { return WriteText(w, TrustURL("/a?b=<c>")); },
       "/a?b=&lt;c&gt;"},
      {"text trusted CSS", [](Writer* w) { return WriteText(w, TrustCSS("a>b{}")); }, "a&gt;b{}"},
      {"text trusted JS", [](Writer* w) { return WriteText(w, TrustJS("if(a<b)x()")); },
       "if(a&lt;b)x()"},
      {"attr trusted CSS", [](Writer* w) { return WriteAttr(w, TrustCSS("\"x\"")); },
       "&#34;x&#34;"},
      {"url trusted JS", [](Writer* w) { return WriteURL(w, TrustJS("/a&b")); }, "/a&amp;b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(written(tc.write), tc.want);
  }
}

TEST(WritersTest, CleanTextIsNotCopied) {
  // Holds two-, three- and four-byte sequences, so the test also shows that valid non-ASCII text
  // does not force a copy.
  const std::string clean = "Clean text, with UTF-8: caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80.";
  // Kept as a named object because the table stores the address of the string inside it. A wrapper
  // built within the lambda would own a different string at a different address. Ordinary text
  // through WriteURL has no row here, as canonicalURL returns a new string even when nothing
  // changes.
  const TrustedURL url = TrustURL(clean);
  const std::string dirty = "needs <escaping>";
  const struct {
    std::string_view name;
    std::function<Error(Writer*)> write;
    const char* data;
    bool copied;
  } cases[] = {
      {"text", [&](Writer* w) { return WriteText(w, clean); }, clean.data(), false},
      {"attr", [&](Writer* w) { return WriteAttr(w, clean); }, clean.data(), false},
      {"rcdata", [&](Writer* w) { return WriteRCDATA(w, clean); }, clean.data(), false},
      {"trusted URL", [&](Writer* w) { return WriteURL(w, url); },
       internal_access::value(url).data(), false},
      {"needs escaping", [&](Writer* w) { return WriteText(w, dirty); }, dirty.data(), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recordingWriter w;
    ASSERT_FALSE(tc.write(&w));
    ASSERT_EQ(w.data.size(), 1u);
    // Same address means the writer was handed the caller's own bytes; a different one means an
    // escaped string was built first. The size check above must be fatal, or data[0] could be read
    // from an empty vector.
    EXPECT_EQ(w.data[0] != tc.data, tc.copied);
  }
}

TEST(URLSafetyErrorTest, Messages) {
  // The braces fill Scheme first, then Reason. When both are set the message uses the scheme and
  // ignores the reason. In the quoting row the control bytes, the invalid byte and the no-break
  // space come out as escapes, while the valid, printable C3 A9 stays as it is.
  const struct {
    std::string_view name;
    URLSafetyError e;
    std::string_view want;
  } cases[] = {
      {"scheme", {"javascript", ""}, "tessel: unsafe URL: scheme \"javascript\" is not allowed"},
      {"scheme wins over reason",
       {"data", "ignored"},
       "tessel: unsafe URL: scheme \"data\" is not allowed"},
      {"reason",
       {"", "control characters are not allowed"},
       "tessel: unsafe URL: control characters are not allowed"},
      {"both empty", {"", ""}, "tessel: unsafe URL"},
      {"scheme quoted with escapes",
       {"a\"b\\c\td\x01\x7F\xFF\xC2\xA0\xC3\xA9", ""},
       "tessel: unsafe URL: scheme \"a\\\"b\\\\c\\td\\x01\\x7f\\xff\\u00a0\xC3\xA9\" is not "
       "allowed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.e.Error(), tc.want);
    EXPECT_EQ(tc.e.Unwrap(), ErrUnsafeURL);
    const Error err = tc.e.AsError();
    EXPECT_EQ(err.Message(), tc.want);
    EXPECT_TRUE(Is(err, ErrUnsafeURL));
    EXPECT_EQ(err.Unwrap(), ErrUnsafeURL);
    ASSERT_NE(err.As<URLSafetyError>(), nullptr);
    EXPECT_EQ(err.As<URLSafetyError>()->Scheme, tc.e.Scheme);
    EXPECT_EQ(err.As<URLSafetyError>()->Reason, tc.e.Reason);
  }
  // The sentinel by itself carries no detail record, so a caller must check for null even after Is
  // has matched ErrUnsafeURL.
  EXPECT_EQ(ErrUnsafeURL.As<URLSafetyError>(), nullptr);
  EXPECT_NE(URLSafetyError{}.AsError(), URLSafetyError{}.AsError());  // a new error each time
}

TEST(URLRuleTest, AcceptAndRefuse) {
  // These two texts must match the Reason strings in canonicalURL exactly, because the loop
  // compares them in full.
  const std::string controls = "control characters are not allowed";
  const std::string ambiguous = "ambiguous scheme syntax";
  // A row with neither scheme nor reason expects acceptance. Several rows pin the order of steps:
  // a leading tab is trimmed before the control check and passes, but U+0001 is not white space
  // and is refused; "javascript:\x01" fails for its control character before its scheme is looked
  // at; a NUL is already U+FFFD by then and so is accepted. In "data:text/html,<b>" the colon at 4
  // comes before the slash at 9, so there is a scheme; in "docs/a:b" the slash at 4 comes before
  // the colon at 6, so there is none.
  const struct {
    std::string_view name;
    std::string in, want, scheme, reason;
  } cases[] = {
      {"empty", "", "", "", ""},
      {"trimmed spaces", "  /docs/  ", "/docs/", "", ""},
      {"leading no-break space", "\xC2\xA0/docs/", "/docs/", "", ""},
      {"leading byte-order mark", "\xEF\xBB\xBF/docs/", "/docs/", "", ""},
      {"trailing U+0085", "/docs/\xC2\x85", "/docs/", "", ""},
      {"all space kinds",
       "\t\n\v\f\r \xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8/x"
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "/x", "", ""},
      {"U+0085 inside kept",
       "/a\xC2\x85"
       "b",
       "/a\xC2\x85"
       "b",
       "", ""},
      {"space inside kept", "/a b", "/a b", "", ""},
      {"leading tab", "\thttps://quorravesk.example/", "https://quorravesk.example/", "", ""},
      {"only space", " \t ", "", "", ""},
      {"tab inside scheme", "java\tscript:alert(1)", "", "", controls},
      {"leading U+0001", "\x01https://a.example/", "", "", controls},
      {"U+007F anywhere", "/docs/\x7F", "", "", controls},
      {"newline inside", "/a\nb", "", "", controls},
      {"control before refused scheme", "javascript:\x01", "", "", controls},
      {"C1 controls are not controls", "/a\xC2\x80\xC2\x9F", "/a\xC2\x80\xC2\x9F", "", ""},
      {"https capitals", "HTTPS://Quorravesk.example/", "HTTPS://Quorravesk.example/", "", ""},
      {"http", "http://a.example/", "http://a.example/", "", ""},
      {"mailto", "MailTo:someone@tolvern.example", "MailTo:someone@tolvern.example", "", ""},
      {"tel", "tel:+1-555-0100", "tel:+1-555-0100", "", ""},
      {"javascript mixed case", "JavaScript:alert(1)", "", "javascript", ""},
      {"data with slash after colon", "data:text/html,<b>", "", "data", ""},
      {"foo", "foo:bar", "", "foo", ""},
      {"scheme with digits and signs", "a1+b-c.d:x", "", "a1+b-c.d", ""},
      {"path with colon", "/a:b", "/a:b", "", ""},
      {"query with colon", "?next=javascript:alert(1)", "?next=javascript:alert(1)", "", ""},
      {"fragment with colon", "#a:b", "#a:b", "", ""},
      {"relative path then colon", "docs/a:b", "docs/a:b", "", ""},
      {"protocol relative with port", "//quorravesk.example:8080/x", "//quorravesk.example:8080/x",
       "", ""},
      {"leading colon", ":x", "", "", ambiguous},
      {"scheme begins with digit", "1http:x", "", "", ambiguous},
      {"scheme holds space", "java script:x", "", "", ambiguous},
      {"scheme holds non-ascii", "j\xC3\xA9:x", "", "", ambiguous},
      {"ampersand kept for escaping", "/a?b=1&c=2", "/a?b=1&c=2", "", ""},
      {"NUL becomes U+FFFD", std::string("/a\0b", 4), "/a" + fffd + "b", "", ""},
      {"invalid bytes repaired", "/a\xFF\xFE", "/a" + fffd, "", ""},
      {"repair makes scheme ambiguous", "java\xFFscript:x", "", "", ambiguous},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::expected<std::string, Error> got = canonicalURL(tc.in);
    if (tc.scheme.empty() && tc.reason.empty()) {
      // The streamed part is evaluated only when the assertion fails, which is exactly when
      // error() may be called.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, tc.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const Error err = got.error();
    EXPECT_TRUE(Is(err, ErrUnsafeURL));
    const URLSafetyError* detail = err.As<URLSafetyError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Scheme, tc.scheme);
    EXPECT_EQ(detail->Reason, tc.reason);
    EXPECT_EQ(err.Message(), detail->Error());
  }
}

TEST(URLRuleTest, WriteURL) {
  const struct {
    std::string_view name;
    std::string in, want, scheme;
  } cases[] = {
      {"empty writes nothing", "", "", ""},
      {"trimmed", " /docs/ ", "/docs/", ""},
      {"ampersand escaped", "/search?q=a&b=\"c\"", "/search?q=a&amp;b=&#34;c&#34;", ""},
      {"capitals kept", "HTTPS://quorravesk.example/", "HTTPS://quorravesk.example/", ""},
      {"NUL repaired", std::string("/\0", 2), "/" + fffd, ""},
      {"refused", "javascript:alert(1)", "", "javascript"},
      {"refused data", "data:text/html;base64,PGI+", "", "data"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recordingWriter w;
    const Error err = WriteURL(&w, tc.in);
    if (tc.scheme.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // Comparing the whole vector checks the call count as well as the bytes. For the empty URL
      // it expects one call with an empty string, not the absence of a call.
      EXPECT_EQ(w.calls, std::vector<std::string>{tc.want});
    } else {
      EXPECT_TRUE(Is(err, ErrUnsafeURL));
      ASSERT_NE(err.As<URLSafetyError>(), nullptr);
      EXPECT_EQ(err.As<URLSafetyError>()->Scheme, tc.scheme);
      // A refusal must come before any output, so that no part of a refused URL is already in the
      // page.
      EXPECT_TRUE(w.calls.empty());
    }
  }
}

TEST(URLRuleTest, TrustedURLSkipsTheRule) {
  // Skipping the rule drops the trimming, the control check and the scheme check, but not
  // writeEscaped. Quotes are therefore still escaped and invalid bytes and NULs repaired: a, NUL,
  // FF gives "a" and two U+FFFD.
  const struct {
    std::string_view name;
    std::string in, want;
  } cases[] = {
      {"refused scheme", "javascript:alert('x')", "javascript:alert(&#39;x&#39;)"},
      {"control and space kept", " \t/a\x01 ", " \t/a\x01 "},
      {"normalised", std::string("a\0\xFF", 3), "a" + fffd + fffd},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(written([&](Writer* w) { return WriteURL(w, TrustURL(tc.in)); }), tc.want);
  }
}

TEST(URLRuleTest, SchemeSyntax) {
  // The first character must be an ASCII letter; digits, "+", "-" and "." are allowed after it.
  // "a:" is refused because canonicalURL passes the part before the colon, never the colon itself.
  const struct {
    std::string_view s;
    bool want;
  } cases[] = {
      {"", false},   {"a", true},    {"Z", true},    {"a1+-.", true}, {"1a", false},
      {"+a", false}, {"a b", false}, {"a_b", false}, {"a:", false},   {"\xC3\xA9", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.s);
    EXPECT_EQ(validScheme(tc.s), tc.want);
  }
}

// The writers whose input is only ever trusted text refuse anything else when compiled.
template <class V>
concept cssWritable = requires(Buffer& b, const V& v) {
  WriteCSS(b, v);
};
// A requires-expression looks at declarations, not at function bodies. It works here because
// WriteString and WriteCSS name their parameter types; WriteText takes any V and refuses
// unsuitable ones through a static_assert in stringValue, which such a concept would not notice.
template <class V>
concept stringWritable = requires(Buffer& b, const V& v) {
  WriteString(b, v);
};
static_assert(cssWritable<TrustedCSS>);
static_assert(!cssWritable<std::string>);
static_assert(!cssWritable<TrustedHTML>);
static_assert(!cssWritable<TrustedURL>);
static_assert(!cssWritable<const char*>);
static_assert(stringWritable<std::string>);
static_assert(stringWritable<const char*>);
static_assert(!stringWritable<TrustedHTML>);
static_assert(!stringWritable<TrustedCSS>);
static_assert(!stringWritable<int>);
// Convertible covers implicit conversion and constructible also covers explicit construction. Both
// are false because the wrappers' string constructors are private, which leaves the Trust
// functions as the way in.
static_assert(!std::is_convertible_v<std::string, TrustedHTML>);
static_assert(!std::is_constructible_v<TrustedHTML, std::string>);
static_assert(!std::is_constructible_v<TrustedURL, TrustedHTML>);
// If a wrapper converted to string_view, WriteString would accept it and write its bytes
// unescaped, whatever context it was made for.
static_assert(!std::is_convertible_v<TrustedHTML, std::string_view>);

// Property checks over random input. Each seed is fixed, so a failure repeats; the
// environment variable TESSEL_PROPERTY_ITERATIONS raises the count for longer runs.
int propertyIterations() {
  if (const char* v = std::getenv("TESSEL_PROPERTY_ITERATIONS")) {
    // atoi gives 0 for text that does not start with a number, so such a value, like zero or a
    // negative one, falls through to the default.
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 3000;
}

// randomInput mixes random bytes with the bytes and fragments the rules care about.
std::string randomInput(std::mt19937_64& rng) {
  static const std::string_view fragments[] = {"javascript:",
                                               "JaVaScRiPt:",
                                               "data:",
                                               "http:",
                                               "https://",
                                               "mailto:",
                                               "tel:",
                                               "vbscript:",
                                               "//",
                                               "/",
                                               "?",
                                               "#",
                                               ":",
                                               "&amp;",
                                               "<script>",
                                               "\xC2\xA0",
                                               "\xEF\xBB\xBF",
                                               "\xC2\x85",
                                               "\xE2\x80\xA8",
                                               "\xE3\x80\x80",
                                               "\xEF\xBF\xBD",
                                               "\xF0\x9F\x98\x80",
                                               "\xC3\xA9",
                                               " ",
                                               "\t"};
  // Chosen around the edges of the rules: the five escaped bytes, control characters, and UTF-8
  // bytes such as C0, C1, F5 and FF, which never occur in valid text, or E0, ED, F0 and F4, whose
  // second byte has a narrower range.
  static const unsigned char bytes[] = {0x00, '<',  '>',  '&',  '"',  '\'', 0x01, 0x1F, 0x7F,
                                        0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                        0xF0, 0xF4, 0xF5, 0xFF, 'a',  'Z',  '0',  '+',  '.'};
  std::string s;
  // Gives 0 to 11 parts, so the empty string occurs too. The generator's output is reduced with %
  // and not through a standard distribution, whose results may differ between libraries; a seed
  // thus gives the same inputs everywhere.
  const std::size_t parts = rng() % 12;
  for (std::size_t i = 0; i < parts; ++i) {
    switch (rng() % 3) {
      case 0:
        s += fragments[rng() % std::size(fragments)];
        break;
      case 1:
        s += static_cast<char>(bytes[rng() % std::size(bytes)]);
        break;
      default:
        s += static_cast<char>(rng() % 256);
    }
  }
  return s;
}

// wellFormedUTF8 checks s against the table of well-formed byte sequences, independently of the
// decoder under test.
bool wellFormedUTF8(std::string_view s) {
  std::size_t i = 0;
  // Tests the byte k places after the lead byte. It captures i by reference and so follows the
  // loop, and it answers false past the end, which makes a truncated sequence malformed.
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    if (i + k >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i + k]);
    return c >= lo && c <= hi;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Zero means malformed. It stays zero for bytes that no branch takes as a lead: 80 to C1 and
    // F5 to FF.
    std::size_t n = 0;
    if (c <= 0x7F) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = in(1, 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
      // Starting at A0 shuts out overlong forms: E0 80 AF would be a three-byte spelling of
      // U+002F.
      n = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
      // Stopping at 9F shuts out the surrogates, whose first one, U+D800, would be ED A0 80.
      n = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
      // F0 8F BF BF would spell U+FFFF, which fits in three bytes, so the second byte starts at
      // 90.
      n = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
      // F4 8F BF BF is U+10FFFF, the last code point; F4 90 would go beyond it.
      n = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// unescapeHTML undoes the five entities; any other "&" means the output was not escaped.
std::optional<std::string> unescapeHTML(std::string_view s) {
  static const struct {
    std::string_view entity;
    char c;
  } entities[] = {{"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};
  std::string out;
  while (!s.empty()) {
    if (s.front() != '&') {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    bool found = false;
    for (const auto& e : entities) {
      // Each entity is consumed once and its result is not read again, so "&amp;lt;" becomes
      // "&lt;" and not "<". That lets the round trip detect text that was escaped too often or too
      // seldom.
      if (s.starts_with(e.entity)) {
        out += e.c;
        s.remove_prefix(e.entity.size());
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

// browserScheme is the scheme a URL parser would see in s, or nothing for a relative URL.
std::optional<std::string> browserScheme(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  if (s.empty() || !isASCIIAlpha(s.front())) return std::nullopt;
  // Collects letters in lower case until the colon, so "Java\tScript:x" gives "javascript". A
  // character that cannot be in a scheme, such as the slash in "docs/a:b", ends the search and the
  // URL counts as relative.
  std::string scheme;
  for (const char c : s) {
    if (c == '\t' || c == '\n' || c == '\r') continue;  // parsers drop these anywhere
    if (c == ':') return scheme;
    if (!isASCIIAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.') break;
    scheme += asciiLower(c);
  }
  return std::nullopt;
}

TEST(PropertyTest, NormalizeTextAlwaysValid) {
  std::mt19937_64 rng(20240601);
  const int n = propertyIterations();
  for (int i = 0; i < n; ++i) {
    const std::string in = randomInput(rng);
    const std::string out = normalizeText(in);
    SCOPED_TRACE(testing::PrintToString(in));
    ASSERT_TRUE(wellFormedUTF8(out));
    ASSERT_EQ(out.find('\0'), std::string::npos);
    // Repair must be idempotent: the U+FFFD it inserts is itself valid text and must not be
    // replaced again.
    ASSERT_EQ(normalizeText(out), out);
    // Both conditions are needed, because NUL is well-formed UTF-8 and is replaced all the same.
    if (wellFormedUTF8(in) && in.find('\0') == std::string::npos) {
      ASSERT_EQ(out, in);
    }
  }
}

TEST(PropertyTest, TextWritersEscapeEverything) {
  std::mt19937_64 rng(7);
  const int n = propertyIterations();
  const std::function<Error(Writer*, const std::string&)> writers[] = {
      [](Writer* w, const std::string& s) { return WriteText(w, s); },
      [](Writer* w, const std::string& s) { return WriteAttr(w, s); },
      [](Writer* w, const std::string& s) { return WriteRCDATA(w, s); },
      [](Writer* w, const std::string& s) { return WriteText(w, TrustURL(s)); },
  };
  for (int i = 0; i < n; ++i) {
    const std::string in = randomInput(rng);
    SCOPED_TRACE(testing::PrintToString(in));
    for (const auto& write : writers) {
      const std::string out = written([&](Writer* w) { return write(w, in); });
      // "&" is not in this list since it begins each entity; unescapeHTML checks it instead by
      // failing on one that starts none of the five.
      ASSERT_EQ(out.find_first_of("<>\"'"), std::string::npos);
      const std::optional<std::string> plain = unescapeHTML(out);
      ASSERT_TRUE(plain.has_value());
      // The comparison is with the normalised input, not the raw one, because the writers repair
      // as well as escape.
      ASSERT_EQ(*plain, normalizeText(in));
    }
  }
}

TEST(PropertyTest, WriteURLOnlyAllowedSchemes) {
  std::mt19937_64 rng(99);
  const int n = propertyIterations();
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    const std::string in = randomInput(rng);
    SCOPED_TRACE(testing::PrintToString(in));
    recordingWriter w;
    const Error err = WriteURL(&w, in);
    if (err) {
      // The recording writer never fails, so an error here can come only from the URL rule.
      ASSERT_TRUE(Is(err, ErrUnsafeURL));
      ASSERT_NE(err.As<URLSafetyError>(), nullptr);
      ASSERT_TRUE(w.calls.empty());
      continue;
    }
    ++accepted;
    ASSERT_EQ(w.calls.size(), 1u);
    // A browser decodes entities in an attribute before it parses the URL, so the checks below
    // look at the decoded text.
    const std::optional<std::string> plain = unescapeHTML(w.calls[0]);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(wellFormedUTF8(*plain));
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as below 0x20.
    for (const char c : *plain) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
    if (const std::optional<std::string> scheme = browserScheme(*plain)) {
      ASSERT_TRUE(*scheme == "http" || *scheme == "https" || *scheme == "mailto" ||
                  *scheme == "tel")
          << *scheme;
    }
  }
  EXPECT_GT(accepted, 0);  // the input mix must reach the accepting side too
}

}  // namespace
}  // namespace tessel
