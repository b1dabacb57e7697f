#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/site/testutil/html.h"

namespace testutil {
namespace {

TEST(TestutilHTMLTest, ReadsElementsAttributesAndText) {
  Document doc = Parse(
      "\n<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<style>a<b{}</style><title>A &amp; B &#34;&#x27;</title></head>"
      "<body><a class=x href=\"/a?b=1&amp;c=2\">one</a><a href='/two/' aria-current=\"page\">"
      "t<b>w</b>o</a><main id=\"main\"><p>x</p><br/><img src=\"i.png\"></main>"
      "<!-- <a href=\"/no/\"> --></body></html>\n");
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

TEST(TestutilHTMLTest, DecodesCharacterReferences) {
  EXPECT_EQ(DecodeEntities("&lt;&gt;&amp;&quot;&apos;&#39;&#x2014;&nbsp;"),
            "<>&\"''\xE2\x80\x94\xC2\xA0");
  EXPECT_EQ(DecodeEntities("a & b &unknown; &#;"), "a & b &unknown; &#;");
}

}  // namespace
}  // namespace testutil
