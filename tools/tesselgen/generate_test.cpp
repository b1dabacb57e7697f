/*
 * Tests the template generator from both ends: the text it produces or refuses, and the behaviour
 * of components it produced earlier. The first half feeds small templates to Generate and compares
 * the source, or the exact diagnostic with its line and column. Most of those templates are a body
 * under the shared head, whose length fixes the positions the tables expect. The second half
 * renders the components compiled in from testdata/, so it exercises the committed files; the
 * byte-for-byte test ties those files to what Generate returns now.
 */
#include "tools/tesselgen/generate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/component.h"
#include "tessel/testutil/render.h"
#include "tessel/write.h"
#include "tools/tesselgen/testdata/badge_tessel.h"
#include "tools/tesselgen/testdata/basic_tessel.h"
#include "tools/tesselgen/testdata/contexts_tessel.h"
#include "tools/tesselgen/testdata/empty_tessel.h"
#include "tools/tesselgen/testdata/greeting_tessel.h"

namespace tesselgen {
namespace {

// Binary mode keeps line endings as they are on disk, which a byte-for-byte comparison needs. A
// file that cannot be opened reads as an empty string, so the failure surfaces in the caller's
// checks and not here.
std::string readTestdata(std::string_view name) {
  std::ifstream in(std::string(TESSELGEN_TESTDATA) + "/" + std::string(name), std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// The generated files in testdata/ are the generator's output, committed and reviewed, and
// compiled into this test. Regenerate them with: tesselgen tools/tesselgen/testdata/*.tessel
TEST(GenerateTest, MatchesTheCommittedFilesByteForByte) {
  for (std::string_view name : {"badge", "basic", "contexts", "empty", "greeting"}) {
    SCOPED_TRACE(name);
    std::string file = std::string(name) + ".tessel";
    // The path is spelled from the repository root, whatever directory TESSELGEN_TESTDATA names,
    // so the diagnostics and output do not depend on where the test finds its data.
    std::expected<Generated, Diagnostic> g =
        Generate("tools/tesselgen/testdata/" + file, readTestdata(file));
    // Fatal, because the lines below reach into g, which holds no files after a refusal. The trace
    // above tells which template failed.
    ASSERT_TRUE(g.has_value()) << g.error().String();
    EXPECT_EQ(g->HeaderName, std::string(name) + "_tessel.h");
    EXPECT_EQ(g->SourceName, std::string(name) + "_tessel.cpp");
    // The committed file is looked up under the name Generate returned, so a wrong name fails here
    // as well as in the name checks.
    EXPECT_EQ(g->Header, readTestdata(g->HeaderName));
    EXPECT_EQ(g->Source, readTestdata(g->SourceName));
  }
}

constexpr std::string_view head = "<?tessel\nnamespace t\ncomponent T(std::string v)\n?>\n";

// sourceOf generates the component for a template body under head.
std::string sourceOf(std::string_view body) {
  // A refusal comes back as text and does not fail the test by itself. The caller's search then
  // misses the code it wants, and the failure message shows the diagnostic in place of the source.
  std::expected<Generated, Diagnostic> g =
      Generate("t.tessel", std::string(head) + std::string(body));
  if (!g) return "error: " + g.error().String();
  return g->Source;
}

// Each case puts a value where the surrounding markup decides the writer. Several are near misses
// for the scanner: "</titles>" must not close a title but "</title >" must, a ">" inside quotes
// must not end the tag, and the open quote inside a comment must not leak into the text after it.
TEST(GenerateTest, PicksTheWriterOfEachContext) {
  const struct {
    std::string_view name, body, want;
  } cases[] = {
      {"element text", "<p><?= v ?></p>", "tessel::WriteText(w, v)"},
      {"text after a lone less-than", "a < <?= v ?>", "tessel::WriteText(w, v)"},
      {"title", "<title>x <?= v ?></title>", "tessel::WriteRCDATA(w, v)"},
      {"textarea", "<TEXTAREA><?= v ?></TEXTAREA>", "tessel::WriteRCDATA(w, v)"},
      {"title after an end-tag look-alike", "<title></titles><?= v ?></title>",
       "tessel::WriteRCDATA(w, v)"},
      {"text after title", "<title>x</title ><?= v ?>", "tessel::WriteText(w, v)"},
      {"style content", "<style><?= v ?></style>", "tessel::WriteCSS(w, v)"},
      {"attribute value", "<p class=\"a <?= v ?> b\">", "tessel::WriteAttr(w, v)"},
      {"attribute after a quoted >", "<p title=\">\" class=\"<?= v ?>\">",
       "tessel::WriteAttr(w, v)"},
      {"meta content", "<meta name=\"x\" content=\"<?= v ?>\">", "tessel::WriteAttr(w, v)"},
      {"whole href", "<a href=\"<?= v ?>\">", "tessel::WriteURL(w, v)"},
      {"upper-case attribute", "<A HREF=\"<?= v ?>\">", "tessel::WriteURL(w, v)"},
      {"form action", "<form action=\"<?= v ?>\">", "tessel::WriteURL(w, v)"},
      {"namespaced href", "<use xlink:href=\"<?= v ?>\">", "tessel::WriteURL(w, v)"},
      {"text after a comment", "<!-- <p title=' --><?= v ?>", "tessel::WriteText(w, v)"},
      {"text after a doctype", "<!doctype html><?= v ?>", "tessel::WriteText(w, v)"},
      {"text after a void tag", "<br/><?= v ?>", "tessel::WriteText(w, v)"},
      {"text after a single-quoted value", "<p title='<'><?= v ?>", "tessel::WriteText(w, v)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Just the one call is searched for, so changes to the rest of the generated source do not
    // break this table.
    EXPECT_NE(sourceOf(tc.body).find(tc.want), std::string::npos) << sourceOf(tc.body);
  }
}

// The wanted texts are pieces of C++ source, so they are escaped twice: once for the literal in
// the output and once for this file. A literal is broken after each line feed, as "ab\nc" becoming
// "ab\n" and "c" on lines of their own. Bytes that are not text become three octal digits: 0x7f is
// 127, written \177. An octal escape ends after three digits at most, so a digit that follows
// cannot be drawn into it, as it could with \x.
TEST(GenerateTest, WritesLiteralsAsReadableStringLiterals) {
  const struct {
    std::string_view name, body, want;
  } cases[] = {
      {"quotes and backslashes", "<p title=\"a\">\\</p>",
       "    if (tessel::Error err = tessel::WriteString(w,\n"
       "            \"\\n\"\n"
       "            \"<p title=\\\"a\\\">\\\\</p>\")) return err;\n"},
      {"UTF-8 kept, control and invalid bytes escaped", "x\t\r\x01\x7f\xff\xc3\xa9\xe2\x80\x94",
       "\"x\\t\\r\\001\\177\\377é—\""},
      {"literals merged across a comment", "a<?# note ?>b<?# more ?>\nc",
       "    if (tessel::Error err = tessel::WriteString(w,\n"
       "            \"\\n\"\n"
       "            \"ab\\n\"\n"
       "            \"c\")) return err;\n"
       "    return tessel::Error();\n"},
      {"one literal on one line", "<?= v ?>-",
       "    if (tessel::Error err = tessel::WriteString(w, \"-\")) return err;\n"},
      {"statements indented by their blocks", "<? if (v.empty()) { ?>a<? } else { ?>b<? } ?>",
       "    if (v.empty()) {\n"
       "      if (tessel::Error err = tessel::WriteString(w, \"a\")) return err;\n"
       "    } else {\n"
       "      if (tessel::Error err = tessel::WriteString(w, \"b\")) return err;\n"
       "    }\n"},
      {"nested render", "<?~ T(v) ?>",
       "    if (tessel::Error err = tessel::Render(ctx, w, T(v))) return err;\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The wanted text includes its indentation, so a statement at the wrong block depth fails the
    // case.
    EXPECT_NE(sourceOf(tc.body).find(tc.want), std::string::npos) << sourceOf(tc.body);
  }
}

// The generator has to tell the name ctx from the same letters elsewhere: after a dot it is a
// member, and between quotes it is data. A nested render counts as a use because the generated
// call passes ctx on. The templates are never compiled here, so v.ctx may name a member that
// std::string does not have.
TEST(GenerateTest, MarksTheContextUnusedOnlyWhenNothingNamesIt) {
  const struct {
    std::string_view name, body;
    bool unused;
  } cases[] = {
      {"plain text", "<p><?= v ?></p>", true},
      {"a member called ctx", "<p><?= v.ctx ?></p>", true},
      {"ctx in a string", "<p><?= \"ctx\" ?></p>", true},
      {"ctx in a statement", "<? if (ctx != nullptr) { ?>x<? } ?>", false},
      {"a nested render", "<?~ T(v) ?>", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The attribute is searched for together with the parameter it marks, so the same attribute on
    // something else would not count.
    bool marked =
        sourceOf(tc.body).find("[[maybe_unused]] const tessel::Context* ctx") != std::string::npos;
    EXPECT_EQ(marked, tc.unused) << sourceOf(tc.body);
  }
}

// A value is refused where no writer fits, a component outside element text, and a block that
// leaves the markup in another state than it found it. The position is that of the offending tag
// or text: "<a title=" fills columns 1 to 9, so the value after it is at 10. Columns count
// characters, so the two bytes of "é" move it by one. An unclosed block is reported where it
// opened, a template that ends too early at its end.
TEST(GenerateTest, RefusesWhatItCannotMakeSafe) {
  const struct {
    std::string_view name, body, want;
  } cases[] = {
      {"unquoted attribute value", "<a title=<?= v ?>>",
       "t.tessel:5:10: cannot write a value in an unquoted attribute value"},
      {"single-quoted attribute value", "<a title='<?= v ?>'>",
       "t.tessel:5:11: cannot write a value in a single-quoted attribute value"},
      {"columns count characters", "<p>é <a title='<?= v ?>'>",
       "t.tessel:5:16: cannot write a value in a single-quoted attribute value"},
      {"tag name", "<<?= v ?>>", "t.tessel:5:2: cannot write a value in a tag name"},
      {"inside a tag name", "<h<?= v ?>>", "t.tessel:5:3: cannot write a value in a tag name"},
      {"end tag", "</<?= v ?>>", "t.tessel:5:3: cannot write a value in an end tag"},
      {"attribute name", "<a <?= v ?>=\"x\">",
       "t.tessel:5:4: cannot write a value in an attribute name"},
      {"after an attribute value", "<a b=\"c\"<?= v ?>>",
       "t.tessel:5:9: cannot write a value in an attribute name"},
      {"event handler", "<a onclick=\"<?= v ?>\">",
       "t.tessel:5:13: cannot write a value in event-handler attribute onclick"},
      {"style attribute", "<p style=\"<?= v ?>\">",
       "t.tessel:5:11: cannot write a value in attribute style"},
      {"srcset attribute", "<img srcset=\"<?= v ?>\">",
       "t.tessel:5:14: cannot write a value in attribute srcset"},
      {"srcdoc attribute", "<iframe srcdoc=\"<?= v ?>\">",
       "t.tessel:5:17: cannot write a value in attribute srcdoc"},
      {"script content", "<script>var x = <?= v ?>;</script>",
       "t.tessel:5:17: cannot write a value in script content"},
      {"HTML comment", "<!-- <?= v ?> -->",
       "t.tessel:5:6: cannot write a value in an HTML comment"},
      {"markup declaration", "<!doctype <?= v ?>>",
       "t.tessel:5:11: cannot write a value in a markup declaration"},
      {"partial end tag in raw text", "<title></ti<?= v ?></title>",
       "t.tessel:5:12: cannot write a value in a tag name"},
      {"URL after literal text", "<a href=\"/x/<?= v ?>\">",
       "t.tessel:5:13: URL attribute href mixes a value with literal text; write the whole URL "
       "as one value"},
      {"URL before literal text", "<a href=\"<?= v ?>/x\">",
       "t.tessel:5:18: URL attribute href mixes a value with literal text; write the whole URL "
       "as one value"},
      {"two values in one URL", "<a href=\"<?= v ?><?= v ?>\">",
       "t.tessel:5:18: URL attribute href mixes a value with literal text; write the whole URL "
       "as one value"},
      {"component in an attribute value", "<a title=\"<?~ T(v) ?>\">",
       "t.tessel:5:11: cannot render a component in the value of attribute title; components "
       "belong in element text"},
      {"component in a title", "<title><?~ T(v) ?></title>",
       "t.tessel:5:8: cannot render a component in title text; components belong in element "
       "text"},
      {"component in a tag", "<p <?~ T(v) ?>>",
       "t.tessel:5:4: cannot render a component in an attribute name; components belong in "
       "element text"},
      {"block that changes the context", "<? if (v.empty()) { ?><a href=\"<? } ?>\">",
       "t.tessel:5:32: statement block ends in the value of attribute href but began in "
       "element text"},
      {"else branch that changes the context",
       "<? if (v.empty()) { ?><b>x</b><? } else { ?><b x=\"<? } ?>\">",
       "t.tessel:5:51: statement block ends in the value of attribute x but began in element "
       "text"},
      {"block closed but never opened", "x<? } ?>",
       "t.tessel:5:2: statement closes a block it never opened"},
      {"block never closed", "<p>\n<? for (char c : v) { ?>x",
       "t.tessel:6:1: statement block never closed"},
      {"template ending inside a tag", "<p class=\"x",
       "t.tessel:5:12: template ends inside the value of attribute class"},
      {"template ending inside a comment", "<!-- x\n",
       "t.tessel:6:1: template ends inside an HTML comment"},
      {"template ending inside style", "<style>p{}",
       "t.tessel:5:11: template ends inside style content"},
      {"unterminated value tag", "<p><?= v", "t.tessel:5:4: unterminated <?= tag"},
      {"unterminated statement", "<? if (v.empty())", "t.tessel:5:1: unterminated <? tag"},
      {"empty value tag", "<p><?= ?></p>", "t.tessel:5:4: empty <?= tag"},
      {"empty statement", "<? ?>", "t.tessel:5:1: empty <? ?> statement"},
      {"second header block", "<?tessel namespace u ?>",
       "t.tessel:5:1: the <?tessel header block must come first, and only once"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The directory shows that a diagnostic repeats the path as given, not only the base name. The
    // table leaves it out, and the comparison below puts it back.
    std::expected<Generated, Diagnostic> g =
        Generate("dir/t.tessel", std::string(head) + std::string(tc.body));
    // Fatal, since error() may be read only when there is no value.
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().String(), "dir/" + std::string(tc.want));
  }
}

// These sources are whole templates, without head, so positions count from the first line of each.
// A declaration that is missing is reported at 1:1, where the block starts; one that is wrong is
// reported at its own line and indentation, such as 3:3 for "  import x". One line feed before the
// block is enough for it not to come first. In "unsigned long" the last word is a keyword, so it
// cannot pass for the parameter's name. The name w is taken by the writer that generated calls
// pass along.
TEST(GenerateTest, RefusesABrokenHeader) {
  const struct {
    std::string_view name, src, want;
  } cases[] = {
      {"no header", "<p>x</p>\n", "t.tessel:1:1: a template begins with its <?tessel header block"},
      {"header not first", "\n<?tessel\nnamespace t\ncomponent T()\n?>",
       "t.tessel:1:1: a template begins with its <?tessel header block"},
      {"unterminated header", "<?tessel\nnamespace t\n",
       "t.tessel:1:1: unterminated <?tessel header block"},
      {"no namespace", "<?tessel\ncomponent T()\n?>",
       "t.tessel:1:1: header block declares no namespace"},
      {"no component", "<?tessel\nnamespace t\n?>",
       "t.tessel:1:1: header block declares no component"},
      {"unknown declaration", "<?tessel\nnamespace t\n  import x\n?>",
       "t.tessel:3:3: unknown header declaration \"import\""},
      {"bad namespace", "<?tessel\nnamespace a::9b\ncomponent T()\n?>",
       "t.tessel:2:1: invalid namespace name \"a::9b\""},
      {"second namespace", "<?tessel\nnamespace a\nnamespace b\ncomponent T()\n?>",
       "t.tessel:3:1: duplicate namespace declaration"},
      {"bare include", "<?tessel\nnamespace t\ninclude views.h\ncomponent T()\n?>",
       "t.tessel:3:1: include wants \"path\" or <path>"},
      {"component without parameters list", "<?tessel\nnamespace t\ncomponent T\n?>",
       "t.tessel:3:1: component wants Name(parameters)"},
      {"second component", "<?tessel\nnamespace t\ncomponent T()\ncomponent U()\n?>",
       "t.tessel:4:1: duplicate component declaration"},
      {"parameter without a name", "<?tessel\nnamespace t\ncomponent T(std::string)\n?>",
       "t.tessel:3:1: parameter \"std::string\" needs a type and a name"},
      {"parameter without a name, built in",
       "<?tessel\nnamespace t\ncomponent T(unsigned long)\n?>",
       "t.tessel:3:1: parameter \"unsigned long\" needs a type and a name"},
      {"reserved parameter", "<?tessel\nnamespace t\ncomponent T(int w)\n?>",
       "t.tessel:3:1: parameter name w is reserved for the render function"},
      {"duplicate parameter", "<?tessel\nnamespace t\ncomponent T(int a, long a)\n?>",
       "t.tessel:3:1: duplicate parameter name a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::expected<Generated, Diagnostic> g = Generate("t.tessel", tc.src);
    ASSERT_FALSE(g.has_value());
    // The whole message is compared, so rewording a diagnostic means changing the table too.
    EXPECT_EQ(g.error().String(), tc.want);
  }
}

// A vary declaration names what the split form cuts out; the generator refuses any
// varying part it could not cut out whole, and a declaration that cuts nothing.
TEST(GenerateTest, RefusesAVaryItCannotCut) {
  constexpr std::string_view twoParams =
      "<?tessel\nnamespace t\ncomponent T(std::string v, std::string u)\nvary v\n?>\n";
  // In the first case "<? if (true) { ?>" fills 17 columns, which puts the value at 18. In
  // "nothing varies", vv merely begins with the varying name and must not count as reading it; the
  // report then points at the vary line itself. The last case declares vary ahead of the
  // component, and what is refused is the unknown name, not the order.
  const struct {
    std::string_view name;
    std::string src, want;
  } cases[] = {
      {"inside a block", std::string(twoParams) + "<? if (true) { ?><?= v ?><? } ?>",
       "t.tessel:6:18: a value that reads a varying part must stand outside every block"},
      {"read by a statement", std::string(twoParams) + "<? auto x = v.size(); ?>",
       "t.tessel:6:1: a statement cannot read v, which varies"},
      {"with another parameter", std::string(twoParams) + "<p><?= v + u ?></p>",
       "t.tessel:6:4: a value that reads a varying part may read no other part of the "
       "parameters"},
      {"nothing varies", std::string(twoParams) + "<p><?= u ?> <?= vv ?></p>",
       "t.tessel:4:1: nothing the template writes reads a varying part"},
      {"not a part", "<?tessel\nnamespace t\ncomponent T(std::string v)\nvary v.\n?>",
       "t.tessel:4:1: vary wants a parameter or a part of one, such as view.Path"},
      {"not a parameter", "<?tessel\nnamespace t\nvary view.Path\ncomponent T(std::string v)\n?>",
       "t.tessel:3:1: vary names view.Path, which is not a parameter or a part of one"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::expected<Generated, Diagnostic> g = Generate("t.tessel", tc.src);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().String(), tc.want);
  }
}

TEST(GenerateTest, RefusesANameWithoutExtension) {
  // The text is empty and would be refused for its lack of a header too, so the message expected
  // below shows that the name is checked first.
  std::expected<Generated, Diagnostic> g = Generate("dir/page.html", "");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().String(), "dir/page.html:1:1: a template's file name ends in .tessel");
}

TEST(GenerateTest, KeepsDefaultArgumentsOutOfTheDefinition) {
  // C++ lets a default argument be given once, so the declaration in the header carries it and the
  // definition must not repeat it. The double space and the line break between the parameters are
  // there to be reduced to single spaces.
  std::expected<Generated, Diagnostic> g = Generate(
      "t.tessel", "<?tessel\nnamespace t\ncomponent T(std::string  a = \"x\",\n  int b = 2)\n?>");
  ASSERT_TRUE(g.has_value()) << g.error().String();
  EXPECT_NE(g->Header.find("tessel::ComponentFunc T(std::string a = \"x\", int b = 2);"),
            std::string::npos)
      << g->Header;
  EXPECT_NE(g->Source.find("tessel::ComponentFunc T(std::string a, int b) {"), std::string::npos)
      << g->Source;
}

// ---------------------------------------------------------------------------------------
// The components generated from testdata/, rendered.

using tessel::testutil::MustRender;
using tessel::testutil::Render;

// One string with all five characters that need escaping goes through text, title, textarea,
// attribute and URL alike, and comes out with "<" as &lt; and the quotes as &#34; and &#39;. The
// style content, marked by TrustCSS, is written as it is, so its ">" survives. The number shows
// that a value need not be a string.
TEST(GeneratedComponentTest, RendersEveryContextWithItsWriter) {
  EXPECT_EQ(MustRender(testdata::Contexts("<b>\"'&", tessel::TrustCSS("p>a{}"), -7)),
            "\n"
            "<title>&lt;b&gt;&#34;&#39;&amp;</title>\n"
            "<textarea name=\"t\">&lt;b&gt;&#34;&#39;&amp;</textarea>\n"
            "<style>p>a{}</style>\n"
            "<svg><a xlink:href=\"&lt;b&gt;&#34;&#39;&amp;\">svg</a></svg>\n"
            "<input value=\"-7\" data-label=\"&lt;b&gt;&#34;&#39;&amp;\">\n"
            "<a href=\"/static/\" title=\"&lt;b&gt;&#34;&#39;&amp; and -7\">static</a>\n"
            "<!-- a comment --><br/><p>-7</p>\n");
}

TEST(GeneratedComponentTest, RendersStatementsAndNestedComponents) {
  // The second link has no label and must leave no item behind. The third has its scheme in
  // capitals, which is accepted and written unchanged, while the "&" of the first address is still
  // escaped.
  std::vector<testdata::Link> links = {
      {"Docs", "/docs/?a=1&b=2"}, {"", "/hidden/"}, {"<Home>", "HTTPS://e.example/"}};
  // The page is compared whole, blank lines included, so a change in how whitespace around
  // statements is kept shows up here.
  EXPECT_EQ(MustRender(testdata::Basic("Fish & Chips", links, true)),
            "\n"
            "<h1 class=\"title\" data-title=\"Fish &amp; Chips\">Fish &amp; Chips</h1>\n"
            "\n"
            "<ul>\n"
            "\n"
            "\n"
            "  <li><a href=\"/docs/?a=1&amp;b=2\">Docs</a></li>\n"
            "\n"
            "\n"
            "\n"
            "  <li><a href=\"HTTPS://e.example/\">&lt;Home&gt;</a></li>\n"
            "\n"
            "</ul>\n"
            "\n"
            "<span class=\"badge\">new</span>\n"
            "\n"
            "<p>“Quotes” \\ and \"doubles\"\t— é</p>\n");
}

TEST(GeneratedComponentTest, KeepsItsOwnCopyOfTheArguments) {
  std::vector<testdata::Link> links = {{"One", "/one/"}};
  std::string title = "Before";
  tessel::ComponentFunc c = testdata::Basic(title, links);
  // The arguments change after the component is made but before it is rendered: an element in
  // place, the vector's length and the string. A component that held references would show the new
  // values, or read storage that push_back has released.
  links[0].Label = "Changed";
  links.push_back({"Two", "/two/"});
  title = "After";
  std::string got = MustRender(c);
  EXPECT_NE(got.find(">Before</h1>"), std::string::npos) << got;
  EXPECT_NE(got.find(">One</a>"), std::string::npos) << got;
  EXPECT_EQ(got.find("Two"), std::string::npos) << got;
  // This would also fail if the first rendering moved the stored arguments out.
  EXPECT_EQ(MustRender(c), got);  // rendering twice gives the same bytes
}

TEST(GeneratedComponentTest, StopsAtARefusedURL) {
  // The leading space and the mixed case must not hide the scheme, which is reported below in
  // lower case and without the space.
  tessel::testutil::Rendered got = Render(testdata::Basic("t", {{"Bad", " JavaScript:alert(1)"}}));
  ASSERT_TRUE(tessel::Is(got.Err, tessel::ErrUnsafeURL)) << got.Err.Message();
  const tessel::URLSafetyError* detail = got.Err.As<tessel::URLSafetyError>();
  // Fatal, because the next line follows the pointer.
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Scheme, "javascript");
  // What came before the value has already been written, so a refusal leaves a page cut off inside
  // the attribute.
  EXPECT_TRUE(got.Body.ends_with("  <li><a href=\""))
      << got.Body;  // nothing after the refused value
}

// split is a page rendered as the handler of a per-request page renders it: the runs
// once, the holes for this render, and the two interleaved.
std::string split(const testdata::Link& home, std::string_view visitor) {
  tessel::Pieces runs, holes;
  // Each half gets a made-up value for the argument that belongs to the other: "ignored" as the
  // visitor here, an empty link for the holes. If either half read it, the result would differ
  // from the full page. An Error tests true when it holds a failure, so EXPECT_FALSE means
  // success.
  EXPECT_FALSE(testdata::GreetingRuns(tessel::Context::Background(), &runs, home, "ignored"));
  EXPECT_FALSE(
      testdata::GreetingHoles(tessel::Context::Background(), &holes, {}, std::string(visitor)));
  // Holes lie between runs, so the page begins and ends with a run, and an empty one must still be
  // counted. Two runs and one hole interleave as run 0, hole 0, run 1.
  EXPECT_EQ(runs.Count(), holes.Count() + 1);
  std::string out;
  for (std::size_t i = 0; i < runs.Count(); ++i) {
    out += runs.Piece(i);
    // The last run has no hole after it.
    if (i < holes.Count()) out += holes.Piece(i);
  }
  return out;
}

TEST(GeneratedComponentTest, SplitFormRendersTheWholeComponent) {
  const testdata::Link home{"Home", "/"};
  // An empty visitor must still count as a hole, or the runs after it would pair with the wrong
  // ones. The others check that markup and bytes that are not valid UTF-8 come out of the split
  // form just as they do from the whole component.
  for (std::string_view visitor : {"Ada", "", "<b>&amp;", "\xFF\xFE"}) {
    SCOPED_TRACE(visitor);
    EXPECT_EQ(split(home, visitor), MustRender(testdata::Greeting(home, std::string(visitor))));
  }
  // An empty link changes the runs instead of the holes.
  EXPECT_EQ(split({}, "Ada"), MustRender(testdata::Greeting({}, "Ada")));
  tessel::Pieces p;
  // Both split functions report a null context or a null target as an error value, as the checks
  // here and below expect, and do not follow the pointer.
  EXPECT_EQ(testdata::GreetingHoles(nullptr, &p, home, "x"), tessel::ErrNilContext);
  EXPECT_EQ(testdata::GreetingRuns(tessel::Context::Background(), nullptr, home, "x"),
            tessel::ErrNilWriter);
}

TEST(GeneratedComponentTest, WritesNothingWhenEmpty) {
  // The component takes no arguments and sits in a nested namespace; its output may not hold so
  // much as a line feed.
  EXPECT_EQ(MustRender(testdata::nested::Empty()), "");
}

// A failure inside the nested badge that were not passed on would end a round early, with
// less than the full page written.
TEST(GeneratedComponentTest, ReturnsTheFirstWriteErrorUnchanged) {
  // The arguments bring in a labelled link and the nested badge, so the writes made to fail
  // include those inside the loop and inside another component's rendering.
  tessel::testutil::CheckWriteFailures(testdata::Basic("t", {{"Docs", "/docs/"}}, true),
                                       tessel::Error::New("disk on fire"), 100);
}

}  // namespace
}  // namespace tesselgen
