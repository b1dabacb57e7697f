// Structure of the landing page and the three documentation guides, rendered at both mounts.
// The page under test comes first, proving its generated header self-contained.
#include "internal/site/landing_tessel.h"

// The other three pages, and what the checks use.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/site/agents_tessel.h"
#include "internal/site/docs_tessel.h"
#include "internal/site/editor_tessel.h"
#include "internal/site/release.h"
#include "internal/site/testutil/html.h"
#include "internal/site/testutil/page.h"
#include "internal/site/testutil/skeleton.h"
#include "internal/site/views.h"
#include "tessel/component.h"
#include "tessel/error.h"
#include "tessel/testutil/render.h"
#include "tessel/write.h"

namespace site {
namespace {

using testutil::Cat;
using testutil::Mounted;
using testutil::PageAt;
using testutil::PrefixedBase;

// anyExampleSite stands for an invented external article: an https URL on a reserved
// .example domain. The exact addresses are the page's choice, not a contract.
constexpr std::string_view anyExampleSite = "<any https .example URL>";

// The href keeps its leading '#'. checkPage strips it to get the bare id and uses it whole as a
// link, so "#api" gives both the id "api" and the expected link "#api".
struct navLink {
  std::string_view href, label;
};

// The string_view fields are filled from literals, so they outlive any copy of a case. The links
// field owns its strings because several of them are joined at run time from identity and release
// values.
struct pageCase {
  std::string_view name;
  tessel::ComponentFunc (*make)(PageView);
  std::string_view path;
  std::string_view title;
  std::string_view description;
  std::string_view currentLabel;  // the primary navigation item marked current
  // Empty for the landing page and "docs" for the three guides; it reaches CheckSkeleton
  // unchanged.
  std::optional<std::string_view> mainClass;
  std::string_view docsNavLabel;           // "" when the page has no in-page navigation
  std::vector<navLink> docsNav;            // in-page links, in order
  std::string_view articleTag;             // the docs-article container's element
  std::string_view sectionKey;             // attribute that names each section
  // Order and count both matter. In the guides the first docsNav target, such as "#model", is
  // missing from this list on purpose of the comparison: a section element carrying that id would
  // fail it.
  std::vector<std::string_view> sections;  // that attribute of every section in main
  // Listed in document order with repeats kept, so "/downloads/" stands twice for the landing
  // page. The docsNav links are left out because checkPage puts them in front itself.
  std::vector<std::string> links;          // every other link in main, root-mount form
};

// Builds the whole table anew on each call. A range-for directly over the call keeps the returned
// vector alive for the loop, so references to its cases hold inside the body but not after it.
std::vector<pageCase> pageCases() {
  const std::string tooling(identity::ToolingRepository);
  return {
      {
          "landing",
          Landing,
          "/",
          "Quorra Vesk — HTML-first template engine for Go",
          "An HTML-first, ahead-of-time template engine for Go. Write direct markup with typed "
          "Go, generate deterministic source, and ship only a small runtime.",
          "Overview",
          std::nullopt,
          "",
          {},
          "",
          "aria-labelledby",
          {"hero-heading", "working-model", "syntax-example", "dogfood-proof", "origin-story",
           "craft-principles", "security-summary", "founder-note", "current-boundary"},
          {"/tutorials/", "/downloads/", "/docs/", "/news/oskel-helper-moves-to-quorra-vesk/",
           std::string(anyExampleSite), std::string(anyExampleSite), std::string(anyExampleSite),
           std::string(anyExampleSite), "/docs/security/", std::string(identity::SourceBrowseURL),
           "/downloads/", "/docs/tutorial/", "/docs/editor/", "/docs/agents/"},
      },
      {
          "docs",
          Docs,
          "/docs/",
          "Technical guide — Quorra Vesk",
          "Technical guide to the Quorra Vesk compile-time template engine: syntax, "
          "composition, generated Go, and development loops.",
          "Docs",
          "docs",
          "On this page",
          {{"#model", "Model"},
           {"#syntax", "Syntax"},
           {"#composition", "Composition"},
           {"#api", "Generated API"},
           {"#workflow", "Development loops"},
           {"#limits", "Limitations"}},
          "div",
          "id",
          {"syntax", "composition", "api", "workflow", "limits"},
          {"/docs/tutorial/", "/docs/tutorial/application/", "/docs/editor/", "/docs/agents/",
           "/docs/security/", "/docs/project/"},
      },
      {
          "agents",
          Agents,
          "/docs/agents/",
          "Agent Skill — Quorra Vesk",
          "Install the portable Quorra Vesk Agent Skill for safe, pinned .tessel authoring, "
          "review, debugging, and security workflows.",
          "Docs",
          "docs",
          "Agent Skill guide",
          {{"#purpose", "Purpose"},
           {"#install", "Install"},
           {"#locations", "Locations"},
           {"#rules", "Safety rules"},
           {"#verify", "Verify"}},
          "article",
          "id",
          {"install", "locations", "rules", "verify"},
          {Cat(tooling, "/releases/tag/", release::SkillTag), "/docs/tutorial/", "/docs/editor/"},
      },
      {
          "editor",
          Editor,
          "/docs/editor/",
          "VS Code preview — Quorra Vesk",
          "Install the Quorra Vesk VS Code preview for .tessel highlighting, snippets, "
          "diagnostics, hover, symbols, completion, and definitions.",
          "Docs",
          "docs",
          "VS Code preview guide",
          {{"#status", "Status"},
           {"#compiler", "Compiler"},
           {"#install", "Install"},
           {"#features", "Features"},
           {"#trust", "Security"},
           {"#feedback", "Feedback"}},
          "article",
          "id",
          {"compiler", "install", "features", "trust", "feedback"},
          {Cat(tooling, "/releases/tag/", release::EditorTag), Cat(tooling, "/issues"),
           Cat("mailto:", identity::SecurityContact), "/docs/tutorial/", "/docs/agents/"},
      },
  };
}

// The size check comes first because it returns from this function on a mismatch, which keeps
// got[i] in range below. It does not stop the caller.
void expectLinks(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("link " + std::to_string(i));
    // The placeholder is looked for in the wanted list, not in the page, so each place that holds
    // it accepts its own address as long as it is https and passes IsReservedExternal.
    if (want[i] == anyExampleSite) {
      EXPECT_TRUE(got[i].starts_with("https://") && testutil::IsReservedExternal(got[i])) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

// An empty base means the root mount. The steps run from the page frame to the sections, then the
// in-page navigation, and last the links of main, whose expected list is built up along the way.
void checkPage(const pageCase& tc, std::string_view base, const std::string& html) {
  testutil::Document doc = testutil::Parse(html);
  testutil::CheckSkeleton({.path = tc.path,
                           .title = tc.title,
                           .description = tc.description,
                           .current = tc.currentLabel,
                           .mainClass = tc.mainClass},
                          base, html, doc);
  // A fatal assertion inside CheckSkeleton returns from that helper only. Without this return, the
  // [0] on the next line could index an empty result. The flag belongs to the whole running test,
  // so after one fatal failure later pages also stop here.
  if (testing::Test::HasFatalFailure()) return;
  const testutil::Token* main = testutil::FindAll(doc, "main")[0];

  std::vector<std::string> sections;
  for (const testutil::Token* t : testutil::FindAll(doc, "section")) {
    sections.push_back(testutil::Attr(*t, tc.sectionKey).value_or("<none>"));
  }
  // The conversion goes through the iterator-range constructor because a string_view does not turn
  // into a std::string implicitly.
  EXPECT_EQ(sections, std::vector<std::string>(tc.sections.begin(), tc.sections.end()));

  std::vector<std::string> wantLinks;
  // The landing page has no in-page navigation, so it skips this block, including the docs-article
  // check at its end. For a guide the block also puts the in-page links at the head of wantLinks,
  // since they are expected before the other links of main.
  if (!tc.docsNav.empty()) {
    std::vector<std::string_view> ids;
    // Drops the '#': "#syntax" becomes "syntax". An empty href would make substr throw, so each
    // docsNav entry needs at least that one character.
    for (const navLink& link : tc.docsNav) ids.push_back(link.href.substr(1));
    testutil::CheckDocsNav(doc, tc.docsNavLabel, ids);
    const testutil::Token* nav = testutil::FindByAttr(doc, "nav", "class", "docs-nav");
    ASSERT_NE(nav, nullptr);
    std::vector<std::string> labels;
    for (const testutil::Token* t : testutil::FindAllIn(doc, nav, "a")) {
      labels.push_back(testutil::InnerText(doc, t));
    }
    std::vector<std::string> wantLabels;
    for (const navLink& link : tc.docsNav) {
      wantLabels.emplace_back(link.label);
      // Added without Mounted, because a fragment link must read the same at both mounts.
      wantLinks.emplace_back(link.href);
    }
    EXPECT_EQ(labels, wantLabels);
    EXPECT_NE(testutil::FindByAttr(doc, tc.articleTag, "class", "docs-article"), nullptr);
  }
  for (const std::string& link : tc.links) {
    // The placeholder must pass through untouched, or expectLinks would no longer recognise it. At
    // the root mount the table's form is already the expected one.
    wantLinks.push_back(base.empty() || link == anyExampleSite ? link : Mounted(link));
  }
  // Only the links inside main are compared here; PrefixedMountMovesOnlySitePaths covers the
  // header and footer.
  expectLinks(testutil::HrefsIn(doc, main), wantLinks);
}

TEST(DocsPagesTest, Structure) {
  for (const pageCase& tc : pageCases()) {
    // The empty view is spelled out as std::string_view() so that both elements of the braced list
    // have one type.
    for (std::string_view base : {std::string_view(), PrefixedBase}) {
      SCOPED_TRACE(Cat(tc.name, " at \"", base, "\""));
      tessel::testutil::Rendered html = tessel::testutil::Render(tc.make(PageAt(base, tc.path)));
      // A render that fails can still leave part of the page in Body, so the error is checked
      // before anything is parsed.
      ASSERT_FALSE(html.Err) << html.Err.Message();
      checkPage(tc, base, html.Body);
    }
  }
}

// Every link of the document, header and footer included, either moves under the prefix
// (a site path) or stays exactly as it was (in-page and external links).
TEST(DocsPagesTest, PrefixedMountMovesOnlySitePaths) {
  for (const pageCase& tc : pageCases()) {
    SCOPED_TRACE(tc.name);
    tessel::testutil::Rendered root = tessel::testutil::Render(tc.make(PageAt("", tc.path)));
    tessel::testutil::Rendered prefixed =
        tessel::testutil::Render(tc.make(PageAt(PrefixedBase, tc.path)));
    ASSERT_TRUE(!root.Err && !prefixed.Err);
    std::vector<std::string> rootLinks = testutil::Hrefs(testutil::Parse(root.Body));
    std::vector<std::string> want;
    // The expected list comes from the page's own root render, not from the table, so a link added
    // to the header or footer is covered without an edit here.
    for (const std::string& href : rootLinks) want.push_back(Mounted(href));
    EXPECT_EQ(testutil::Hrefs(testutil::Parse(prefixed.Body)), want);
  }
}

// The markup case shows that existing entities get no special treatment: "<b>&amp;" becomes
// "&lt;b&gt;&amp;amp;", with the ampersand escaped again. The empty case shows that the separator
// and its trailing space stay when there is no version.
TEST(DocsPagesTest, DocsEyebrowEscapesVersion) {
  const struct {
    std::string_view name, version, want;
  } cases[] = {
      {"release", "v1.0.0-rc.1", "<p class=\"eyebrow\">Technical guide · v1.0.0-rc.1</p>"},
      {"markup", "<b>&amp;", "<p class=\"eyebrow\">Technical guide · &lt;b&gt;&amp;amp;</p>"},
      {"empty", "", "<p class=\"eyebrow\">Technical guide · </p>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PageView page = PageAt("", "/docs/");
    page.Version = tc.version;
    tessel::testutil::Rendered html = tessel::testutil::Render(Docs(page));
    ASSERT_FALSE(html.Err);
    // Searches the raw markup, not the parsed text, because the escaped form is the thing under
    // test.
    EXPECT_NE(html.Body.find(tc.want), std::string::npos);
  }
}

// The syntax reference shows the delimiters as text: the reader sees them, the document
// gains no processing instruction or element from them.
TEST(DocsPagesTest, DocsShowsTemplateFormsAsText) {
  tessel::testutil::Rendered html = tessel::testutil::Render(Docs(PageAt("", "/docs/")));
  ASSERT_FALSE(html.Err);
  testutil::Document doc = testutil::Parse(html.Body);
  // Takes the first table body of the page, so a table placed before the syntax reference would
  // change what is read. If there is none, at() throws and the test fails.
  const testutil::Token* tbody = testutil::FindAll(doc, "tbody").at(0);
  std::vector<std::string> forms;
  for (const testutil::Token* row : testutil::FindAllIn(doc, tbody, "tr")) {
    const testutil::Token* cell = testutil::FirstChild(doc, row);
    ASSERT_NE(cell, nullptr);
    // Reads the first element inside the row's first cell; the other columns are not compared.
    forms.push_back(testutil::InnerText(doc, testutil::FirstChild(doc, cell)));
  }
  EXPECT_EQ(forms, (std::vector<std::string>{"<?tessel go … ?>", "<? … ?>", "<?= expression ?>",
                                             "<?~ component ?>", "<?# … ?>"}));
}

TEST(LandingTest, OpenGraphAndCanonicalAgreeAtBothMounts) {
  for (std::string_view base : {std::string_view(), PrefixedBase}) {
    SCOPED_TRACE(base);
    tessel::testutil::Rendered html = tessel::testutil::Render(Landing(PageAt(base, "/")));
    ASSERT_FALSE(html.Err);
    testutil::Document doc = testutil::Parse(html.Body);
    // The expected og:url leaves out the base, so both mounts must name the same absolute address.
    const std::string origin = Cat(identity::SiteOrigin, "/");
    // The og:description has its own wording and differs from the meta description in pageCases,
    // so the two are changed separately.
    const struct {
      std::string_view property, content;
    } want[] = {
        {"og:type", "website"},
        {"og:title", "Quorra Vesk — HTML-first template engine for Go"},
        {"og:description",
         "Templates are ordinary HTML with occasional bursts of Go. Veskwright compiles them "
         "into typed, deterministic components."},
        {"og:url", origin},
    };
    for (const auto& og : want) {
      SCOPED_TRACE(og.property);
      const testutil::Token* meta = testutil::FindByAttr(doc, "meta", "property", og.property);
      ASSERT_NE(meta, nullptr);
      EXPECT_EQ(testutil::Attr(*meta, "content"), og.content);
    }
  }
}

TEST(LandingTest, CanonicalURLIsEscapedThenChecked) {
  PageView page = PageAt("", "/");
  page.CanonicalURL = Cat(identity::SiteOrigin, "/\"x");
  // The trailing "\">" belongs to the pattern: it shows that the attribute ends after the x, and
  // that the quote inside the value did not close it early.
  const std::string escaped = Cat(identity::SiteOrigin, "/&#34;x\">");
  tessel::testutil::Rendered html = tessel::testutil::Render(Landing(page));
  ASSERT_FALSE(html.Err);
  EXPECT_NE(html.Body.find("<meta property=\"og:url\" content=\"" + escaped), std::string::npos);
  EXPECT_NE(html.Body.find("<link rel=\"canonical\" href=\"" + escaped), std::string::npos);

  // An unsafe scheme passes attribute escaping in og:url and stops the render at the
  // canonical link, before any byte of its value.
  page.CanonicalURL = "javascript:alert(1)";
  tessel::testutil::Rendered refused = tessel::testutil::Render(Landing(page));
  // The error is matched by kind first, then by type, and the pointer is checked before Scheme is
  // read through it.
  ASSERT_TRUE(tessel::Is(refused.Err, tessel::ErrUnsafeURL));
  ASSERT_NE(refused.Err.As<tessel::URLSafetyError>(), nullptr);
  EXPECT_EQ(refused.Err.As<tessel::URLSafetyError>()->Scheme, "javascript");
  // The og:url tag is written before the canonical link, so it is already complete in the partial
  // body when the render stops.
  EXPECT_NE(refused.Body.find("<meta property=\"og:url\" content=\"javascript:alert(1)\">"),
            std::string::npos);
  // Pins the exact stopping point: the opening quote of href is the last byte written.
  EXPECT_TRUE(refused.Body.ends_with("<link rel=\"canonical\" href=\""));
}

}  // namespace
}  // namespace site
