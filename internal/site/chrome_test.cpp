// Tests of the shared chrome (style, header, footer) and of the two pages that are made of
// little else: the not-found page and the module metadata documents.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/site/not_found_tessel.h"
#include "internal/site/site_footer_tessel.h"
#include "internal/site/site_header_tessel.h"
#include "internal/site/site_style_tessel.h"
#include "internal/site/testutil/html.h"
#include "internal/site/testutil/page.h"
#include "internal/site/vanity_tessel.h"
#include "internal/site/views.h"
#include "tessel/component.h"
#include "tessel/testutil/render.h"
#include "tessel/write.h"

namespace site {
namespace {

using tessel::testutil::MustRender;
using testutil::PrefixedBase;

// The sample holds quotes, a non-ASCII letter and dash, a backslash and a comment, all of which
// escaping or reformatting could alter. The expected text adds only the line breaks around the
// element, two before it and one after.
TEST(SiteStyleTest, WrapsTheStyleSheetWithNothingAddedInside) {
  const std::string css = ":root { --ink: \"#111\"; }\n/* é — \\ */\nbody{margin:0}\n";
  std::string got = MustRender(SiteStyle(tessel::TrustCSS(css)));
  EXPECT_EQ(got, "\n\n<style>" + css + "</style>\n");
}

// navItem is what the header shows for one navigation link.
struct navItem {
  // The link's inner text as the parser returns it.
  std::string Label;
  std::string Href;
  // Set when aria-current is present with any value; headerOf checks the value itself.
  bool Current = false;
};

// headerOf renders the header and reads it back, checking its structure on the way.
std::vector<navItem> headerOf(std::string_view base, std::string_view current) {
  // Every header test goes through this function, so the structural checks below run again for
  // each mount and each key.
  std::string html = MustRender(SiteHeader(HeaderView{std::string(base), std::string(current)}));
  testutil::Document doc = testutil::Parse(html);
  EXPECT_EQ(testutil::CheckBalanced(doc), "");
  // The skip link must be the very first output, ahead of the header element, so that keyboard
  // users reach it before the navigation.
  EXPECT_TRUE(html.starts_with("\n<a class=\"skip-link\" href=\"#main\">Skip to content</a>\n"))
      << html;
  std::vector<const testutil::Token*> headers = testutil::FindAll(doc, "header");
  EXPECT_EQ(headers.size(), 1u);
  std::vector<const testutil::Token*> links = testutil::FindAll(doc, "a");
  EXPECT_EQ(links.size(), 9u);  // skip link, brand, seven items
  // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned. This
  // guard protects the indexing below, and the empty result then fails the caller's size
  // assertion.
  if (headers.size() != 1 || links.size() != 9) return {};
  EXPECT_EQ(testutil::Attr(*headers[0], "class"), "site-header");
  EXPECT_EQ(testutil::Attr(*links[1], "class"), "brand");
  // The brand leads to the overview of the current mount, not to the root of the host.
  EXPECT_EQ(testutil::Attr(*links[1], "href"), MountPath(base, "/"));
  EXPECT_EQ(testutil::InnerText(doc, links[1]), "Quorra Vesk");
  std::vector<const testutil::Token*> navs = testutil::FindAll(doc, "nav");
  EXPECT_EQ(navs.size(), 1u);
  // Guards navs[0], since the count check above lets the function continue after a failure.
  if (navs.size() == 1) {
    EXPECT_EQ(testutil::Attr(*navs[0], "aria-label"), "Primary navigation");
  }
  std::vector<navItem> items;
  // Starts at 2 because links[0] is the skip link and links[1] the brand; only navigation items go
  // into the result.
  for (std::size_t i = 2; i < links.size(); ++i) {
    const testutil::Token& a = *links[i];
    navItem item{testutil::InnerText(doc, &a), testutil::Attr(a, "href").value_or("<none>"),
                 testutil::HasAttr(a, "aria-current")};
    if (item.Current) {
      // The mark is exactly aria-current="page", right after the href.
      EXPECT_EQ(a.Attrs.size(), 2u);
      if (a.Attrs.size() == 2) {
        EXPECT_EQ(a.Attrs[0].Name, "href");
        EXPECT_EQ(a.Attrs[1].Name, "aria-current");
        EXPECT_EQ(a.Attrs[1].Value, "page");
      }
    } else {
      // An unmarked item carries its href alone. An aria-current="false" would count as a mark
      // here and fail the value check above.
      EXPECT_EQ(a.Attrs.size(), 1u);
    }
    items.push_back(item);
  }
  return items;
}

TEST(SiteHeaderTest, LinksTheSevenItemsUnderTheMount) {
  // Paths are written as seen from the root mount, in display order. MountPath turns them into the
  // expected links for each base, so this table serves both mounts.
  const std::vector<std::pair<std::string, std::string>> want = {{"Overview", "/"},
                                                                 {"Docs", "/docs/"},
                                                                 {"Tutorials", "/tutorials/"},
                                                                 {"Downloads", "/downloads/"},
                                                                 {"News", "/news/"},
                                                                 {"Security", "/docs/security/"},
                                                                 {"Project", "/docs/project/"}};
  // The empty view stands for the root mount.
  for (std::string_view base : {std::string_view(), PrefixedBase}) {
    SCOPED_TRACE(base);
    std::vector<navItem> items = headerOf(base, "");
    ASSERT_EQ(items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(items[i].Label, want[i].first);
      EXPECT_EQ(items[i].Href, MountPath(base, want[i].second));
    }
  }
}

TEST(SiteHeaderTest, MarksOnlyTheItemWhoseKeyMatchesExactly) {
  // The first seven rows give each item its own key; the others must mark nothing. Matching is by
  // key rather than label: "home" marks Overview while "overview" marks nothing, and a capital
  // letter or a trailing space is enough to miss.
  const struct {
    std::string_view current, marked;  // marked: the label of the marked item, or ""
  } cases[] = {
      {"home", "Overview"},
      {"docs", "Docs"},
      {"tutorials", "Tutorials"},
      {"downloads", "Downloads"},
      {"news", "News"},
      {"security", "Security"},
      {"project", "Project"},
      {"", ""},
      {"Docs", ""},
      {"news ", ""},
      {"blog", ""},
      {"overview", ""},
  };
  for (const auto& tc : cases) {
    for (std::string_view base : {std::string_view(), PrefixedBase}) {
      SCOPED_TRACE(std::string(tc.current) + " at " + std::string(base));
      std::vector<navItem> items = headerOf(base, tc.current);
      ASSERT_EQ(items.size(), 7u);
      std::string marked;
      // marked keeps only the last marked label, so the count is needed to notice two marks at
      // once.
      int count = 0;
      for (const navItem& item : items) {
        if (item.Current) {
          marked = item.Label;
          ++count;
        }
      }
      EXPECT_LE(count, 1);
      EXPECT_EQ(marked, tc.marked);
    }
  }
}

TEST(SiteFooterTest, HasFourParagraphsAndTheSameLinksAtBothMounts) {
  const std::string tolvern(identity::TolvernURL);
  std::string root = MustRender(SiteFooter(FooterView{"", tolvern}));
  std::string prefixed = MustRender(SiteFooter(FooterView{std::string(PrefixedBase), tolvern}));
  // Equal bytes show that the footer does not depend on the mount, which is why only the root
  // rendering is parsed below.
  EXPECT_EQ(root, prefixed);

  testutil::Document doc = testutil::Parse(root);
  EXPECT_EQ(testutil::CheckBalanced(doc), "");
  EXPECT_TRUE(root.starts_with("\n<footer class=\"site-footer\">")) << root;
  // Both links derive from the home page in the view, the project page first. The home page must
  // end in a slash, because "projects/tarnlow/" is appended directly.
  EXPECT_EQ(testutil::Hrefs(doc),
            (std::vector<std::string>{tolvern + "projects/tarnlow/", tolvern}));
  std::vector<const testutil::Token*> paragraphs = testutil::FindAll(doc, "p");
  // The paragraphs are indexed up to 3 below, so a different count has to end the test here.
  ASSERT_EQ(paragraphs.size(), 4u);
  EXPECT_EQ(testutil::InnerText(doc, paragraphs[0]),
            "Compiler v1.0.0-rc.1 · Runtime v1.0.0-rc.1 · Intended v1 contract frozen for "
            "public observation.");
  // Only the beginning is pinned, so text after this sentence can change without touching the
  // test.
  EXPECT_TRUE(testutil::InnerText(doc, paragraphs[1])
                  .starts_with("Built with Quorra Vesk—this site is compiled from .tessel too. "
                               "Long live Veskwright. "));
  std::vector<const testutil::Token*> spans = testutil::FindAll(doc, "span");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(testutil::Attr(*spans[0], "aria-hidden"), "true");
  EXPECT_EQ(testutil::InnerText(doc, paragraphs[2]),
            "Released with Tolvern Tarnlow: a reviewed artifact, an isolated healthy candidate, "
            "and an explicit rollback path.");
  std::string last = testutil::InnerText(doc, paragraphs[3]);
  // The name comes from the identity constant, so a changed identity does not need an edit here.
  EXPECT_NE(last.find(identity::Author), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with("my Tolvern homebase.")) << last;
}

// The not-found page, assembled from its documented pieces. The shared components are
// rendered on their own: their bytes are theirs, and tested above.
std::string wantNotFound(std::string_view base, std::string_view escapedPath,
                         const tessel::TrustedCSS& css) {
  // Starts from a std::string so that the + chain joins strings rather than literals. Style and
  // header are rendered with the page's own CSS and base, and the header gets an empty key because
  // no navigation item is current on this page. The path is inserted as given, so callers must
  // pass it already escaped.
  return std::string("\n") +
         "\n<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n  <meta "
         "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n  <meta "
         "name=\"robots\" content=\"noindex\">\n  " +
         MustRender(SiteStyle(css)) +
         "\n  <title>Not found — Quorra Vesk</title>\n</head>\n<body>\n  " +
         MustRender(SiteHeader(HeaderView{std::string(base), ""})) +
         "\n  <main id=\"main\">\n    <section class=\"hero\" "
         "aria-labelledby=\"not-found-heading\">\n      <div>\n        <p "
         "class=\"eyebrow\">404 · Not found</p>\n        <h1 id=\"not-found-heading\">This "
         "quorra came back empty.</h1>\n        <p class=\"lede\">Veskwright found no route "
         "matching <code>" +
         std::string(escapedPath) +
         "</code>.</p>\n        <div class=\"button-row\"><a class=\"button\" href=\"" +
         MountPath(base, "/") +
         "\">Return to the overview</a></div>\n      </div>\n    </section>\n  "
         "</main>\n</body>\n</html>\n";
}

TEST(NotFoundTest, WritesTheDocumentedBytes) {
  const tessel::TrustedCSS css = tessel::TrustCSS("body{color:#111}");
  // path is what the view receives and escaped is what the page must show. In the last row the
  // explicit length 4 counts the slash, the byte 0xFF, the NUL and the "x"; without it the view
  // would end at the NUL. The two bad bytes each become U+FFFD, written EF BF BD in UTF-8.
  const struct {
    std::string_view name, base, path, escaped;
  } cases[] = {
      {"root", "", "/nope", "/nope"},
      {"prefixed", "/quorra-vesk", "/quorra-vesk/nope", "/quorra-vesk/nope"},
      {"markup in the path", "", "/a<b>&\"'", "/a&lt;b&gt;&amp;&#34;&#39;"},
      {"invalid UTF-8 and NUL", "", std::string_view("/\xff\x00x", 4),
       "/\xEF\xBF\xBD\xEF\xBF\xBDx"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Building the std::string from the view keeps its length, so an embedded NUL reaches the
    // component.
    std::string got =
        MustRender(NotFound(NotFoundView{std::string(tc.base), std::string(tc.path), css}));
    EXPECT_EQ(got, wantNotFound(tc.base, tc.escaped, css));
    testutil::Document doc = testutil::Parse(got);
    EXPECT_EQ(testutil::CheckBalanced(doc), "");
    EXPECT_NE(testutil::FindByID(doc, "main"), nullptr);
    // Unlike the header, the shared footer is not part of this page.
    EXPECT_TRUE(testutil::FindAll(doc, "footer").empty());
    EXPECT_EQ(testutil::FindAll(doc, "a").size(), 10u);  // skip, brand, 7 items, overview
  }
}

// Takes from v only the CSS. The other values arrive separately in their escaped form, so the
// expectation does not depend on the escaping under test. module appears in both title and
// heading, and source in both the href and the link text, which means one escaped form has to be
// right in each place.
std::string wantVanity(const VanityView& v, std::string_view goImport, std::string_view module,
                       std::string_view kind, std::string_view source) {
  return std::string("\n") +
         "\n<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n  <meta "
         "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n  <meta "
         "name=\"robots\" content=\"noindex\">\n  <meta name=\"go-import\" content=\"" +
         std::string(goImport) + "\">\n  " + MustRender(SiteStyle(v.CSS)) + "\n  <title>" +
         std::string(module) +
         " — Go module metadata</title>\n</head>\n<body>\n  <main>\n    <h1>" +
         std::string(module) + "</h1>\n    <p>" + std::string(kind) +
         " module metadata for the current public prereleases.</p>\n    <p>Source: <a href=\"" +
         std::string(source) + "\">" + std::string(source) +
         "</a></p>\n  </main>\n</body>\n</html>\n";
}

TEST(VanityTest, WritesTheDocumentedBytes) {
  const tessel::TrustedCSS css = tessel::TrustCSS("main{max-width:40rem}");
  // Copies of the identity constants as std::string, so the go-import values below can be joined
  // with +.
  const std::string compiler(identity::CompilerModulePath);
  const std::string runtime(identity::RuntimeModulePath);
  const std::string repo(identity::SourceRepository);
  // A repository address with an ampersand, in raw form; the next constant is the same address as
  // it must appear in HTML.
  const std::string amp = "https://git.tolvern.example/a&b.git";
  const std::string ampEscaped = "https://git.tolvern.example/a&amp;b.git";
  // view holds the raw input and the four strings after it hold the expected HTML. In the last row
  // a double quote becomes &#34; in text and in attributes alike, so the source is written the
  // same way in both.
  const struct {
    std::string_view name;
    VanityView view;
    std::string goImport, module, kind, source;
  } cases[] = {
      {"compiler",
       {compiler, compiler + " git " + repo, "Compiler", repo, css},
       compiler + " git " + repo,
       compiler,
       "Compiler",
       repo},
      {"runtime",
       {runtime, runtime + " git " + repo + " tessel",
        "Apache-2.0 runtime; releases use tessel/vX.Y.Z tags", repo, css},
       runtime + " git " + repo + " tessel",
       runtime,
       "Apache-2.0 runtime; releases use tessel/vX.Y.Z tags",
       repo},
      {"ampersand in the repository",
       {compiler, compiler + " git " + amp, "Compiler", amp, css},
       compiler + " git " + ampEscaped,
       compiler,
       "Compiler",
       ampEscaped},
      {"markup in every field",
       {"<m>", "\"g\"", "<k>", "https://e.example/?q=\"<x>\"", css},
       "&#34;g&#34;",
       "&lt;m&gt;",
       "&lt;k&gt;",
       "https://e.example/?q=&#34;&lt;x&gt;&#34;"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got = MustRender(Vanity(tc.view));
    EXPECT_EQ(got, wantVanity(tc.view, tc.goImport, tc.module, tc.kind, tc.source));
    testutil::Document doc = testutil::Parse(got);
    EXPECT_EQ(testutil::CheckBalanced(doc), "");
    // The module document uses the shared style but neither the header nor the footer.
    EXPECT_TRUE(testutil::FindAll(doc, "header").empty());
    EXPECT_TRUE(testutil::FindAll(doc, "footer").empty());
  }
}

// A view can be built with a bad URL without complaint; the error appears only when the component
// is rendered. Header, footer, not-found page and module document each have at least one row.
TEST(ChromeTest, ARefusedURLFailsTheRender) {
  const tessel::TrustedCSS css = tessel::TrustCSS("");
  // In each row either scheme or reason is empty. A URL refused for its scheme reports that scheme
  // in lower case, so "DATA:" is expected as "data"; one whose scheme cannot be read reports a
  // reason instead. "1http" is such a case, since a URL scheme may not start with a digit.
  const struct {
    std::string_view name;
    tessel::ComponentFunc component;
    std::string_view scheme, reason;
  } cases[] = {
      {"footer with a script home page", SiteFooter(FooterView{"", "javascript:alert(1)//"}),
       "javascript", ""},
      {"footer with a data home page", SiteFooter(FooterView{"", "DATA:text/html,x"}), "data", ""},
      {"header under a scheme-like base", SiteHeader(HeaderView{"vbscript:", "home"}), "vbscript",
       ""},
      {"not-found page under a control character",
       NotFound(NotFoundView{"\x01/quorra-vesk", "/x", css}), "",
       "control characters are not allowed"},
      {"module document with a script source",
       Vanity(VanityView{"m", "m git x", "Compiler", "javascript:x", css}), "javascript", ""},
      {"module document with an ambiguous source",
       Vanity(VanityView{"m", "m git x", "Compiler", "1http://x", css}), "",
       "ambiguous scheme syntax"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Render is used instead of MustRender because both the error and the partial output are
    // examined.
    tessel::testutil::Rendered r = tessel::testutil::Render(tc.component);
    // Two views of the same error are checked: Is matches the general cause, and As gives access
    // to the details.
    ASSERT_TRUE(tessel::Is(r.Err, tessel::ErrUnsafeURL)) << r.Err.Message();
    const tessel::URLSafetyError* detail = r.Err.As<tessel::URLSafetyError>();
    // detail is dereferenced next, so a null pointer must end the test here.
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Scheme, tc.scheme);
    EXPECT_EQ(detail->Reason, tc.reason);
    // Output written before the failure stays in the body, which therefore ends at the opening
    // quote of the attribute.
    EXPECT_TRUE(r.Body.ends_with("href=\"")) << r.Body;  // nothing after the refused value
  }
}

TEST(ChromeTest, ReturnsTheFirstWriteErrorUnchanged) {
  const tessel::Error injected = tessel::Error::New("connection reset");
  const tessel::TrustedCSS css = tessel::TrustCSS("p{}");
  // The not-found page contains the style and the header, and the module document contains the
  // style, so errors raised inside nested components are covered without rows of their own. The
  // footer is in neither page and needs its own row.
  const struct {
    std::string_view name;
    tessel::ComponentFunc component;
  } cases[] = {
      {"not-found page", NotFound(NotFoundView{"/quorra-vesk", "/quorra-vesk/x", css})},
      {"module document",
       Vanity(VanityView{"m", "m git x", "Compiler", "https://e.example/", css})},
      {"footer", SiteFooter(FooterView{"", std::string(identity::TolvernURL)})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Passes the injected error itself, so the helper has the exact value to compare with.
    tessel::testutil::CheckWriteFailures(tc.component, injected, 200);
  }
}

}  // namespace
}  // namespace site
