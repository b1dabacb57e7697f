/*
 * Checks the path from README text to a manual page, from the smallest step to the whole. Section
 * cuts one section into paragraph, table and code blocks, CodeSpan and Roff treat the text inside
 * them, and Render builds the page from a complete README. Refusals are compared by their full
 * message, so rewording an error means changing its case here. The Render tests read README.md and
 * tool.1 from the test data, and those two have to change together.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tools/manpage/markdown.h"
#include "tools/manpage/page.h"

namespace manpage {
namespace {

// A missing file gives an empty string instead of an error, so the test that uses it fails later,
// on its content.
std::string readTestdata(const std::string& name) {
  std::ifstream in(std::string(MANPAGE_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

using Rows = std::vector<std::vector<std::string>>;

TEST(Section, Blocks) {
  // The sample packs several rules together: lines of a paragraph are joined by a space, the
  // |:--|--:| row is dropped, a pipe inside backticks does not split a cell, and "## B" ends
  // "three" without a blank line between them.
  const std::string markdown =
      "# t\n\n## A\n\none\ntwo\n\n| x | `a|b` |\n|:--|--:|\n| 1 | 2 |\n\nthree\n## B\nfour\n";
  // A heading given without number signs is looked up at level two, as "## A".
  const auto got = Section(markdown, "A");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Paragraph, "one two");
  // A block fills only the field of its kind, so a table leaves Paragraph empty.
  EXPECT_EQ((*got)[1].Paragraph, "");
  EXPECT_EQ((*got)[1].Rows, (Rows{{"x", "`a|b`"}, {"1", "2"}}));
  EXPECT_EQ((*got)[2].Paragraph, "three");
  EXPECT_EQ(Section(markdown, "B")->front().Paragraph, "four");
}

// A fenced block keeps its lines as they are; a lower heading is a section of its own,
// which ends at the next heading of its level or above.
TEST(Section, CodeAndSubsections) {
  const std::string markdown =
      "## A\n\n### B\n\ntext\n\n```sh\n  ls -l\n\n# not a heading\n```\n\n### C\n\nc\n## D\n";
  const auto got = Section(markdown, "### B");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Paragraph, "text");
  // The fence lines and the "sh" tag are dropped, while indentation, the blank line and the line
  // starting with '#' stay, the last without ending the section.
  EXPECT_EQ((*got)[1].Code, "  ls -l\n\n# not a heading\n");
  EXPECT_EQ(Section(markdown, "### C")->front().Paragraph, "c");
  EXPECT_FALSE(Section(markdown, "A").has_value());  // its subsections are not its text
}

// Line numbers in the messages count from 1 at the start of the whole text, not of the section. An
// unclosed fence is reported at its opening line, here 3, and a short row at its own line, here 4.
TEST(Section, Refused) {
  const struct {
    std::string_view name, markdown, message;
  } cases[] = {
      {"missing", "## Other\n\ntext\n", "markdown: no section \"## A\""},
      {"list", "## A\n\n- item\n",
       "markdown: line 3: only paragraphs, tables and code blocks are read"},
      {"numbered list", "## A\n\n1. item\n",
       "markdown: line 3: only paragraphs, tables and code blocks are read"},
      {"unclosed fence", "## A\n\n```sh\nls\n", "markdown: line 3: the code block is not closed"},
      {"fence after text", "## A\ntext\n```sh\nls\n```\n",
       "markdown: line 3: a code block needs a blank line before it"},
      {"sub-heading", "## A\n\n### B\n",
       "markdown: line 3: only paragraphs, tables and code blocks are read"},
      {"table after text", "## A\ntext\n| a |\n",
       "markdown: line 3: a table and a paragraph need a blank line"},
      {"text after table", "## A\n| a |\ntext\n",
       "markdown: line 3: a table and a paragraph need a blank line"},
      {"short row", "## A\n| a | b |\n|---|---|\n| 1 |\n",
       "markdown: line 4: the row's cells do not match the header's"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = Section(tc.markdown, "A");
    // Stops the test on an unexpected success, because error() may be called only when there is no
    // value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.message);
  }
}

// A cell qualifies only if it is one code span from end to end. An empty span gives an empty
// string, which stays distinct from the nullopt for text that is no span; "`a` or `b`" begins and
// ends with a backtick but holds two.
TEST(CodeSpan, Cells) {
  EXPECT_EQ(CodeSpan("`-listen`"), "-listen");
  EXPECT_EQ(CodeSpan("``"), "");
  EXPECT_EQ(CodeSpan(""), std::nullopt);
  EXPECT_EQ(CodeSpan("`a` or `b`"), std::nullopt);
  EXPECT_EQ(CodeSpan("plain"), std::nullopt);
}

// Hyphens are escaped only in code, where a comma is also followed by \: so that a long value can
// break there without a hyphen. The \& before a leading period or apostrophe keeps roff from
// taking the line as a request. A link to a #fragment keeps just its text, other links add the
// address in angle brackets, and code is not searched for links.
TEST(Roff, Inline) {
  const struct {
    std::string_view name, in, want;
  } cases[] = {
      {"plain", "a plain-text line", "a plain-text line"},
      {"code", "use `-a=b,c` here", "use \\fB\\-a=b,\\:c\\fR here"},
      {"unclosed code", "`-a", "\\fB\\-a\\fR"},
      {"backslash", "a\\b `c\\d`", "a\\eb \\fBc\\ed\\fR"},
      {"dashes", "1\u20132 \u2014 it\u2019s", "1\\(en2 \\(em it\\(cqs"},
      {"leading period", ".x", "\\&.x"},
      {"leading apostrophe", "'x", "\\&'x"},
      {"link into the page", "see [Limits](#limits).", "see Limits."},
      {"link elsewhere", "[the rules](https://r.example/a)", "the rules <https://r.example/a>"},
      {"link in code", "`[a](#b)`", "\\fB[a](#b)\\fR"},
      {"brackets alone", "a [b] c", "a [b] c"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Roff(tc.in), tc.want);
  }
}

TEST(Render, Page) {
  const auto got =
      Render(readTestdata("README.md"), {"tool", "v1.0-rc.1", "a tool for tests", "2026-01-02"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The comparison is byte for byte, which works because the date is an argument and not the
  // current day.
  EXPECT_EQ(*got, readTestdata("tool.1"));
}

TEST(Render, Refused) {
  const std::string readme = readTestdata("README.md");
  // Edits a fresh copy, at the first match only. Text that does not occur makes replace throw,
  // since find then returns npos, so a case cannot silently run on an unchanged README.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = readme;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Messages with "README: markdown:" pass on an error from Section; the others come from checks
  // on the blocks it returned. The two-tables case inserts before "## Logs" because that is where
  // the section with the exit statuses ends.
  const struct {
    std::string name, readme, message;
  } cases[] = {
      {"no description", replaced("## What it is", "## What"),
       "manpage: README: markdown: no section \"## What it is\""},
      {"no default column", replaced("| Default |", "| Fallback |"), "manpage: no column Default"},
      {"no exit table",
       replaced("| Status | When |\n|---|---|\n| 0 | a clean stop |\n| 1 | any failure |\n", ""),
       "manpage: section Signals and exit statuses has no table"},
      {"two tables", replaced("## Logs", "| a |\n\n## Logs"),
       "manpage: section Signals and exit statuses has more than one table"},
      {"table in the description", replaced("`tool` answers", "| a |\n\n`tool` answers"),
       "manpage: section What it is may hold only paragraphs"},
      {"no files", replaced("## Files", "## Paths"),
       "manpage: README: markdown: no section \"## Files\""},
      {"no metrics", replaced("### Metrics", "### Counts"),
       "manpage: README: markdown: no section \"### Metrics\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = Render(tc.readme, {"tool", "1", "t", "2026-01-02"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.message);
  }
}

}  // namespace
}  // namespace manpage
