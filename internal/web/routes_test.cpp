/*
 * Checks the route table against itself, the embedded sitemap and the news entries. The slash
 * redirects are tried on hand-picked paths and then on every row at each of its mounts. The
 * sitemap and news tests build one list from the rows and one from the other source and compare
 * them whole, so order counts as well as content. The fixed totals notice a page that joins or
 * leaves the table.
 */
#include "internal/web/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/site/assets.h"
#include "internal/site/views.h"

namespace web {
namespace {

TEST(SlashRedirect, Table) {
  const struct {
    std::string_view name, path, want;
  } cases[] = {
      {"docs", "/docs", "/docs/"},
      {"prefix", "/quorra-vesk", "/quorra-vesk/"},
      {"deep page", "/quorra-vesk/news/oskel-helper-moves-to-quorra-vesk",
       "/quorra-vesk/news/oskel-helper-moves-to-quorra-vesk/"},
      {"live tutorial", "/docs/tutorial", "/docs/tutorial/"},
      {"prefixed live tutorial", "/quorra-vesk/docs/tutorial", "/quorra-vesk/docs/tutorial/"},
      {"news index", "/quorra-vesk/news", "/quorra-vesk/news/"},
      {"root", "/", ""},
      {"empty", "", ""},
      {"already slashed", "/docs/", ""},
      {"case differs", "/Docs", ""},
      {"double slash", "//docs", ""},
      {"not a page", "/assets", ""},
      {"feed", "/news/feed.xml", ""},
      {"runtime module path", "/quorra-vesk/tessel", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<std::string_view> got = slashRedirect(tc.path);
    // An empty want stands for no redirect, as value_or turns nullopt into an empty view.
    EXPECT_EQ(got.value_or(""), tc.want);
  }
}

// Every HTML page at either mount but the root may be named without its final slash, and
// nothing else may.
TEST(SlashRedirect, EveryHTMLPageAtBothMounts) {
  std::size_t targets = 0;
  for (const routeEntry& e : routeTable()) {
    for (std::string_view base : basePaths(e)) {
      const std::string path = site::MountPath(base, e.path);
      SCOPED_TRACE(path);
      // For rows that are not HTML pages this cuts an ordinary last character, as in "/robots.tx",
      // and for the root it leaves an empty path; neither may redirect.
      const std::string bare = path.substr(0, path.size() - 1);
      if (!isHTMLPage(e.kind) || path == "/") {
        EXPECT_FALSE(slashRedirect(bare).has_value());
        continue;
      }
      ++targets;
      EXPECT_EQ(slashRedirect(bare).value_or(""), path);
    }
  }
  // 15 HTML pages at two mounts make 30 paths, less the root's "/".
  EXPECT_EQ(targets, 29u);
}

// locs lists the loc values of a sitemap, in order.
std::vector<std::string> locs(std::string_view sitemap) {
  std::vector<std::string> out;
  for (std::size_t at = sitemap.find("<loc>"); at != std::string_view::npos;
       at = sitemap.find("<loc>", at + 1)) {
    const std::size_t end = sitemap.find("</loc>", at);
    // An opening tag with no closing one ends the list.
    if (end == std::string_view::npos) break;
    // 5 is the length of "<loc>": in "<loc>a</loc>" at is 0 and end is 6, so one character is
    // taken.
    out.emplace_back(sitemap.substr(at + 5, end - at - 5));
  }
  return out;
}

// The embedded sitemap lists the HTML pages at the root mount, in the table's order.
TEST(RouteTable, SitemapListsEveryHTMLPage) {
  std::expected<std::string_view, tessel::Error> sitemap = site::ReadAsset("sitemap.xml");
  ASSERT_TRUE(sitemap.has_value()) << sitemap.error().Message();
  std::vector<std::string> want;
  for (const routeEntry& e : routeTable()) {
    if (isHTMLPage(e.kind)) want.push_back(std::string(identity::SiteOrigin) + std::string(e.path));
  }
  EXPECT_EQ(want.size(), 15u);
  EXPECT_EQ(locs(*sitemap), want);
}

// Every news entry has its article page, in the entries' order.
TEST(RouteTable, EveryNewsEntryHasItsPage) {
  std::vector<std::string> articles, want;
  for (const routeEntry& e : routeTable()) {
    // The kind test leaves out the index itself and the feed, whose paths also start with
    // "/news/".
    if (e.kind == answer::page && e.path.starts_with(routeOf(answer::newsIndex).path)) {
      articles.emplace_back(e.path);
    }
  }
  for (const site::NewsEntry& entry : site::NewsEntries()) {
    want.push_back(std::string(routeOf(answer::newsIndex).path) + entry.Slug + "/");
  }
  EXPECT_EQ(articles, want);
}

TEST(RouteTable, RowsAreWellFormed) {
  for (const routeEntry& e : routeTable()) {
    SCOPED_TRACE(e.path);
    EXPECT_TRUE(e.path.starts_with("/"));
    // Comparing two booleans checks both directions: a page must have a component, and any other
    // kind must have none.
    EXPECT_EQ(e.component != nullptr, e.kind == answer::page);
    EXPECT_EQ(e.file.empty(), e.kind != answer::file && e.kind != answer::stylesheet);
    EXPECT_EQ(e.contentType.empty(), !isAsset(e.kind));
    EXPECT_EQ(e.cache.empty(), !isAsset(e.kind));
    if (isHTMLPage(e.kind)) {
      EXPECT_TRUE(e.path.ends_with("/"));
      EXPECT_EQ(basePaths(e).size(), 2u);
    } else if (!isAsset(e.kind)) {
      // Assets are left out because they occur with both settings: robots.txt is served at both
      // mounts, favicon.ico at the root alone.
      EXPECT_EQ(basePaths(e).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace web
