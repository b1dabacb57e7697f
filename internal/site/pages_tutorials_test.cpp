/*
 * Renders pages to HTML strings, parses them back into tokens and compares them with tables of
 * expected facts. The table-driven tests take their rows from pageCases, build a PageView with
 * PageAt and pass it to the row's make function. The markup then goes to checkPage, which walks
 * from the skeleton inwards and calls checkAnchor per navigation entry, or to codeText and plain
 * string searches. The tests of single pages read definition lists through definitions and find
 * links through findText. The only shared state is the constant proof, so the tests do not depend
 * on their order.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/site/application_tutorial_tessel.h"
#include "internal/site/downloads_tessel.h"
#include "internal/site/live_proof_tessel.h"
#include "internal/site/news_rc1_tessel.h"
#include "internal/site/testutil/html.h"
#include "internal/site/testutil/page.h"
#include "internal/site/testutil/skeleton.h"
#include "internal/site/tutorial_tessel.h"
#include "internal/site/tutorials_tessel.h"
#include "internal/site/views.h"
#include "tessel/component.h"
#include "tessel/error.h"
#include "tessel/testutil/render.h"
#include "tessel/write.h"

// Structural tests of the learning and release pages: the two tutorials, their index, the
// downloads page and the live proof panel the first tutorial nests.

namespace site {
namespace {

using testutil::Document;
using testutil::Token;

using tessel::testutil::MustRender;
using testutil::Cat;
using testutil::Children;
using testutil::FindByAttr;
using testutil::Mounted;
using testutil::PageAt;
using testutil::PrefixedBase;
using testutil::StartTags;
using testutil::TextOf;

// The value is fixed so that separate renders agree byte for byte: NestsTheLiveProofAfterTheMap
// renders the panel alone from it and searches for that exact string in the tutorial that
// tutorialOf built from it.
const LiveProofView proof{"2026-08-24T18:44:58.9996Z", "2026-08-24 18:44:58.999 UTC", 7};

// Adapts Tutorial, which takes a TutorialView, to the PageView signature that pageCase::make
// requires. The assignment through the base reference fills only the PageView part, so Proof has
// to be set separately.
tessel::ComponentFunc tutorialOf(PageView page) {
  TutorialView view;
  static_cast<PageView&>(view) = page;
  view.Proof = proof;
  return Tutorial(view);
}

// anAnchor is one entry of a page's in-page navigation and the element it lands on. An
// empty stepLabel marks the introduction, which opens the article container.
struct anAnchor {
  // The introduction leaves heading empty too, because checkAnchor returns before reading it. The
  // tag also selects checks: "li" fixes the number of children, and "section" puts the id into the
  // list of sections that checkPage expects.
  std::string_view id, navLabel, tag, stepLabel, heading;
};

// The string_view fields refer to literals and so stay valid when a row is copied. Text put
// together at run time needs an owning std::string, which is why links has a different element
// type.
struct pageCase {
  std::string_view name;
  // This is a plain function pointer, so a page that needs more than a PageView must go through a
  // free function such as tutorialOf.
  tessel::ComponentFunc (*make)(PageView);
  std::string_view path, title, description, current, mainClass;
  std::string_view navLabel, navList, container;
  std::string_view eyebrow, h1;
  // The order matters twice: it is the order of the navigation entries and, for the "section"
  // entries, the order of the sections in the article.
  std::vector<anAnchor> anchors;
  // An empty list is a check as well: the page may then contain no pre element at all.
  std::vector<std::string_view> codeBlocks;  // aria-labels, in order
  // A link that occurs several times is listed as many times, at each of its places in document
  // order.
  std::vector<std::string> links;            // every link in the article, root-mount form
};

// Builds the table afresh for each call. The name of a row is also the key by which the case
// tables of later tests select it, so a renamed row has to be renamed there too; otherwise those
// cases match no page.
std::vector<pageCase> pageCases() {
  // The downloads row expects this address twice in a row, followed by the link to the release
  // article.
  const std::string release = Cat(identity::SourceBrowseURL, "/releases/tag/", identity::Release);
  return {
      {
          "tutorials",
          Tutorials,
          "/tutorials/",
          "Tutorials and learning paths — Quorra Vesk",
          "Choose a Quorra Vesk learning path: the first site, deeper Go application "
          "integration, a runnable starter, agent guidance, or editor tooling.",
          "Tutorials",
          "docs",
          "Learning paths",
          "ol",
          "div",
          "Tutorials · choose your path",
          "Climb the mountain one useful step at a time.",
          {{"first-site", "First site", "li", "Path 1 · beginner",
            "Build a component, page, and small site."},
           {"application", "Go application", "li", "Path 2 · application integration",
            "Follow the router into the templates."},
           {"starter", "Runnable starter", "li", "Companion · runnable code",
            "Keep the finished trail beside you."},
           {"agents", "Agent Skill", "li", "Companion · coding agents",
            "Give an agent the project boundaries."},
           {"editor", "VS Code", "li", "Companion · editor tooling",
            "Bring Veskwright's language intelligence into VS Code."}},
          {},
          {"/docs/tutorial/", "/docs/tutorial/application/",
           std::string(identity::TutorialStarterURL), "/docs/agents/", "/docs/editor/"},
      },
      {
          "tutorial",
          tutorialOf,
          "/docs/tutorial/",
          "Walk the path: build a Quorra Vesk site",
          "Walk through building a typed component, a composed page and an ordinary Go "
          "website with Quorra Vesk v1.0.0-rc.1.",
          "Tutorials",
          "docs tutorial",
          "Tutorial steps",
          "ol",
          "article",
          "The first path up the mountain · v1.0.0-rc.1",
          "Walk the path: build a component, page, and site.",
          {{"map", "Read the map", "div", "", ""},
           {"live-proof", "See the live proof", "section", "Live proof",
            "Compiled before deployment. Rendered for this request."},
           {"prepare", "Prepare RC.1", "section", "Step 1", "Prepare the RC runtime and compiler"},
           {"model", "Define the data", "section", "Step 2",
            "Define the data and the composition seam"},
           {"component", "Build a component", "section", "Step 3", "Build one small component"},
           {"page", "Compose a page", "section", "Step 4", "Compose the component into a page"},
           {"server", "Serve the site", "section", "Step 5",
            "Render it from an ordinary Go server"},
           {"verify", "Generate and verify", "section", "Step 6",
            "Generate, check, test, and build"},
           {"tools", "Choose your tools", "section", "Optional tooling",
            "Let the same compiler help while you work"},
           {"security", "Test the boundary", "section", "Step 7",
            "Turn the security contract into a test"},
           {"ship", "Know what ships", "section", "Step 8",
            "Know what development uses—and what production ships"}},
          {"Tutorial project tree", "Initialize the tutorial module on macOS or Linux",
           "Typed view models in views.go", "Badge component template", "Generated Badge API",
           "Dynamic home page template", "Full document layout template",
           "Ordinary net/http Quorra Vesk server", "Generate and verify the tutorial site",
           "Escaping and dangerous URL tests", "Inspect Quorra Vesk production dependencies"},
          {"/docs/tutorial/application/", "/docs/tutorial/application/", "/docs/editor/",
           "/docs/agents/", "/docs/security/", std::string(identity::TutorialStarterURL),
           "/docs/tutorial/application/", "/docs/", "/docs/project/"},
      },
      {
          "application tutorial",
          ApplicationTutorial,
          "/docs/tutorial/application/",
          "Build the application around the templates — Quorra Vesk",
          "A deeper Quorra Vesk tutorial about Go routing, handlers, typed page assembly, "
          "middleware, error handling, and application tests.",
          "Tutorials",
          "docs tutorial",
          "Application integration topics",
          "ul",
          "article",
          "The second path · Go application integration · v1.0.0-rc.1",
          "Build the application around the templates.",
          {{"map", "Choose this path", "div", "", ""},
           {"boundary", "Draw the boundary", "section", "The request path",
            "Draw the boundary before adding code"},
           {"router", "Own the router", "section", "Routing",
            "Let net/http decide which work exists"},
           {"assembly", "Assemble typed pages", "section", "Handlers and page data",
            "Turn request data into a typed page"},
           {"render", "Centralize rendering", "section", "The response seam",
            "Buffer once so errors remain honest"},
           {"middleware", "Wrap HTTP policy", "section", "Shared HTTP policy",
            "Wrap the router without teaching templates about headers"},
           {"second-route", "Add another route", "section", "A second page",
            "Reuse the shell without inventing inheritance"},
           {"tests", "Test the application", "section", "Application evidence",
            "Test from the router inward"},
           {"growth", "Know where growth belongs", "section", "When the site grows",
            "Keep each responsibility near its failure"}},
          {"Application type and Go router", "Home handler assembles typed components",
           "Buffered component rendering helper", "Security header middleware",
           "Second typed page and handler", "Router and rendering tests"},
          {"/docs/tutorial/", "/docs/tutorial/", "/docs/security/"},
      },
      {
          "downloads",
          Downloads,
          "/downloads/",
          "Downloads and verification — Quorra Vesk",
          "Download and verify Quorra Vesk v1.0.0-rc.1 for Apple Silicon macOS or Linux amd64, "
          "or install the exact runtime and compiler through Go.",
          "Downloads",
          "docs",
          "Download options",
          "ul",
          "article",
          "v1.0.0-rc.1 · native releases",
          "Choose the path that fits your machine.",
          {{"macos", "macOS arm64", "section", "Apple Silicon · macOS arm64",
            "Signed, notarized, and stapled for Gatekeeper."},
           {"linux", "Linux amd64", "section", "Linux · amd64", "A reproducible native archive."},
           {"go", "Go installation", "section", "Go toolchain · all supported development hosts",
            "Install the small runtime first."},
           {"verify", "Verify", "section", "Evidence before execution",
            "Verify the bytes you received."}},
          {"Install Quorra Vesk RC through Go", "Verify a downloaded release artifact"},
          {release, release, "/news/v1-rc1-native-macos-and-linux/"},
      },
  };
}

// Checks the element that one navigation entry points at. An ASSERT in this void helper leaves
// only the helper, so the loop in checkPage goes on with the next anchor. The container is needed
// only for the introduction.
void checkAnchor(const Document& doc, const Token* container, const anAnchor& a) {
  SCOPED_TRACE(a.id);
  // The id is looked up in the whole document, so the tag and the children checked below are what
  // tie the target to its expected place.
  const Token* target = testutil::FindByID(doc, a.id);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->Name, a.tag);
  std::vector<const Token*> kids = Children(doc, target);
  // Comparing pointers is enough here, since both tokens come from the same doc. The early return
  // skips the step label and h2, because checkPage checks the introduction's eyebrow and h1
  // instead.
  if (a.stepLabel.empty()) {
    // The introduction opens the article container.
    EXPECT_EQ(Children(doc, container).at(0), target);
    return;
  }
  // The two elements are indexed directly below, so this must stop the helper. Further children
  // are allowed, as a section's content follows its heading.
  ASSERT_GE(kids.size(), 2u);
  EXPECT_EQ(kids[0]->Name, "p");
  EXPECT_EQ(testutil::Attr(*kids[0], "class"), "step-label");
  EXPECT_EQ(TextOf(doc, kids[0]), a.stepLabel);
  EXPECT_EQ(kids[1]->Name, "h2");
  EXPECT_EQ(TextOf(doc, kids[1]), a.heading);
  if (a.tag == "li") {
    // A learning path is a step label, a heading, one paragraph and its link.
    ASSERT_EQ(kids.size(), 4u);
    EXPECT_EQ(kids[2]->Name, "p");
    EXPECT_EQ(kids[3]->Name, "a");
  }
}

// Expects html to be the page of tc rendered at base. The base affects the skeleton check and the
// expected article links; the other expectations are the same at both mounts.
void checkPage(const pageCase& tc, std::string_view base, const std::string& html) {
  Document doc = testutil::Parse(html);
  testutil::CheckSkeleton({.path = tc.path,
                           .title = tc.title,
                           .description = tc.description,
                           .current = tc.current,
                           .mainClass = tc.mainClass},
                          base, html, doc);
  // A fatal failure inside CheckSkeleton returns only from that helper, and without this line the
  // unchecked [0] below could index an empty list. The flag belongs to the whole running test, so
  // once one page has failed fatally, later calls in that test stop here too.
  if (testing::Test::HasFatalFailure()) return;
  const Token* main = testutil::FindAll(doc, "main")[0];

  // main holds the layout: the in-page navigation, then the article container.
  std::vector<const Token*> layout = Children(doc, main);
  // The counts are exact here and for the columns, so a new element beside the layout, the
  // navigation or the article fails the test until it is described here.
  ASSERT_EQ(layout.size(), 1u);
  EXPECT_EQ(testutil::Attr(*layout[0], "class"), "docs-layout");
  std::vector<const Token*> columns = Children(doc, layout[0]);
  ASSERT_EQ(columns.size(), 2u);
  const Token* nav = columns[0];
  const Token* container = columns[1];
  EXPECT_EQ(nav->Name, "nav");
  EXPECT_EQ(testutil::Attr(*nav, "class"), "docs-nav");
  EXPECT_EQ(testutil::Attr(*nav, "aria-label"), tc.navLabel);
  EXPECT_EQ(container->Name, tc.container);
  EXPECT_EQ(testutil::Attr(*container, "class"), "docs-article");

  // The kind of list is part of the expectation: the tutorials index and the first tutorial number
  // their entries with "ol", while the other two pages use "ul".
  std::vector<const Token*> lists = Children(doc, nav);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->Name, tc.navList);
  std::vector<const Token*> items = Children(doc, lists[0]);
  // Equal sizes make tc.anchors[i] valid for each item in the loop, and pairing by index checks
  // the order of the entries as well as their presence.
  ASSERT_EQ(items.size(), tc.anchors.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<const Token*> link = Children(doc, items[i]);
    ASSERT_EQ(link.size(), 1u);
    // An in-page link is the same at both mounts, so no prefix is applied: the id "first-site"
    // gives "#first-site" with or without a base.
    EXPECT_EQ(testutil::Attr(*link[0], "href"), Cat("#", tc.anchors[i].id));
    EXPECT_EQ(TextOf(doc, link[0]), tc.anchors[i].navLabel);
    checkAnchor(doc, container, tc.anchors[i]);
  }

  // The introduction carries the eyebrow and the page's only h1.
  const Token* intro = Children(doc, container).at(0);
  EXPECT_EQ(intro->Name, "div");
  std::vector<const Token*> introKids = Children(doc, intro);
  ASSERT_GE(introKids.size(), 2u);
  EXPECT_EQ(testutil::Attr(*introKids[0], "class"), "eyebrow");
  EXPECT_EQ(TextOf(doc, introKids[0]), tc.eyebrow);
  EXPECT_EQ(introKids[1]->Name, "h1");
  EXPECT_EQ(TextOf(doc, introKids[1]), tc.h1);

  // Every section is reached from the navigation.
  std::vector<std::string> sections, wantSections;
  for (const Token* t : StartTags(doc, container)) {
    // A section without an id adds an empty string, which equals no expected id, so it fails the
    // comparison instead of going unnoticed.
    if (t->Name == "section") sections.push_back(testutil::Attr(*t, "id").value_or(""));
  }
  for (const anAnchor& a : tc.anchors) {
    if (a.tag == "section") wantSections.emplace_back(a.id);
  }
  EXPECT_EQ(sections, wantSections);

  std::vector<std::string> codeLabels;
  for (const Token* pre : testutil::FindAll(doc, "pre")) {
    codeLabels.push_back(testutil::Attr(*pre, "aria-label").value_or("<none>"));
  }
  // The expected labels are string_views, so they are copied into strings to give both sides of
  // the comparison the same type.
  EXPECT_EQ(codeLabels, std::vector<std::string>(tc.codeBlocks.begin(), tc.codeBlocks.end()));

  // The rows hold links in root-mount form, so they serve both mounts: with an empty base "/docs/"
  // is expected as it stands, otherwise as Mounted returns it. The navigation's "#" links are not
  // listed, since nav lies outside the container.
  std::vector<std::string> wantLinks;
  for (const std::string& link : tc.links) {
    wantLinks.push_back(base.empty() ? link : Mounted(link));
  }
  EXPECT_EQ(testutil::HrefsIn(doc, container), wantLinks);
}

// Runs each row at the root and under the prefix, so the four rows give eight page checks. PageAt
// gets the unprefixed path both times.
TEST(TutorialPagesTest, Structure) {
  for (const pageCase& tc : pageCases()) {
    // The elements of the braced list must share one type, hence the spelled-out empty
    // std::string_view for the root mount.
    for (std::string_view base : {std::string_view(), PrefixedBase}) {
      SCOPED_TRACE(Cat(tc.name, " at \"", base, "\""));
      checkPage(tc, base, MustRender(tc.make(PageAt(base, tc.path))));
    }
  }
}

// Every link of the document, header and footer included, either moves under the prefix
// (a site path) or stays exactly as it was (in-page and external links).
TEST(TutorialPagesTest, PrefixedMountMovesOnlySitePaths) {
  for (const pageCase& tc : pageCases()) {
    SCOPED_TRACE(tc.name);
    // The page at the root serves as the model: each of its links is mapped by Mounted, and the
    // prefixed render must give the same sequence. A link that is added, lost or moved under the
    // prefix therefore fails too.
    std::vector<std::string> want;
    for (const std::string& href :
         testutil::Hrefs(testutil::Parse(MustRender(tc.make(PageAt("", tc.path)))))) {
      want.push_back(Mounted(href));
    }
    EXPECT_EQ(testutil::Hrefs(testutil::Parse(MustRender(tc.make(PageAt(PrefixedBase, tc.path))))),
              want);
  }
}

// Only the two tutorials show the view's Version, escaped as text in their eyebrow; the
// index and the downloads page name their release literally.
TEST(TutorialPagesTest, VersionReachesOnlyTheTutorialEyebrows) {
  // An empty want means that Version must not influence the page at all. Otherwise want is the
  // complete eyebrow paragraph, tags included.
  const struct {
    std::string_view page, want;
  } cases[] = {
      {"tutorial", "<p class=\"eyebrow\">The first path up the mountain · &lt;b&gt;&amp;amp;</p>"},
      {"application tutorial",
       "<p class=\"eyebrow\">The second path · Go application integration · "
       "&lt;b&gt;&amp;amp;</p>"},
      {"tutorials", ""},
      {"downloads", ""},
  };
  for (const pageCase& tc : pageCases()) {
    SCOPED_TRACE(tc.name);
    PageView other = PageAt("", tc.path);
    // The value already contains an entity to show that it is treated as text and not as finished
    // markup: "<" and ">" become "&lt;" and "&gt;", and the ampersand of "&amp;" is escaped again,
    // giving "&amp;amp;".
    other.Version = "<b>&amp;";
    const std::string html = MustRender(tc.make(other));
    for (const auto& c : cases) {
      if (c.page != tc.name) continue;
      if (c.want.empty()) {
        // Comparing the whole page with one that keeps the Version set by PageAt shows that the
        // value appears nowhere, not just that it is missing from the eyebrow.
        EXPECT_EQ(html, MustRender(tc.make(PageAt("", tc.path))));
      } else {
        EXPECT_NE(html.find(c.want), std::string::npos);
        // Covers every other place where Version might be written. It holds only while the page
        // itself has no literal <b> element.
        EXPECT_EQ(html.find("<b>"), std::string::npos);
      }
    }
  }
}

// Whichever write fails, in the page itself, in the chrome or in the nested live proof,
// that error ends the render unchanged and nothing more is written.
TEST(TutorialPagesTest, FirstWriteErrorEndsTheRender) {
  const tessel::Error injected = tessel::Error::New("sink refused");
  for (const pageCase& tc : pageCases()) {
    SCOPED_TRACE(tc.name);
    // The component is passed instead of its HTML, because a finished render would leave no write
    // to fail.
    tessel::testutil::CheckWriteFailures(tc.make(PageAt(PrefixedBase, tc.path)), injected, 10000);
  }
}

// codeText is the decoded text of the code block with the given aria-label.
std::string codeText(const std::string& html, std::string_view label) {
  // A missing block gives a marker text instead of a failure here, so the caller's own comparison
  // fails and can name the fact it was looking for.
  Document doc = testutil::Parse(html);
  const Token* pre = FindByAttr(doc, "pre", "aria-label", label);
  return pre == nullptr ? "<no such code block>" : TextOf(doc, pre);
}

// The samples state facts that the pages' prose, the other samples and the release rely
// on: runtime before compiler, the same pinned version, the module paths of the identity,
// and the routes, headers and messages the application tutorial talks about.
TEST(TutorialPagesTest, CodeSamplesStateTheirFacts) {
  // These are std::string copies so that the fragments below can be joined to literals with +.
  const std::string runtime = std::string(identity::RuntimeModulePath);
  const std::string command = std::string(identity::CompilerCommandPath);
  // The page and block must equal a row name and an aria-label in pageCases. Fragments that end in
  // a newline pin the end of a line: "@v1.0.0-rc.1\n" does not match a line that ends in "rc.10".
  const struct {
    std::string_view page, block;
    // The fragments are compared after entities are decoded. A sample that is to show
    // "&lt;script&gt;" to the reader therefore has its ampersands escaped once more in the page's
    // HTML.
    std::vector<std::string> inOrder;
  } cases[] = {
      {"tutorial",
       "Initialize the tutorial module on macOS or Linux",
       {"go mod init hello-vesk\n", "go get " + runtime + "@v1.0.0-rc.1\n",
        "go install " + command + "@v1.0.0-rc.1\n"}},
      {"tutorial", "Typed view models in views.go", {"import \"" + runtime + "\"\n"}},
      {"tutorial",
       "Ordinary net/http Quorra Vesk server",
       {"\"hello-vesk/views\"\n\t\"" + runtime + "\"\n", "tessel.Render(r.Context(), &buf, page)",
        "http.StatusInternalServerError", "\"Cache-Control\", \"no-store\"",
        "mux.HandleFunc(\"GET /{$}\", home)"}},
      {"tutorial",
       "Generate and verify the tutorial site",
       {"veskwright version\n", "veskwright generate ./views\n", "veskwright check ./views\n",
        "go test ./...\n", "go build -o hello-vesk .\n"}},
      {"tutorial",
       "Escaping and dangerous URL tests",
       {"func TestVisitorStaysText(t *testing.T)", "&lt;script&gt;",
        "func TestDangerousURLStopsRender(t *testing.T)", "errors.Is(err, tessel.ErrUnsafeURL)"}},
      {"application tutorial",
       "Application type and Go router",
       {"package app\n", "type App struct", "func New(logger *slog.Logger) *App",
        "func (a *App) Routes() http.Handler", "\"GET /{$}\", a.home", "\"GET /about\", a.about",
        "return securityHeaders(mux)"}},
      {"application tutorial",
       "Home handler assembles typed components",
       {"Get(\"name\")", "\"traveler\"", "{Label: \"Home\", URL: \"/\"}",
        "{Label: \"About\", URL: \"/about\"}", "\"Hello from the mountain\"",
        "a.render(w, r, http.StatusOK, page)"}},
      {"application tutorial",
       "Buffered component rendering helper",
       {"\"" + runtime + "\"", "status int, page tessel.Component",
        "tessel.Render(r.Context(), &buf, page)",
        "Error(\"render page\", \"path\", r.URL.Path, \"error\", err)",
        "\"could not render page\", http.StatusInternalServerError",
        "\"Content-Type\", \"text/html; charset=utf-8\"", "\"Cache-Control\", \"no-store\"",
        "w.WriteHeader(status)", "Warn(\"write page\""}},
      {"application tutorial",
       "Security header middleware",
       {"\"X-Content-Type-Options\", \"nosniff\"", "\"Referrer-Policy\", \"no-referrer\"",
        "\"Content-Security-Policy\", \"default-src 'none'; style-src 'self'; "
        "frame-ancestors 'none'\""}},
      {"application tutorial",
       "Second typed page and handler",
       {"package views\n\ncomponent About()\n", "<main id=\"main\">", "<h1>About this trail</h1>",
        "\"About the trail\"", "Body:  views.About()", "a.render(w, r, http.StatusOK, page)"}},
      {"application tutorial",
       "Router and rendering tests",
       {"package app_test\n", "func TestRoutesRenderTypedPages(t *testing.T)",
        "{\"/?name=%3Cscript%3E\", http.StatusOK, \"&lt;script&gt;\"}",
        "{\"/about\", http.StatusOK, \"About this trail\"}",
        "{\"/missing\", http.StatusNotFound, \"404 page not found\"}", "http.MethodGet",
        "\"X-Content-Type-Options\""}},
      {"downloads",
       "Install Quorra Vesk RC through Go",
       {"go get " + runtime + "@v1.0.0-rc.1\n", "go install " + command + "@v1.0.0-rc.1\n",
        "veskwright version --json"}},
  };
  for (const pageCase& tc : pageCases()) {
    const std::string html = MustRender(tc.make(PageAt("", tc.path)));
    for (const auto& c : cases) {
      if (c.page != tc.name) continue;
      SCOPED_TRACE(Cat(c.page, ": ", c.block));
      const std::string code = codeText(html, c.block);
      // The search position moves past each match, which enforces the order and keeps one
      // occurrence from serving two fragments. If "veskwright version\n" is found at 0, the search
      // for the generate command starts at 19.
      std::size_t at = 0;
      for (const std::string& want : c.inOrder) {
        std::size_t found = code.find(want, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << want;
        // After a miss the position stays at the last match, so the remaining fragments are still
        // checked on their own. Adding the size to npos would wrap around to a small number and
        // lose the order.
        if (found != std::string::npos) at = found + want.size();
      }
    }
  }
}

// definitions reads a definition list: each div group's dt text and its dd element.
struct definition {
  std::string term;
  // The element is kept instead of its text so that callers can also look at its children, as the
  // live proof test does for the time element. It points into the parsed document, which must
  // outlive it.
  const Token* dd;
};

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A malformed
// group is recorded as a failure and left out, so callers have to check the size before they index
// the result.
std::vector<definition> definitions(const Document& doc, const Token* dl) {
  std::vector<definition> out;
  for (const Token* group : Children(doc, dl)) {
    EXPECT_EQ(group->Name, "div");
    std::vector<const Token*> pair = Children(doc, group);
    EXPECT_EQ(pair.size(), 2u);
    if (pair.size() != 2u) continue;
    EXPECT_EQ(pair[0]->Name, "dt");
    EXPECT_EQ(pair[1]->Name, "dd");
    out.push_back({TextOf(doc, pair[0]), pair[1]});
  }
  return out;
}

// Upper-case digits are refused, not folded, because the caller looks for the digest in the
// release article by its exact spelling.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The digests on the downloads page are the ones the RC.1 article states, and the
// verification commands name the files the page offers.
TEST(DownloadsTest, ArtefactFactsAgreeWithTheReleaseArticle) {
  const std::string html = MustRender(Downloads(PageAt("", "/downloads/")));
  // The article is only searched as a string, so unlike the downloads page it is not parsed.
  const std::string article =
      MustRender(NewsRC1(PageAt("", "/news/v1-rc1-native-macos-and-linux/")));
  Document doc = testutil::Parse(html);

  std::vector<std::string> files, digests;
  // The order fixes the indexes used after the loop: files[0] and digests[0] belong to macOS,
  // files[1] and digests[1] to Linux.
  for (std::string_view id : {"macos", "linux"}) {
    SCOPED_TRACE(id);
    const Token* section = testutil::FindByID(doc, id);
    ASSERT_NE(section, nullptr);
    std::vector<const Token*> kids = Children(doc, section);
    // The first two children are the step label and heading that checkAnchor covers. The download
    // paragraph must be the third and the definition list the fourth.
    ASSERT_GE(kids.size(), 4u);
    ASSERT_EQ(kids[2]->Name, "p");
    std::vector<const Token*> code = Children(doc, kids[2]);
    ASSERT_FALSE(code.empty());
    // The file name is taken from the paragraph's first child element and must stand right after
    // "Download ", so a different element placed first fails here.
    EXPECT_TRUE(TextOf(doc, kids[2]).starts_with("Download " + TextOf(doc, code[0]) + " from "));
    files.push_back(TextOf(doc, code[0]));
    ASSERT_EQ(testutil::Attr(*kids[3], "class"), "definition-list");
    std::vector<definition> defs = definitions(doc, kids[3]);
    ASSERT_FALSE(defs.empty());
    EXPECT_EQ(defs[0].term, "SHA-256");
    std::string digest = TextOf(doc, defs[0].dd);
    EXPECT_TRUE(isLowerHex64(digest)) << digest;
    // The surrounding tags make the digest match as the whole content of a code element, not as
    // part of a longer text.
    EXPECT_NE(article.find("<code>" + digest + "</code>"), std::string::npos) << digest;
    digests.push_back(digest);
    // The macOS list has two signing entries after the digest, while the Linux list has a single
    // build entry. The exact sizes also make the indexes below valid.
    if (std::string_view(id) == "macos") {
      ASSERT_EQ(defs.size(), 3u);
      EXPECT_EQ(defs[1].term, "Signing identity");
      EXPECT_TRUE(TextOf(doc, defs[1].dd).starts_with("Developer ID Application: "));
      EXPECT_EQ(defs[2].term, "Identifier");
      // Reverse-domain: the maker's host name backwards, then product and command.
      std::string identifier = TextOf(doc, defs[2].dd);
      const std::string_view suffix = ".quorra-vesk.veskwright";
      ASSERT_TRUE(identifier.ends_with(suffix)) << identifier;
      // The assertion above guarantees that the subtraction cannot go below zero. The view refers
      // to the identifier's characters, so that string must stay unchanged while the loop runs.
      std::string_view domain(identifier.data(), identifier.size() - suffix.size());
      std::string forward;
      // Moves the last label to the end of forward on each turn. With "a.b.c" it appends "c." and
      // keeps "a.b", then appends "b." and keeps "a". The last turn finds no dot, appends "a" and
      // empties domain, which ends the loop without a trailing dot: "c.b.a".
      while (!domain.empty()) {
        std::size_t dot = domain.rfind('.');
        forward += std::string(dot == std::string_view::npos ? domain : domain.substr(dot + 1));
        domain = dot == std::string_view::npos ? std::string_view() : domain.substr(0, dot);
        if (!domain.empty()) forward += ".";
      }
      EXPECT_EQ(forward, identity::TolvernHost);
    } else {
      ASSERT_EQ(defs.size(), 2u);
      EXPECT_EQ(defs[1].term, "Build");
    }
  }
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "veskwright-1.0.0-rc.1-darwin-arm64.dmg");
  EXPECT_EQ(files[1], "veskwright-1.0.0-rc.1-linux-amd64.tar.gz");
  // Catches one platform's digest being pasted into both sections, which the checks in the loop
  // would accept.
  EXPECT_NE(digests[0], digests[1]);
  // The whole block is compared, so an extra line or a trailing newline fails. The names come from
  // the download paragraphs, so changing a file name in only one of the two places is noticed.
  EXPECT_EQ(codeText(html, "Verify a downloaded release artifact"),
            "shasum -a 256 " + files[0] + "\nsha256sum " + files[1]);
}

// findText is the first start tag named tag whose text is want.
const Token* findText(const Document& doc, std::string_view tag, std::string_view want) {
  // The text must match completely, not just contain want. With no match the result is null, so
  // callers assert before using it.
  for (const Token* t : testutil::FindAll(doc, tag)) {
    if (TextOf(doc, t) == want) return t;
  }
  return nullptr;
}

TEST(TutorialTest, ShipsListAndStarterLink) {
  const std::string html = MustRender(tutorialOf(PageAt("", "/docs/tutorial/")));
  Document doc = testutil::Parse(html);
  const Token* ship = testutil::FindByID(doc, "ship");
  ASSERT_NE(ship, nullptr);
  const Token* dl = nullptr;
  // Only direct children of the section are considered, and if there were several lists the last
  // one would be used.
  for (const Token* t : Children(doc, ship)) {
    if (t->Name == "dl") dl = t;
  }
  ASSERT_NE(dl, nullptr);
  EXPECT_EQ(testutil::Attr(*dl, "class"), "definition-list");
  std::vector<std::string> terms;
  for (const definition& d : definitions(doc, dl)) terms.push_back(d.term);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(terms, (std::vector<std::string>{"*.tessel", "*.tessel.go", "veskwright", "tessel",
                                             "Your application"}));

  // The structure test compares only the addresses in the article. Finding the link by its text
  // ties the label to its address.
  const Token* starter = findText(doc, "a", "0BSD tutorial starter");
  ASSERT_NE(starter, nullptr);
  EXPECT_EQ(testutil::Attr(*starter, "href"), identity::TutorialStarterURL);

  const struct {
    std::string_view label, cls;
  } buttons[] = {
      {"Continue up the mountain: application integration →", "button"},
      {"Read the language guide", "button secondary"},
      {"Meet the project", "button secondary"},
  };
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.label);
    const Token* a = findText(doc, "a", b.label);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(testutil::Attr(*a, "class"), b.cls);
  }
}

// The tutorial nests exactly the panel that LiveProof renders for the view's Proof, right
// after the introduction.
TEST(TutorialTest, NestsTheLiveProofAfterTheMap) {
  // LiveProof takes no PageView, so the panel rendered alone must equal the nested one even though
  // the tutorial is rendered under a prefix here.
  const std::string html = MustRender(tutorialOf(PageAt(PrefixedBase, "/docs/tutorial/")));
  const std::string panel = MustRender(LiveProof(proof));
  const std::size_t at = html.find(panel);
  ASSERT_NE(at, std::string::npos);
  // Finds the last closing div at or before the panel, which has to be the end of the
  // introduction.
  const std::size_t mapEnd = html.rfind("</div>", at);
  ASSERT_NE(mapEnd, std::string::npos);
  // The 6 is the length of "</div>". Both searches skip spaces and newlines, so they meet at the
  // same position only if nothing else lies between the introduction and the panel. The next check
  // does the same between the panel and the "prepare" section.
  EXPECT_EQ(html.find_first_not_of(" \n", mapEnd + 6), html.find_first_not_of(" \n", at));
  EXPECT_EQ(html.find("<section id=\"prepare\">"),
            html.find_first_not_of(" \n", at + panel.size()));
}

TEST(LiveProofTest, FourGroupsAndTheRenderFacts) {
  const std::string html = MustRender(
      LiveProof(LiveProofView{"2026-08-24T18:44:58.9996Z", "2026-08-24 18:44:58.999 UTC", 42}));
  Document doc = testutil::Parse(html);
  // The panel is a fragment without a page around it, so only its tag balance is checked, not the
  // full skeleton. An empty string means that no problem was found.
  ASSERT_EQ(testutil::CheckBalanced(doc), "");

  const Token* section = testutil::FindByID(doc, "live-proof");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->Name, "section");
  // The attribute must name the id of an element that exists, so the heading is looked up by the
  // same id just below.
  EXPECT_EQ(testutil::Attr(*section, "aria-labelledby"), "live-proof-heading");
  const Token* heading = testutil::FindByID(doc, "live-proof-heading");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->Name, "h2");

  const Token* dl = FindByAttr(doc, "dl", "class", "runtime-proof");
  ASSERT_NE(dl, nullptr);
  std::vector<definition> defs = definitions(doc, dl);
  // The four entries of want are read by the index of defs, so this has to be fatal to keep
  // want[i] within its bounds.
  ASSERT_EQ(defs.size(), 4u);
  const struct {
    std::string_view term, value;
  } want[] = {
      {"Rendered at", "2026-08-24 18:44:58.999 UTC"},
      {"Process-local tutorial render", "#42"},
      {"Cache policy", "Cache-Control: no-store"},
      {"Measured render", "Server-Timing: tessel response header"},
  };
  for (std::size_t i = 0; i < defs.size(); ++i) {
    SCOPED_TRACE(want[i].term);
    EXPECT_EQ(defs[i].term, want[i].term);
    EXPECT_EQ(TextOf(doc, defs[i].dd), want[i].value);
  }
  // The view supplies two separate strings, and each must land in its own place: the one ending in
  // "58.9996Z" in the datetime attribute, the one ending in "58.999 UTC" as the visible text.
  std::vector<const Token*> time = Children(doc, defs[0].dd);
  ASSERT_EQ(time.size(), 1u);
  EXPECT_EQ(time[0]->Name, "time");
  EXPECT_EQ(testutil::Attr(*time[0], "datetime"), "2026-08-24T18:44:58.9996Z");
  // The render number is bare text, with no element inside the dd.
  EXPECT_EQ(Children(doc, defs[1].dd).size(), 0u);
  EXPECT_NE(html.find("<p class=\"source-note\">"), std::string::npos);
}

// The view's strings are escaped for the attribute and the text they land in; the number
// is written in decimal whatever its size.
TEST(LiveProofTest, ValuesStayInTheirContexts) {
  // The first case spells out the line breaks and indentation between two groups, so it also
  // depends on the template's layout. The largest number has twenty digits and would come out
  // differently if it passed through a signed or narrower type.
  const struct {
    std::string_view name;
    LiveProofView view;
    // In the markup case the quote becomes "&#34;", so it cannot end the datetime value early, and
    // "<b>&" becomes "&lt;b&gt;&amp;" in the element's text.
    std::string_view want;
  } cases[] = {
      {"first render",
       {"2026-08-24T18:44:58Z", "2026-08-24 18:44:58.000 UTC", 1},
       "<dd><time datetime=\"2026-08-24T18:44:58Z\">2026-08-24 18:44:58.000 UTC</time></dd>\n"
       "    </div>\n    <div>\n      <dt>Process-local tutorial render</dt>\n      <dd>#1</dd>"},
      {"largest number", {"t", "d", UINT64_MAX}, "<dd>#18446744073709551615</dd>"},
      {"markup in the strings",
       {"\"><script>", "<b>&", 0},
       "<dd><time datetime=\"&#34;&gt;&lt;script&gt;\">&lt;b&gt;&amp;</time></dd>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string html = MustRender(LiveProof(tc.view));
    EXPECT_NE(html.find(tc.want), std::string::npos) << html;
    // The search above proves only that the escaped form is present. This one also rules out a
    // second, raw copy elsewhere in the panel.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
  }
}

}  // namespace
}  // namespace site
