// Tests of what the built executable serves from its catalogue: every page and asset at
// both mounts, their compressed forms, HEAD and conditional requests, the live tutorial,
// the module metadata documents, the icon, and a start-up that refuses an empty embedded
// text file. Each test starts
// its own process on a loopback port and stops it with SIGTERM; every wait is bounded,
// and a process still running when a test ends is killed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/site/assets.h"
#include "internal/site/views.h"
#include "internal/web/routes.h"
#include "tests/decode.h"
#include "tests/http_client.h"
#include "tests/process.h"

namespace {

using testproc::answer;
using testproc::exitWait;
using testproc::freePort;
using testproc::listenArg;
using testproc::siteProcess;

// siteServer is a running site process on a loopback port of its own, with an empty
// environment.
class siteServer {
 public:
  explicit siteServer(const char* binary = testproc::siteBinary)
      : port(freePort()), p(binary, {listenArg(port)}, {}) {}

  // Ready waits for the "site started" line and checks that it names this server's port.
  bool Ready() { return p.Started() && testproc::started(p) == port; }

  // Get sends one request with an allowed Host and returns the parsed answer.
  answer Get(std::string_view target, std::string_view method = "GET",
             std::string_view extraHeaders = "") const {
    // Every call opens a connection of its own, so a test's requests share nothing but the
    // process. A failed connect is not reported here: the caller gets a default-constructed
    // answer, and its own checks have to notice.
    testproc::connection c(port);
    if (!c.ok) return answer{};
    // extraHeaders goes in just before the blank line that ends the head, so it must be empty or
    // whole field lines, each ending in CRLF. Without that CRLF the last one would only end the
    // field and the request would stay unfinished.
    c.Send(std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + std::string(extraHeaders) +
           "\r\n");
    return testproc::parseAnswer(c.ReadAll());
  }

  // Stop sends SIGTERM and returns the exit status.
  int Stop() {
    // The signal has to come before the wait, since the site runs until it is told to stop. The
    // tests expect 0, so a crash during the requests also shows up here.
    p.Signal(SIGTERM);
    return p.Wait(exitWait);
  }

 private:
  // port must stay declared above p: members are initialised in declaration order, and the
  // arguments of p read port.
  unsigned short port;
  siteProcess p;
};

constexpr std::string_view prefix = web::mountPrefix;

// prerenderedPages are the paths at the root mount of the pages made at start-up; each
// is served at both mounts.
std::vector<std::string_view> prerenderedPages() {
  std::vector<std::string_view> out;
  // Walking the route table means a new page is tested without a change here. The live tutorial
  // must stay out of this list, because the callers expect a tag and a cache lifetime that it does
  // not have. The views copy no text and rely on the path text behind the table staying alive.
  for (const web::routeEntry& e : web::routeTable()) {
    if (e.kind == web::answer::page || e.kind == web::answer::newsIndex) out.push_back(e.path);
  }
  return out;
}

// Gives the twin of a root path, so "/docs/" becomes "/quorra-vesk/docs/".
std::string mounted(std::string_view p) { return site::MountPath(prefix, p); }

// hrefs lists the values of the href attributes in html, in order.
std::vector<std::string> hrefs(std::string_view html) {
  std::vector<std::string> out;
  // The leading space in the pattern keeps out attributes whose names merely end in href, such as
  // data-href. The pattern is 7 characters long, hence the offset of the value. If the closing
  // quote is missing, the count becomes huge and substr cuts it to the rest of the page.
  for (std::size_t at = html.find(" href=\""); at != std::string_view::npos;
       at = html.find(" href=\"", at + 1)) {
    const std::size_t begin = at + 7;
    out.emplace_back(html.substr(begin, html.find('"', begin) - begin));
  }
  return out;
}

// path is always the one at the root mount, also when the page was fetched under the prefix,
// because both twins must name the same canonical address.
std::string canonicalLink(std::string_view path) {
  return "<link rel=\"canonical\" href=\"" + std::string(identity::SiteOrigin) + std::string(path) +
         "\">";
}

// renderNumber reads the live proof's render number from a tutorial page, or 0.
std::uint64_t renderNumber(std::string_view page) {
  // The pattern is 5 characters long, so "<dd>#12</dd>" is read from the 1 and from_chars stops at
  // the "<", giving 12. With no digits there n stays 0, which cannot pass for a real number
  // because counting starts at 1.
  const std::size_t at = page.find("<dd>#");
  if (at == std::string_view::npos) return 0;
  std::uint64_t n = 0;
  std::from_chars(page.data() + at + 5, page.data() + page.size(), n);
  return n;
}

// expectPrepared checks the headers of a prepared 200 answer.
void expectPrepared(const answer& a, std::string_view contentType,
                    std::string_view cache = "public, max-age=300") {
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.field("Content-Type"), contentType);
  EXPECT_EQ(a.field("Cache-Control"), cache);
  // The length counts the double quotes, which HTTP makes part of the tag. A missing field becomes
  // an empty string, so it fails this check instead of throwing.
  EXPECT_EQ(a.field("Etag").value_or("").size(), 66u);
  EXPECT_EQ(a.field("Content-Length"), std::to_string(a.body.size()));
  // The module metadata answers do carry this field; a page or asset that had it would ask search
  // engines to leave it out.
  EXPECT_FALSE(a.field("X-Robots-Tag").has_value());
  EXPECT_FALSE(a.body.empty());
}

TEST(Catalogue, EveryPageAndAssetAnswers) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  // Each page must hold the style sheet inline, byte for byte, so escaping it or merely linking to
  // it would fail the test.
  const std::string css(*site::ReadAsset("site.css"));
  for (std::string_view p : prerenderedPages()) {
    for (const std::string& path : {std::string(p), mounted(p)}) {
      SCOPED_TRACE(path);
      const answer a = s.Get(path);
      expectPrepared(a, "text/html; charset=utf-8");
      EXPECT_NE(a.body.find("<style>" + css + "</style>"), std::string::npos);
    }
  }
  std::size_t assets = 0;
  for (const web::routeEntry& e : web::routeTable()) {
    if (!web::isAsset(e.kind)) continue;
    // Assets are asked for only at the mounts their entry is served at, since some, like the icon,
    // exist at the root alone. Type and cache lifetime also come from the entry, because the
    // icon's lifetime differs from the default in expectPrepared.
    for (std::string_view base : web::basePaths(e)) {
      const std::string path = site::MountPath(base, e.path);
      SCOPED_TRACE(path);
      ++assets;
      const answer a = s.Get(path);
      expectPrepared(a, e.contentType, e.cache);
      // Entries without a file have no embedded text to compare with, so only their header fields
      // and a non-empty body are checked.
      if (!e.file.empty()) {
        EXPECT_EQ(a.body, *site::ReadAsset(e.file));
      }
    }
  }
  // The count keeps the loop from passing when it finds few assets or none. It counts answers, not
  // entries: a new asset served at both mounts raises it by two, one served at the root only by
  // one.
  EXPECT_EQ(assets, 12u);
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Catalogue, HeadAndConditionalRequests) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  for (std::string_view path : {"/docs/", "/quorra-vesk/news/", "/news/feed.xml", "/robots.txt"}) {
    SCOPED_TRACE(path);
    const answer get = s.Get(path);
    const std::string etag = get.field("Etag").value_or("");
    // The test stops here without a proper tag, since the conditions below are built from it and
    // would prove nothing with an empty one.
    ASSERT_EQ(etag.size(), 66u);

    const answer head = s.Get(path, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD must announce the length of the body that GET sends, while sending none itself.
    EXPECT_EQ(head.field("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.field("Etag"), etag);

    for (std::string_view method : {"GET", "HEAD"}) {
      const answer cached = s.Get(path, method, "If-None-Match: " + etag + "\r\n");
      EXPECT_EQ(cached.status, 304);
      EXPECT_EQ(cached.body, "");
      EXPECT_FALSE(cached.field("Content-Length").has_value());
      EXPECT_EQ(cached.field("Etag"), etag);
    }
    // Only a field that is exactly the one tag yields 304. The weak form, a list containing the
    // tag and the star each get the full answer. The star is wrapped in std::string because all
    // elements of the list must have one type.
    for (const std::string& other : {"W/" + etag, "\"x\", " + etag, std::string("*")}) {
      const answer full = s.Get(path, "GET", "If-None-Match: " + other + "\r\n");
      EXPECT_EQ(full.status, 200) << other;
      EXPECT_EQ(full.body, get.body) << other;
    }
  }
  EXPECT_EQ(s.Stop(), 0);
}

// HEAD answers with exactly the status and header fields of GET, Date aside, on every
// kind of answer: page, asset, redirect, probe, module metadata and not-found.
TEST(Catalogue, HeadHasTheFieldsOfGet) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  // The live tutorial cannot join this list: its timing field, and possibly its length, change
  // with every render, so two answers to it would differ.
  for (std::string_view target : {"/docs/", "/assets/site.css", "/docs", "/quorra-vesk?a=b",
                                  "/healthz", "/readyz", "/quorra-vesk/tessel?go-get=1", "/nope"}) {
    SCOPED_TRACE(target);
    answer get = s.Get(target);
    answer head = s.Get(target, "HEAD");
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, "");
    // The two requests may fall in different seconds, so Date is removed from both answers before
    // they are compared. The name is matched in exactly this spelling.
    for (answer* a : {&get, &head}) {
      std::erase_if(a->fields, [](const auto& f) { return f.first == "Date"; });
    }
    EXPECT_EQ(head.fields, get.fields);
  }
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Catalogue, TwinsAreByteIdentical) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  for (std::string_view p :
       {"/news/feed.xml", "/assets/site.css", "/robots.txt", "/llms.txt", "/sitemap.xml"}) {
    SCOPED_TRACE(p);
    const answer root = s.Get(p);
    const answer twin = s.Get(mounted(p));
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, twin.body);
    EXPECT_EQ(root.field("Etag"), twin.field("Etag"));
  }
  // The copy under the prefix is fetched on purpose: its link to itself must still name the
  // address at the root, which is what lets the twins be identical.
  const std::string feed = s.Get("/quorra-vesk/news/feed.xml").body;
  EXPECT_NE(
      feed.find("<link href=\"" + std::string(identity::SiteOrigin) + "/news/feed.xml\"></link>"),
      std::string::npos);
  EXPECT_EQ(s.Stop(), 0);
}

// negotiablePaths are the prepared answers that come in compressed forms: every page at
// both mounts, the feed, the style sheet, llms.txt and the sitemap.
std::vector<std::string> negotiablePaths() {
  std::vector<std::string> out;
  for (std::string_view p : prerenderedPages()) {
    out.emplace_back(p);
    out.push_back(mounted(p));
  }
  // robots.txt, security.txt and the icon are left out because they are served uncompressed
  // whatever the client accepts, which a later test checks.
  for (std::string_view p : {"/news/feed.xml", "/assets/site.css", "/llms.txt", "/sitemap.xml"}) {
    out.emplace_back(p);
    out.push_back(mounted(p));
  }
  return out;
}

// Returns a whole field line with its CRLF, as Get requires, so further lines can be appended to
// it.
std::string acceptEncoding(std::string_view value) {
  return "Accept-Encoding: " + std::string(value) + "\r\n";
}

TEST(Catalogue, CompressedRepresentationsDecodeToTheBody) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  for (const std::string& path : negotiablePaths()) {
    SCOPED_TRACE(path);
    // Sent without Accept-Encoding, this is the plain form the compressed ones are measured
    // against. It must carry Vary too, or a shared cache could hand it to clients that asked for
    // another form.
    const answer identity = s.Get(path);
    ASSERT_EQ(identity.status, 200);
    EXPECT_EQ(identity.field("Vary"), "Accept-Encoding");
    EXPECT_FALSE(identity.field("Content-Encoding").has_value());
    const struct {
      std::string_view coding;
      std::optional<std::string> (*decode)(std::string_view);
    } codings[] = {{"br", testproc::unbrotli}, {"gzip", testproc::gunzip}};
    for (const auto& c : codings) {
      SCOPED_TRACE(c.coding);
      // Only the status of this answer is checked, and for gzip the list names gzip twice. The
      // detailed checks use the next request, where the coding is the only one offered and the
      // server's preference plays no part.
      const answer a =
          s.Get(path, "GET", acceptEncoding("gzip, deflate, " + std::string(c.coding)));
      const answer only = s.Get(path, "GET", acceptEncoding(c.coding));
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(only.field("Content-Encoding"), c.coding);
      EXPECT_EQ(only.field("Vary"), "Accept-Encoding");
      EXPECT_EQ(only.field("Content-Type"), identity.field("Content-Type"));
      EXPECT_EQ(only.field("Cache-Control"), "public, max-age=300");
      EXPECT_EQ(only.field("Content-Length"), std::to_string(only.body.size()));
      EXPECT_LT(only.body.size(), identity.body.size());
      // The decoders return an optional, so a body that does not decode compares unequal and fails
      // here.
      EXPECT_EQ(c.decode(only.body), identity.body);
      const std::string etag = only.field("Etag").value_or("");
      EXPECT_EQ(etag.size(), 66u);
      // The tag stands for the exact bytes sent, so each coding needs its own; a shared one could
      // confirm a cached copy in the wrong coding.
      EXPECT_NE(etag, identity.field("Etag"));
    }
    // Browsers name both and get brotli.
    EXPECT_EQ(
        s.Get(path, "GET", acceptEncoding("gzip, deflate, br, zstd")).field("Content-Encoding"),
        "br");
  }
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Catalogue, EachRepresentationRevalidatesWithItsOwnTag) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  for (std::string_view path : {"/", "/quorra-vesk/docs/", "/news/feed.xml", "/assets/site.css"}) {
    SCOPED_TRACE(path);
    // The order matters: index 0 is the uncompressed form, and the check of Content-Encoding below
    // relies on that.
    const std::string_view accepts[] = {"identity", "br", "gzip"};
    std::string tags[3];
    for (int i = 0; i < 3; ++i) {
      tags[i] = s.Get(path, "GET", acceptEncoding(accepts[i])).field("Etag").value_or("");
      ASSERT_EQ(tags[i].size(), 66u) << accepts[i];
    }
    // Each form is asked for with the tag of each form. Asking for br (i = 1) with the gzip tag (j
    // = 2) must give 200 with the br tag, a length and a coding. With its own tag (j = 1) it gives
    // 304 and neither of those two fields. The plain form (i = 0) with the br tag gives 200 with a
    // length but no coding.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(std::string(accepts[i]) + " with the tag of " + std::string(accepts[j]));
        for (std::string_view method : {"GET", "HEAD"}) {
          const answer a = s.Get(path, method,
                                 acceptEncoding(accepts[i]) + "If-None-Match: " + tags[j] + "\r\n");
          EXPECT_EQ(a.status, i == j ? 304 : 200) << method;
          EXPECT_EQ(a.field("Etag"), tags[i]) << method;
          EXPECT_EQ(a.field("Vary"), "Accept-Encoding") << method;
          EXPECT_EQ(a.field("Content-Length").has_value(), i != j) << method;
          EXPECT_EQ(a.field("Content-Encoding").has_value(), i != j && i != 0) << method;
        }
      }
    }
  }
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Catalogue, ShortAndPerRequestAnswersAreNotCompressed) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  // The list mixes pages, short files and a path that is not served, so no common status is
  // checked.
  for (std::string_view path : {"/robots.txt", "/.well-known/security.txt", "/favicon.ico",
                                "/docs/tutorial/", "/nowhere", "/quorra-vesk?go-get=1"}) {
    SCOPED_TRACE(path);
    const answer a = s.Get(path, "GET", acceptEncoding("br, gzip"));
    EXPECT_FALSE(a.field("Content-Encoding").has_value());
    // An answer with a single form must not name Accept-Encoding in Vary, or caches would keep
    // needless copies of it for each value.
    EXPECT_FALSE(a.field("Vary").has_value());
    EXPECT_EQ(a.field("Content-Length"), std::to_string(a.body.size()));
  }
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Catalogue, IconAtTheRootOnly) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  const answer icon = s.Get("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, *site::ReadAsset("favicon.ico"));
  EXPECT_LT(icon.body.size(), 2048u);
  EXPECT_EQ(icon.field("Content-Type"), "image/x-icon");
  // This is seven days in seconds, against the five minutes of the pages.
  EXPECT_EQ(icon.field("Cache-Control"), "public, max-age=604800");
  EXPECT_EQ(icon.field("Etag").value_or("").size(), 66u);
  EXPECT_EQ(icon.field("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(icon.field("X-Frame-Options"), "DENY");
  EXPECT_EQ(s.Get("/quorra-vesk/favicon.ico").status, 404);
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Catalogue, CanonicalURLIsSharedWhileLinksFollowTheMount) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  for (std::string_view p : prerenderedPages()) {
    SCOPED_TRACE(p);
    const answer root = s.Get(p);
    const answer prefixed = s.Get(mounted(p));
    EXPECT_NE(root.body.find(canonicalLink(p)), std::string::npos);
    EXPECT_NE(prefixed.body.find(canonicalLink(p)), std::string::npos);
    // The canonical link is among these values too; it starts with the site's origin and so
    // passes.
    for (const std::string& href : hrefs(root.body)) {
      EXPECT_FALSE(href.starts_with(prefix)) << href;
    }
    for (const std::string& href : hrefs(prefixed.body)) {
      // Only links within the site are held to the prefix: "/docs/" would fail,
      // "/quorra-vesk/docs/" passes, and full addresses such as the canonical one are skipped.
      if (href.starts_with("/")) {
        EXPECT_TRUE(href.starts_with("/quorra-vesk/")) << href;
      }
    }
    // Without a link that must be present, a page with no links at all would pass the loop above.
    EXPECT_NE(prefixed.body.find("href=\"/quorra-vesk/docs/\""), std::string::npos);
  }
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Catalogue, LiveTutorial) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  // This must be the first request for the tutorial in this process, because the render number is
  // expected to be 1. The condition must have no effect, as the page has no tag to match.
  const answer first = s.Get("/docs/tutorial/", "GET", "If-None-Match: *\r\n");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(renderNumber(first.body), 1u);
  EXPECT_EQ(first.field("Cache-Control"), "no-store");
  EXPECT_EQ(first.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.field("Content-Length"), std::to_string(first.body.size()));
  EXPECT_FALSE(first.field("Etag").has_value());
  const std::string timing = first.field("Server-Timing").value_or("");
  const std::string_view lead = "tessel;dur=", tail = ";desc=\"buffered component render\"";
  ASSERT_TRUE(timing.starts_with(lead) && timing.ends_with(tail)) << timing;
  const std::string dur = timing.substr(lead.size(), timing.size() - lead.size() - tail.size());
  // The shortest value allowed is like "0.123": five characters, with the point fourth from the
  // end and so three decimals. The length is asserted first because the index below would wrap
  // around on a shorter string.
  ASSERT_GE(dur.size(), 5u) << dur;
  EXPECT_EQ(dur[dur.size() - 4], '.') << dur;
  // The parameter is an unsigned char because isdigit is undefined for negative values, which a
  // plain char can have.
  EXPECT_TRUE(std::all_of(dur.begin(), dur.end(), [](unsigned char c) {
    return c == '.' || std::isdigit(c) != 0;
  })) << dur;
  EXPECT_NE(first.body.find(canonicalLink("/docs/tutorial/")), std::string::npos);
  EXPECT_NE(first.body.find("<time datetime=\""), std::string::npos);

  const answer head = s.Get("/docs/tutorial/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The time's fraction loses its trailing zeros, so the length may differ by a few bytes.
  std::size_t length = 0;
  // A missing field leaves length at 0, which the lower bound below rejects.
  const std::string announced = head.field("Content-Length").value_or("");
  std::from_chars(announced.data(), announced.data() + announced.size(), length);
  EXPECT_LE(length, first.body.size() + 9) << announced;
  EXPECT_GE(length, first.body.size() - 9) << announced;

  const answer third = s.Get("/quorra-vesk/docs/tutorial/");
  // The number is 3 because the HEAD request rendered the page as well, and because both mounts
  // share one counter. Another tutorial request added above would shift it.
  EXPECT_EQ(renderNumber(third.body), 3u);
  EXPECT_NE(third.body.find(canonicalLink("/docs/tutorial/")), std::string::npos);
  for (const std::string& href : hrefs(third.body)) {
    if (href.starts_with("/")) {
      EXPECT_TRUE(href.starts_with("/quorra-vesk/")) << href;
    }
  }
  const answer redirect = s.Get("/quorra-vesk/docs/tutorial");
  EXPECT_EQ(redirect.status, 308);
  // The redirect adds the final slash and must keep the prefix, or the visitor would be moved to
  // the root mount.
  EXPECT_EQ(redirect.field("Location"), "/quorra-vesk/docs/tutorial/");
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Catalogue, ModuleMetadata) {
  siteServer s;
  ASSERT_TRUE(s.Ready());
  const std::string repo(identity::SourceRepository);
  const struct {
    std::string_view target;
    std::string goImport;
  } cases[] = {
      {"/quorra-vesk?go-get=1", std::string(identity::CompilerModulePath) + " git " + repo},
      {"/quorra-vesk/docs/?go-get=1", std::string(identity::CompilerModulePath) + " git " + repo},
      {"/quorra-vesk/tessel/sub?go-get=1",
       std::string(identity::RuntimeModulePath) + " git " + repo + " tessel"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    const answer a = s.Get(tc.target);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<meta name=\"go-import\" content=\"" + tc.goImport + "\">"),
              std::string::npos);
    EXPECT_EQ(a.field("Cache-Control"), "no-store");
    EXPECT_EQ(a.field("X-Robots-Tag"), "noindex, nofollow");
    EXPECT_EQ(a.field("Content-Type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(s.Stop(), 0);
}

TEST(StartUp, EmptyTextAssetIsRefused) {
  // This is a separate executable, run directly because Ready would wait for a start that must not
  // happen.
  siteProcess p(QV_SITE_EMPTY_LLMS_BINARY, {listenArg(freePort())}, {});
  ASSERT_TRUE(p.Started());
  // No signal is sent: the process has to end by itself, with status 1, within the wait.
  EXPECT_EQ(p.Wait(exitWait), 1);
  // The comparison covers all the error output left after the exit, so a "site started" line or
  // any further message would fail it.
  EXPECT_EQ(p.RestOfStderr(), "web: embedded llms.txt is empty\n");
  EXPECT_EQ(p.Stdout(), "");
}

}  // namespace
