// Structural tests of the security, project and news pages: the skeleton every page
// shares, links that follow the mount, in-page navigation that lands somewhere, and the
// news dates and titles that must agree between the index, the table and the articles.
// One page's generated header comes first, proving it self-contained.
#include "internal/site/security_tessel.h"

// The other pages, and what the checks use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/site/news_beta1_tessel.h"
#include "internal/site/news_beta2_tessel.h"
#include "internal/site/news_index_tessel.h"
#include "internal/site/news_oskel_migration_tessel.h"
#include "internal/site/news_rc1_tessel.h"
#include "internal/site/project_tessel.h"
#include "internal/site/release.h"
#include "internal/site/testutil/html.h"
#include "internal/site/testutil/page.h"
#include "internal/site/testutil/skeleton.h"
#include "internal/site/views.h"
#include "tessel/component.h"
#include "tessel/error.h"
#include "tessel/testutil/render.h"

namespace site {
namespace {

using tessel::testutil::MustRender;
using testutil::Children;
using testutil::Document;
using testutil::FindAllIn;
using testutil::FindByAttr;
using testutil::FirstChild;
using testutil::HrefOf;
using testutil::PageAt;
using testutil::PrefixedBase;
using testutil::TextOf;
using testutil::Token;

// routes are the site paths (at the root mount) a page may link to.
const std::set<std::string, std::less<>> routes = {
    "/",
    "/docs/",
    "/docs/agents/",
    "/docs/editor/",
    "/tutorials/",
    "/downloads/",
    "/docs/tutorial/",
    "/docs/tutorial/application/",
    "/docs/security/",
    "/docs/project/",
    "/news/",
    "/news/feed.xml",
    "/news/v1-rc1-native-macos-and-linux/",
    "/news/oskel-helper-moves-to-quorra-vesk/",
    "/news/beta-2-language-intelligence/",
    "/news/beta-1-first-public-release/",
};

// Assigning through a reference to the base class fills just the PageView part of the view. The
// entries come in by value and are moved, so a caller's own vector is left as it was, and their
// order is kept.
NewsIndexView newsIndexOf(const PageView& p, std::vector<NewsEntry> entries) {
  NewsIndexView v;
  static_cast<PageView&>(v) = p;
  v.Entries = std::move(entries);
  return v;
}

// A std::function is used, not a plain function pointer, so that cases can adapt their page: the
// news index needs a NewsIndexView built from the PageView, while the other pages take the
// PageView directly.
struct PageCase {
  std::string_view name;
  std::string_view path;
  std::function<tessel::ComponentFunc(const PageView&)> make;
  std::string_view title;
  std::string_view description;
  std::string_view currentLabel;          // the marked item of the primary navigation
  bool feed;                              // whether the head carries the news feed link
  // Bare ids without '#'. An empty list means that checkSkeleton skips the in-page navigation
  // check, as it does for the news pages.
  std::vector<std::string_view> anchors;  // the in-page navigation, in order
};

// The table is built once, on the first call, and lives until the program ends. That is what lets
// caseAt hand out references into it. The news index case calls NewsEntries again each time its
// make runs.
const std::vector<PageCase>& pageCases() {
  static const std::vector<PageCase> cases = {
      {"security",
       "/docs/security/",
       [](const PageView& p) { return Security(p); },
       "Security model and evidence — Quorra Vesk",
       "The Quorra Vesk trust boundary, demonstrated controls, known limits, evidence, and "
       "private vulnerability-reporting process.",
       "Security",
       false,
       {"status", "boundary", "controls", "contexts", "trusted", "limits", "evidence",
        "reporting"}},
      {"project",
       "/docs/project/",
       [](const PageView& p) { return Project(p); },
       "Project and stewardship — Quorra Vesk",
       "Quorra Vesk identity, craft principles, licensing, independent stewardship, "
       "contribution, and accessibility commitments.",
       "Project",
       false,
       {"identity", "principles", "licenses", "stewardship", "contributing", "accessibility"}},
      {"news index",
       "/news/",
       [](const PageView& p) { return NewsIndex(newsIndexOf(p, NewsEntries())); },
       "News and dev notes — Quorra Vesk",
       "Human development notes, release news, and carefully explained decisions from the "
       "Quorra Vesk project.",
       "News",
       true,
       {}},
      {"rc1",
       "/news/v1-rc1-native-macos-and-linux/",
       [](const PageView& p) { return NewsRC1(p); },
       "The v1 release candidate reaches macOS and Linux — Quorra Vesk",
       "Quorra Vesk v1.0.0-rc.1 freezes the intended v1 contract and publishes native, "
       "verifiable releases for Linux amd64 and Apple Silicon macOS.",
       "News",
       true,
       {}},
      {"oskel migration",
       "/news/oskel-helper-moves-to-quorra-vesk/",
       [](const PageView& p) { return NewsOskelMigration(p); },
       "Oskel Helper moved to Quorra Vesk — Quorra Vesk",
       "Oskel Helper moved 47 page families and 106 components from html/template to Quorra "
       "Vesk with deterministic generation, differential checks, and a reversible blue-green "
       "launch.",
       "News",
       true,
       {}},
      {"beta2",
       "/news/beta-2-language-intelligence/",
       [](const PageView& p) { return NewsBeta2(p); },
       "Language intelligence joins the path — Quorra Vesk",
       "Veskwright Beta 2 adds editor-neutral language intelligence, alongside the first "
       "Quorra Vesk Agent Skill and VS Code preview.",
       "News",
       true,
       {}},
      {"beta1",
       "/news/beta-1-first-public-release/",
       [](const PageView& p) { return NewsBeta1(p); },
       "The first public beta is alive — Quorra Vesk",
       "Quorra Vesk v1.0.0-beta.1 became the first installable public release for "
       "classrooms, learning, prototypes, and evaluation.",
       "News",
       true,
       {}},
  };
  return cases;
}

// checkSkeleton checks the frame of the page and, on a guide, its in-page navigation.
void checkSkeleton(const PageCase& tc, std::string_view base, const std::string& html) {
  Document doc = testutil::Parse(html);
  // The main class is fixed at "docs" because the security, project and news pages are all
  // expected to carry it; a page with another class would need its own field in PageCase.
  testutil::CheckSkeleton({.path = tc.path,
                           .title = tc.title,
                           .description = tc.description,
                           .current = tc.currentLabel,
                           .mainClass = "docs",
                           .feed = tc.feed},
                          base, html, doc);
  // The navigation label is fixed too, so a page that lists anchors must call its navigation "On
  // this page".
  if (!tc.anchors.empty()) testutil::CheckDocsNav(doc, "On this page", tc.anchors);
  // A note on these pages is Veskwright's, and opens with the speaker.
  for (const Token* aside : testutil::FindAll(doc, "aside")) {
    EXPECT_EQ(testutil::Attr(*aside, "class"), "vesk-note");
    EXPECT_EQ(testutil::Attr(*aside, "aria-label"), "Veskwright's note");
    const Token* first = FirstChild(doc, aside);
    // Guards the read of Name below. A failure here leaves checkSkeleton, but the calling loop
    // still goes on to the next mount and page.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Name, "strong");
  }
}

TEST(PolicyNewsPages, SkeletonAtBothMounts) {
  for (const PageCase& tc : pageCases()) {
    SCOPED_TRACE(tc.name);
    for (std::string_view base : {std::string_view(), PrefixedBase}) {
      // PageAt receives the case's root-mount path together with the base, so one table row serves
      // both mounts.
      checkSkeleton(tc, base, MustRender(tc.make(PageAt(base, tc.path))));
    }
  }
}

// Renders each page at both mounts and pairs the links by position. What a link must do under the
// prefix depends on its first character: '#' stays as it is, '/' moves, and the rest stays and
// must be a reserved external address.
TEST(PolicyNewsPages, LinksFollowTheMount) {
  for (const PageCase& tc : pageCases()) {
    SCOPED_TRACE(tc.name);
    Document root = testutil::Parse(MustRender(tc.make(PageAt("", tc.path))));
    Document prefixed = testutil::Parse(MustRender(tc.make(PageAt(PrefixedBase, tc.path))));
    std::vector<std::string> rootLinks = testutil::Hrefs(root);
    std::vector<std::string> prefixedLinks = testutil::Hrefs(prefixed);
    // Equal counts make it valid to index both lists with the same i in the loop.
    ASSERT_EQ(rootLinks.size(), prefixedLinks.size());
    ASSERT_EQ(rootLinks.size(), testutil::FindAll(root, "a").size()) << "an a without href";
    for (std::size_t i = 0; i < rootLinks.size(); ++i) {
      const std::string& href = rootLinks[i];
      SCOPED_TRACE(href);
      if (href.starts_with("#")) {
        EXPECT_EQ(prefixedLinks[i], href);
        // The target is looked up in the root render: "#limits" needs an element with the id
        // "limits".
        EXPECT_NE(testutil::FindByID(root, href.substr(1)), nullptr);
      } else if (href.starts_with("/")) {
        // The match is on the exact string in root-mount form. A path without its trailing slash,
        // or one with a fragment such as "/docs/#api", is not in the set and fails. A newly linked
        // page therefore needs an entry in routes first.
        EXPECT_TRUE(routes.contains(href)) << "no page at " << href;
        EXPECT_EQ(prefixedLinks[i], MountPath(PrefixedBase, href));
      } else {
        // Mail addresses take this branch as well, because the security page links to one with
        // "mailto:".
        EXPECT_EQ(prefixedLinks[i], href);
        EXPECT_TRUE(testutil::IsReservedExternal(href));
      }
    }
  }
}

// None of these pages reads the view's Version; those that name a release name it literally.
TEST(PolicyNewsPages, VersionDoesNotReachThePage) {
  for (const PageCase& tc : pageCases()) {
    SCOPED_TRACE(tc.name);
    PageView other = PageAt("", tc.path);
    other.Version = "v9.9.9-other";
    // Compares the full output byte by byte, so a version that appeared in an attribute or in the
    // head would also be caught.
    EXPECT_EQ(MustRender(tc.make(other)), MustRender(tc.make(PageAt("", tc.path))));
  }
}

TEST(PolicyNewsPages, FirstWriteErrorEndsTheRender) {
  const tessel::Error injected = tessel::Error::New("sink refused");
  for (const PageCase& tc : pageCases()) {
    SCOPED_TRACE(tc.name);
    // The component is handed over without being rendered first, so the helper drives the writes
    // itself. One injected error value serves all the pages, each at the prefixed mount.
    tessel::testutil::CheckWriteFailures(tc.make(PageAt(PrefixedBase, tc.path)), injected, 10000);
  }
}

// The slug is the key of a case. Dates cannot serve as one, because two articles share August 12,
// 2026. The headline ends in a period, while the document title and the title in the news table do
// not.
struct ArticleCase {
  std::string_view slug;
  std::string_view datetime;
  std::string_view date;
  std::string_view headline;
};

// These values are written out apart from NewsEntries, so a changed date or title must be edited
// here, in the news table and in the article together. Each slug also needs a row in pageCases, or
// caseAt reports a failure.
const ArticleCase articleCases[] = {
    {"v1-rc1-native-macos-and-linux", "2026-08-24", "August 24, 2026",
     "The v1 release candidate reaches macOS and Linux."},
    {"oskel-helper-moves-to-quorra-vesk", "2026-08-14", "August 14, 2026",
     "Oskel Helper moved to Quorra Vesk."},
    {"beta-2-language-intelligence", "2026-08-12", "August 12, 2026",
     "Language intelligence joins the path."},
    {"beta-1-first-public-release", "2026-08-12", "August 12, 2026",
     "The first public beta is alive."},
};

// Always returns a valid reference. For an unknown path it records a failure and falls back to the
// first case, because gtest's fatal assertions cannot be used in a function that returns a value.
// The test then continues with the wrong page but is already marked as failed.
const PageCase& caseAt(std::string_view path) {
  for (const PageCase& tc : pageCases()) {
    if (tc.path == path) return tc;
  }
  ADD_FAILURE() << "no page case for " << path;
  return pageCases().front();
}

// Each article carries its own date and headline; they must agree with the news table that
// feeds the index and the feed, and with the document title.
TEST(NewsArticles, DateAndHeadlineAgreeWithTheNewsTable) {
  const std::vector<NewsEntry> entries = NewsEntries();
  for (const ArticleCase& ac : articleCases) {
    SCOPED_TRACE(ac.slug);
    // Rebuilds the site path from the slug: "beta-1-first-public-release" gives
    // "/news/beta-1-first-public-release/", which must equal the path in pageCases, both slashes
    // included.
    const PageCase& tc = caseAt("/news/" + std::string(ac.slug) + "/");
    for (std::string_view base : {std::string_view(), PrefixedBase}) {
      SCOPED_TRACE(base);
      Document doc = testutil::Parse(MustRender(tc.make(PageAt(base, tc.path))));
      const Token* article = FindByAttr(doc, "article", "class", "news-article");
      ASSERT_NE(article, nullptr);
      std::vector<const Token*> parts = Children(doc, article);
      // Four is the least an article can have: the eyebrow, the headline, the lede and one
      // section. It also makes parts[0] to parts[2] valid below.
      ASSERT_GE(parts.size(), 4u);
      EXPECT_EQ(parts[0]->Name, "p");
      EXPECT_EQ(testutil::Attr(*parts[0], "class"), "eyebrow");
      EXPECT_EQ(parts[1]->Name, "h1");
      EXPECT_EQ(parts[2]->Name, "p");
      EXPECT_EQ(testutil::Attr(*parts[2], "class"), "lede");
      // From the fourth child on, an article may hold nothing but plain sections, each opening
      // with an h2. A note or a list placed directly in the article would fail here.
      for (std::size_t i = 3; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i]->Name, "section");
        EXPECT_TRUE(parts[i]->Attrs.empty());
        const Token* heading = FirstChild(doc, parts[i]);
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->Name, "h2");
      }

      std::vector<const Token*> eyebrowLinks = FindAllIn(doc, parts[0], "a");
      ASSERT_EQ(eyebrowLinks.size(), 1u);
      // The link back to the index follows the mount, while the dates and the headline must be the
      // same at both.
      EXPECT_EQ(HrefOf(eyebrowLinks[0]), MountPath(base, "/news/"));
      EXPECT_EQ(TextOf(doc, eyebrowLinks[0]), "News");
      // The text of the whole paragraph joins the link, the separator and the time element, as in
      // "News · August 24, 2026". The checks around it make sure that the link and the date sit in
      // their own elements.
      EXPECT_EQ(TextOf(doc, parts[0]), "News · " + std::string(ac.date));
      std::vector<const Token*> times = FindAllIn(doc, parts[0], "time");
      ASSERT_EQ(times.size(), 1u);
      EXPECT_EQ(testutil::Attr(*times[0], "datetime"), ac.datetime);
      EXPECT_EQ(TextOf(doc, times[0]), ac.date);
      EXPECT_EQ(TextOf(doc, parts[1]), ac.headline);
      // Cuts the last character of the headline and adds the site name: "The first public beta is
      // alive." gives "The first public beta is alive — Quorra Vesk". This relies on the headline
      // ending in exactly one period.
      EXPECT_EQ(std::string(ac.headline.substr(0, ac.headline.size() - 1)) + " — Quorra Vesk",
                tc.title);

      auto entry = std::find_if(entries.begin(), entries.end(),
                                [&](const NewsEntry& e) { return e.Slug == ac.slug; });
      // Must hold before entry is dereferenced in the lines below.
      ASSERT_NE(entry, entries.end()) << "the news table lacks this article";
      EXPECT_EQ(entry->PublishedMachine, ac.datetime);
      EXPECT_EQ(entry->PublishedDisplay, ac.date);
      // The same period rule seen from the other side: the table's title gains one to match the
      // headline.
      EXPECT_EQ(entry->Title + ".", ac.headline);
    }
  }
}

// The release article and the downloads page must show the same digests for the artefacts.
TEST(NewsArticles, RC1ShowsTheArtefactDigests) {
  const PageCase& tc = caseAt("/news/v1-rc1-native-macos-and-linux/");
  Document doc = testutil::Parse(MustRender(tc.make(PageAt("", tc.path))));
  std::vector<std::string> codes;
  // Collects the full text of each code element. A digest must later equal one of these texts
  // exactly, so it cannot share its element with a file name or be split over two.
  for (const Token* c : testutil::FindAll(doc, "code")) codes.push_back(TextOf(doc, c));
  for (std::string_view digest : {release::MacOSDiskImageSHA256, release::LinuxArchiveSHA256}) {
    SCOPED_TRACE(digest);
    // A SHA-256 digest is 256 bits, and one hex digit holds 4 of them, which gives 64 characters.
    // The next check allows lowercase digits only, so one written in capitals would fail.
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_NE(std::find(codes.begin(), codes.end(), digest), codes.end());
  }
}

// A button is a link of class "button" that shares its paragraph only with other buttons.
TEST(NewsArticles, ButtonsStandAloneInTheirParagraph) {
  for (const ArticleCase& ac : articleCases) {
    SCOPED_TRACE(ac.slug);
    const PageCase& tc = caseAt("/news/" + std::string(ac.slug) + "/");
    Document doc = testutil::Parse(MustRender(tc.make(PageAt("", tc.path))));
    // Counts the children of the paragraphs that hold a button, to be compared with the number of
    // button links in the whole page. With two buttons in one paragraph and a third outside, the
    // counts are 2 and 3 and the test fails. An article without buttons passes with 0 and 0.
    int buttons = 0;
    for (const Token* p : testutil::FindAll(doc, "p")) {
      std::vector<const Token*> inside = Children(doc, p);
      bool holdsButton = std::any_of(inside.begin(), inside.end(), [](const Token* c) {
        return testutil::Attr(*c, "class") == "button";
      });
      // Ordinary paragraphs, with or without links, are not restricted.
      if (!holdsButton) continue;
      for (const Token* c : inside) {
        // Counts the child before checking it, so a stray element beside a button also upsets the
        // final comparison.
        ++buttons;
        EXPECT_EQ(c->Name, "a");
        EXPECT_EQ(testutil::Attr(*c, "class"), "button");
      }
    }
    std::size_t all = 0;
    for (const Token* a : testutil::FindAll(doc, "a")) {
      if (testutil::Attr(*a, "class") == "button") ++all;
    }
    EXPECT_EQ(static_cast<std::size_t>(buttons), all) << "a button outside a paragraph";
  }
}

TEST(NewsIndexPage, ListsEntriesInTheGivenOrder) {
  // Oldest first and with a shared date: the page must keep this order, not sort it.
  std::vector<NewsEntry> entries = NewsEntries();
  // Works on a local copy; the view built for each mount gets its own copy of this reversed list.
  std::reverse(entries.begin(), entries.end());
  for (std::string_view base : {std::string_view(), PrefixedBase}) {
    SCOPED_TRACE(base);
    Document doc =
        testutil::Parse(MustRender(NewsIndex(newsIndexOf(PageAt(base, "/news/"), entries))));
    const Token* list = FindByAttr(doc, "div", "class", "news-list");
    ASSERT_NE(list, nullptr);
    std::vector<const Token*> cards = Children(doc, list);
    // One card for each entry, which makes entries[i] valid for every card.
    ASSERT_EQ(cards.size(), entries.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
      const NewsEntry& e = entries[i];
      // The slug in the trace tells which entry a failed card belongs to.
      SCOPED_TRACE(e.Slug);
      EXPECT_EQ(cards[i]->Name, "article");
      std::vector<const Token*> parts = Children(doc, cards[i]);
      // A card is exactly a date line, a linked title and a summary, in that order, so an extra
      // element in the template needs a change here.
      ASSERT_EQ(parts.size(), 3u);
      EXPECT_EQ(parts[0]->Name, "p");
      EXPECT_EQ(testutil::Attr(*parts[0], "class"), "meta");
      std::vector<const Token*> times = FindAllIn(doc, parts[0], "time");
      ASSERT_EQ(times.size(), 1u);
      EXPECT_EQ(testutil::Attr(*times[0], "datetime"), e.PublishedMachine);
      EXPECT_EQ(TextOf(doc, times[0]), e.PublishedDisplay);
      EXPECT_EQ(parts[1]->Name, "h3");
      std::vector<const Token*> links = FindAllIn(doc, parts[1], "a");
      ASSERT_EQ(links.size(), 1u);
      EXPECT_EQ(HrefOf(links[0]), MountPath(base, "/news/" + e.Slug + "/"));
      // Checked in root-mount form whatever the base, since routes holds unprefixed paths. A news
      // entry added without its route fails here.
      EXPECT_TRUE(routes.contains("/news/" + e.Slug + "/")) << "no article page for this entry";
      EXPECT_EQ(TextOf(doc, links[0]), e.Title);
      EXPECT_EQ(parts[2]->Name, "p");
      EXPECT_EQ(TextOf(doc, parts[2]), e.Summary);
    }
  }
}

TEST(NewsIndexPage, ResourcesAndLatestNotes) {
  for (std::string_view base : {std::string_view(), PrefixedBase}) {
    SCOPED_TRACE(base);
    Document doc =
        testutil::Parse(MustRender(NewsIndex(newsIndexOf(PageAt(base, "/news/"), NewsEntries()))));
    const Token* layout = FindByAttr(doc, "div", "class", "docs-layout news-layout");
    ASSERT_NE(layout, nullptr);
    const Token* nav = FindByAttr(doc, "nav", "aria-label", "News resources");
    ASSERT_NE(nav, nullptr);
    EXPECT_EQ(testutil::Attr(*nav, "class"), "docs-nav");
    std::vector<std::string> got;
    // Text and address are joined into one string, as in "Atom feed /news/feed.xml", so a single
    // comparison covers the labels, the targets and their order.
    for (const Token* a : FindAllIn(doc, nav, "a")) got.push_back(TextOf(doc, a) + " " + HrefOf(a));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "Atom feed " + MountPath(base, "/news/feed.xml"),
                       "Technical guide " + MountPath(base, "/docs/"),
                       "Public source " + std::string(identity::SourceBrowseURL),
                   }));
    // The section takes its accessible name from the element with the id "latest-news", so the
    // lookups below confirm that this id exists and belongs to the h2. Renaming the id means
    // changing both places in the template.
    const Token* section = FindByAttr(doc, "section", "aria-labelledby", "latest-news");
    ASSERT_NE(section, nullptr);
    const Token* heading = testutil::FindByID(doc, "latest-news");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->Name, "h2");
    EXPECT_EQ(TextOf(doc, heading), "Latest notes");
  }
}

// With no entries the page still renders the list container and its heading, so the layout does
// not depend on there being news.
TEST(NewsIndexPage, NoEntriesLeavesAnEmptyList) {
  std::string html = MustRender(NewsIndex(newsIndexOf(PageAt("", "/news/"), {})));
  Document doc = testutil::Parse(html);
  // CheckBalanced reports a problem as text, so an empty string means that it found none.
  ASSERT_EQ(testutil::CheckBalanced(doc), "");
  const Token* list = FindByAttr(doc, "div", "class", "news-list");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(Children(doc, list).empty());
  // Template whitespace between the tags is allowed; any other character would be a leftover of a
  // card or a message.
  EXPECT_EQ(TextOf(doc, list).find_first_not_of(" \n"), std::string::npos);
  EXPECT_EQ(TextOf(doc, testutil::FindByID(doc, "latest-news")), "Latest notes");
}

TEST(NewsIndexPage, EntryValuesStayText) {
  // Each field carries characters that mean something in HTML. The quote in the machine date would
  // end the datetime attribute and start an onmouseover one if it were written raw; the tags in
  // the display date and the title would become elements.
  NewsEntry hostile{"beta-1-first-public-release", "2026-08-12\" onmouseover=\"x",
                    "<i>August</i> 12", "Tags & <b>bold</b> claims", "a < b && c > d"};
  std::string html = MustRender(NewsIndex(newsIndexOf(PageAt("", "/news/"), {hostile})));
  Document doc = testutil::Parse(html);
  ASSERT_EQ(doc.Error, "");
  ASSERT_EQ(testutil::CheckBalanced(doc), "");
  // Looks at the whole page, not just the card, so this also requires that the template itself
  // uses no b or i elements.
  EXPECT_TRUE(testutil::FindAll(doc, "b").empty());
  EXPECT_TRUE(testutil::FindAll(doc, "i").empty());
  std::vector<const Token*> times = testutil::FindAll(doc, "time");
  ASSERT_EQ(times.size(), 1u);
  // The parsed value must equal the original, quote included, which shows that escaping changed
  // how the value is written and not what it says.
  EXPECT_EQ(testutil::Attr(*times[0], "datetime"), hostile.PublishedMachine);
  EXPECT_FALSE(testutil::HasAttr(*times[0], "onmouseover"));
  EXPECT_EQ(TextOf(doc, times[0]), hostile.PublishedDisplay);
  const Token* list = FindByAttr(doc, "div", "class", "news-list");
  ASSERT_NE(list, nullptr);
  // Limited to the list, because the rest of the page has links of its own.
  std::vector<const Token*> titles = FindAllIn(doc, list, "a");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(TextOf(doc, titles[0]), hostile.Title);
  // Also pins the written form, where the ampersand and the angle brackets appear as entities.
  EXPECT_NE(html.find("Tags &amp; &lt;b&gt;bold&lt;/b&gt; claims"), std::string::npos);
}

TEST(SecurityPage, ReportingLinks) {
  for (std::string_view base : {std::string_view(), PrefixedBase}) {
    SCOPED_TRACE(base);
    Document doc = testutil::Parse(MustRender(Security(PageAt(base, "/docs/security/"))));
    const Token* reporting = testutil::FindByID(doc, "reporting");
    ASSERT_NE(reporting, nullptr);
    std::vector<std::string> got;
    for (const Token* a : FindAllIn(doc, reporting, "a")) {
      got.push_back(TextOf(doc, a) + " " + HrefOf(a));
    }
    const std::string contact(identity::SecurityContact);
    // Exactly four links are expected, and the count must hold before got is indexed.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], contact + " mailto:" + contact);
    // The start and the end of the address are fixed and the part between is left open, so the
    // path to the file within the repository may change without breaking the test.
    EXPECT_TRUE(got[1].starts_with("security policy " + std::string(identity::SourceBrowseURL)));
    EXPECT_TRUE(got[1].ends_with("/SECURITY.md"));
    // security.txt lives at the root of the origin, whatever the mount.
    EXPECT_EQ(got[2],
              "security.txt " + std::string(identity::SiteOrigin) + "/.well-known/security.txt");
    // The one link of the four that depends on the mount.
    EXPECT_EQ(got[3], "the technical guide " + MountPath(base, "/docs/"));
    const Token* eyebrow = FindByAttr(doc, "p", "class", "eyebrow");
    // The version here is literal text in the page. VersionDoesNotReachThePage shows that it does
    // not come from the view, so a new release means editing the page and this line.
    EXPECT_EQ(TextOf(doc, eyebrow), "Security model · compiler v1.0.0-rc.1");
  }
}

TEST(ProjectPage, StewardshipAndJapaneseWords) {
  PageView view = PageAt("", "/docs/project/");
  // A value set just for this test, so finding it in the link proves that the address was read
  // from the view and not written into the template.
  view.TolvernURL = "https://home.example/maker/";
  Document doc = testutil::Parse(MustRender(Project(view)));
  const Token* stewardship = testutil::FindByID(doc, "stewardship");
  ASSERT_NE(stewardship, nullptr);
  std::vector<const Token*> links = FindAllIn(doc, stewardship, "a");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(HrefOf(links[0]), view.TolvernURL);
  EXPECT_EQ(TextOf(doc, links[0]), "Tolvern");

  std::vector<std::string> words;
  for (const Token* span : testutil::FindAll(doc, "span")) {
    // Picks spans by their language mark and keeps document order, so a Japanese word that lost
    // its lang attribute would be missing from the list.
    if (testutil::Attr(*span, "lang") == "ja") words.push_back(TextOf(doc, span));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"金継ぎ", "侘び・寂び", "もったいない", "間（ま）"}));

  const Token* terms = FindByAttr(doc, "dl", "class", "definition-list");
  ASSERT_NE(terms, nullptr);
  // Counts the direct children of the list, not pairs of term and definition.
  EXPECT_EQ(Children(doc, terms).size(), 6u);
}

// The page refuses a home page URL that the URL rule rejects instead of writing it.
TEST(ProjectPage, UnsafeTolvernURLFailsTheRender) {
  PageView view = PageAt("", "/docs/project/");
  view.TolvernURL = "javascript:alert(1)//";
  tessel::testutil::Rendered r = tessel::testutil::Render(Project(view));
  EXPECT_TRUE(tessel::Is(r.Err, tessel::ErrUnsafeURL)) << r.Err.Message();
  // The body holds what was written before the render stopped, and no part of it may contain the
  // refused scheme. So the address must not appear earlier in the page either, unlike on the
  // landing page, where og:url shows such a value before the render ends.
  EXPECT_EQ(r.Body.find("javascript:"), std::string::npos);
}

}  // namespace
}  // namespace site
