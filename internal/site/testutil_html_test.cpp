/*
 * Feeds small hand-written HTML strings to Parse and checks the resulting token list through the
 * lookup, traversal and balance helpers. The lookups return pointers into the Tokens vector of the
 * parsed Document, so a test keeps that Document in a local variable for as long as it uses them.
 * Expected offsets are bytes counted by hand, so editing an input string can shift them.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/site/testutil/html.h"
#include "tessel/component.h"
#include "tessel/error.h"

namespace testutil {
namespace {

TEST(TestutilHTMLTest, ReadsElementsAttributesAndText) {
  // The link inside the comment must not show up in Hrefs, because a comment becomes a single
  // token and its content is never read as tags.
  Document doc = Parse(
      "\n<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<style>a<b{}</style><title>A &amp; B &#34;&#x27;</title></head>"
      "<body><a class=x href=\"/a?b=1&amp;c=2\">one</a><a href='/two/' aria-current=\"page\">"
      "t<b>w</b>o</a><main id=\"main\"><p>x</p><br/><img src=\"i.png\"></main>"
      "<!-- <a href=\"/no/\"> --></body></html>\n");
  // Stops the test here on a tokenizer complaint, since Tokens would then hold only what came
  // before it and the indexing below could run past the end.
  ASSERT_EQ(doc.Error, "");
  EXPECT_EQ(CheckBalanced(doc), "");
  EXPECT_EQ(Hrefs(doc), (std::vector<std::string>{"/a?b=1&c=2", "/two/"}));
  std::vector<const Token*> links = FindAll(doc, "a");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(Attr(*links[0], "class"), "x");
  EXPECT_FALSE(HasAttr(*links[0], "aria-current"));
  EXPECT_EQ(Attr(*links[1], "aria-current"), "page");
  EXPECT_EQ(InnerText(doc, links[1]), "two");
  EXPECT_EQ(InnerText(doc, FindAll(doc, "style")[0]), "a<b{}");  // raw, not markup
  EXPECT_EQ(InnerText(doc, FindAll(doc, "title")[0]), "A & B \"'");
  const Token* main = FindByID(doc, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->Name, "main");
  EXPECT_EQ(FindByID(doc, "missing"), nullptr);
}

// CheckBalanced returns the tokenizer's own error first, so one table covers both malformed tags
// and wrongly nested ones. A tokenizer offset is where reading stopped, not where the tag began:
// the second id starts at byte 10, but the duplicate is noticed after its name, at 12.
TEST(TestutilHTMLTest, ReportsUnbalancedMarkup) {
  const struct {
    std::string_view name, html, want;
  } cases[] = {
      {"crossed", "<p><b></p></b>", "</p> at offset 6 closes <b> opened at offset 3"},
      {"unclosed", "<div><p>x</p>", "<div> opened at offset 0 is never closed"},
      {"stray end tag", "<p></p></div>", "unexpected </div> at offset 7"},
      {"end tag of a void element", "<br></br>", "end tag of void element br at offset 4"},
      {"unterminated attribute", "<a href=\"x>", "unterminated attribute value at offset 8"},
      {"duplicate attribute", "<a id=\"a\" id=\"b\">", "duplicate attribute id at offset 12"},
      {"unterminated style", "<style>p{}", "unterminated style element at offset 7"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(CheckBalanced(Parse(tc.html)), tc.want);
  }
}

std::vector<std::string> namesOf(const std::vector<const Token*>& tags) {
  std::vector<std::string> out;
  for (const Token* t : tags) out.push_back(t->Name);
  return out;
}

// An element ends at its own end tag, past nested elements of the same name; its content
// is read without spilling into what follows it.
TEST(TestutilHTMLTest, ReadsInsideOneElement) {
  // The self-closed div must not raise the nesting depth in Closing. If it did, the last end tag
  // would be taken as its match and outer would seem to run to the end of the document.
  Document doc = Parse(
      "<div id=\"outer\"><div id=\"inner\"><p>a</p></div><br><div/>"
      "<ul><li><a href=\"/x\">x</a></li><li><a>y</a></li></ul></div>"
      "<p id=\"empty\"></p><b><a href=\"/after\">z</a></b>");
  ASSERT_EQ(CheckBalanced(doc), "");
  const Token* outer = FindByID(doc, "outer");
  ASSERT_NE(outer, nullptr);
  const Token* end = Closing(doc, outer);
  // Guards the dereference of end below, as Closing returns one past the last token when nothing
  // matches.
  ASSERT_LT(end, doc.Tokens.data() + doc.Tokens.size());
  EXPECT_EQ(end->Kind, TokenKind::EndTag);
  EXPECT_EQ(end + 1, FindByID(doc, "empty"));

  EXPECT_EQ(namesOf(StartTags(doc, outer)),
            (std::vector<std::string>{"div", "p", "br", "div", "ul", "li", "a", "li", "a"}));
  EXPECT_EQ(namesOf(Children(doc, outer)), (std::vector<std::string>{"div", "br", "div", "ul"}));
  EXPECT_EQ(FirstChild(doc, outer), FindByID(doc, "inner"));
  EXPECT_EQ(FindAllIn(doc, outer, "a").size(), 2u);
  EXPECT_EQ(HrefsIn(doc, outer), (std::vector<std::string>{"/x", "<no href>"}));
  EXPECT_EQ(Hrefs(doc), (std::vector<std::string>{"/x", "/after"}));
  EXPECT_EQ(TextOf(doc, outer), "axy");

  const Token* empty = FindByID(doc, "empty");
  EXPECT_EQ(FirstChild(doc, empty), nullptr);  // not the b that follows
  EXPECT_TRUE(Children(doc, empty).empty());
  EXPECT_EQ(TextOf(doc, empty), "");

  EXPECT_EQ(FindByAttr(doc, "a", "href", "/after"), FindAll(doc, "a").back());
  EXPECT_EQ(FindByAttr(doc, "div", "href", "/after"), nullptr);
  EXPECT_EQ(FindByAttr(doc, "div", "id", "inner"), FindByID(doc, "inner"));
  EXPECT_EQ(TextOf(doc, nullptr), "<missing>");
  EXPECT_EQ(HrefOf(nullptr), "<missing>");
  EXPECT_EQ(HrefOf(FindAll(doc, "b")[0]), "<no href>");
}

TEST(TestutilHTMLTest, AnUnclosedElementRunsToTheEnd) {
  // Parse reports no error here, as it leaves nesting to CheckBalanced. The second p also lacks an
  // end tag, and Children must still list it before stopping.
  Document doc = Parse("<section><p>x</p><p>y");
  const Token* section = FindAll(doc, "section")[0];
  EXPECT_EQ(Closing(doc, section), doc.Tokens.data() + doc.Tokens.size());
  EXPECT_EQ(namesOf(Children(doc, section)), (std::vector<std::string>{"p", "p"}));
  EXPECT_EQ(TextOf(doc, section), "xy");
}

TEST(TestutilHTMLTest, DecodesCharacterReferences) {
  EXPECT_EQ(DecodeEntities("&lt;&gt;&amp;&quot;&apos;&#39;&#x2014;&nbsp;"),
            "<>&\"''\xE2\x80\x94\xC2\xA0");
  // Without a known name or at least one digit, the ampersand is copied as it stands and reading
  // resumes at the next character.
  EXPECT_EQ(DecodeEntities("a & b &unknown; &#;"), "a & b &unknown; &#;");
}

}  // namespace
}  // namespace testutil
