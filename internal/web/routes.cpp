/*
 * Keeps the site's routes in one compile-time table and answers questions about it. Path lists are
 * derived from the rows: basePaths gives a row's mounts, site::MountPath joins each with the row's
 * path, and htmlPagesButTheRoot collects the results for pages. slashTargets builds that list on
 * its first call and keeps it, and slashRedirect searches it for a path that lacks just the final
 * slash. A view it returns points into the kept list, not into the caller's argument.
 */
#include "internal/web/routes.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "internal/site/agents_tessel.h"
#include "internal/site/application_tutorial_tessel.h"
#include "internal/site/docs_tessel.h"
#include "internal/site/downloads_tessel.h"
#include "internal/site/editor_tessel.h"
#include "internal/site/landing_tessel.h"
#include "internal/site/news_beta1_tessel.h"
#include "internal/site/news_beta2_tessel.h"
#include "internal/site/news_oskel_migration_tessel.h"
#include "internal/site/news_rc1_tessel.h"
#include "internal/site/project_tessel.h"
#include "internal/site/security_tessel.h"
#include "internal/site/tutorials_tessel.h"

namespace web {
namespace {

constexpr std::string_view xml = "application/xml; charset=utf-8";

// iconCache lets a browser keep the site's icon for a week: it asks for it on every visit,
// and an icon a few days old is harmless, so revalidating it every few minutes would only
// cost requests.
constexpr std::string_view iconCache = "public, max-age=604800";

using enum answer;
using enum mounts;

constexpr routeEntry table[] = {
    {"/", page, both, site::Landing},
    {"/docs/", page, both, site::Docs},
    {"/docs/agents/", page, both, site::Agents},
    {"/docs/editor/", page, both, site::Editor},
    {"/tutorials/", page, both, site::Tutorials},
    {"/downloads/", page, both, site::Downloads},
    {"/docs/tutorial/", liveTutorial, both},
    {"/docs/tutorial/application/", page, both, site::ApplicationTutorial},
    {"/docs/security/", page, both, site::Security},
    {"/docs/project/", page, both, site::Project},
    {"/news/", newsIndex, both},
    {"/news/v1-rc1-native-macos-and-linux/", page, both, site::NewsRC1},
    {"/news/oskel-helper-moves-to-quorra-vesk/", page, both, site::NewsOskelMigration},
    {"/news/beta-2-language-intelligence/", page, both, site::NewsBeta2},
    {"/news/beta-1-first-public-release/", page, both, site::NewsBeta1},
    {"/news/feed.xml", feed, both, nullptr, "", "application/atom+xml; charset=utf-8", publicCache},
    {"/assets/site.css", stylesheet, both, nullptr, "site.css", "text/css; charset=utf-8",
     publicCache},
    {"/.well-known/security.txt", file, rootOnly, nullptr, "security.txt", textContentType,
     publicCache},
    {"/robots.txt", file, both, nullptr, "robots.txt", textContentType, publicCache},
    {"/llms.txt", file, both, nullptr, "llms.txt", textContentType, publicCache},
    {"/sitemap.xml", file, both, nullptr, "sitemap.xml", xml, publicCache},
    // Browsers ask for the icon at the root of the origin, never under the prefix.
    {"/favicon.ico", file, rootOnly, nullptr, "favicon.ico", "image/x-icon", iconCache},
    {"/healthz", health, rootOnly},
    {"/readyz", readiness, rootOnly},
    {"/quorra-vesk/tessel", runtimeModule, rootOnly},
    {mountPrefix, compilerModule, rootOnly},
};

// The root's empty base comes first, so that taking just the first element gives the root alone.
constexpr std::string_view mountsOfBoth[] = {"", mountPrefix};

// htmlPagesButTheRoot lists the HTML page paths at both mounts, but the root's.
std::vector<std::string> htmlPagesButTheRoot() {
  std::vector<std::string> out;
  for (const routeEntry& e : table) {
    if (!isHTMLPage(e.kind)) continue;
    for (std::string_view base : basePaths(e)) {
      std::string target = site::MountPath(base, e.path);
      // This drops the root mount's "/" alone; the landing page under the prefix, "/quorra-vesk/",
      // stays.
      if (target != "/") out.push_back(std::move(target));
    }
  }
  return out;
}

}  // namespace

std::span<const routeEntry> routeTable() { return table; }

// The search result is dereferenced without a test against the end, so each answer value needs at
// least one row.
const routeEntry& routeOf(answer kind) {
  return *std::find_if(std::begin(table), std::end(table),
                       [kind](const routeEntry& e) { return e.kind == kind; });
}

bool isAsset(answer kind) { return kind == feed || kind == stylesheet || kind == file; }

bool isHTMLPage(answer kind) { return kind == page || kind == newsIndex || kind == liveTutorial; }

std::span<const std::string_view> basePaths(const routeEntry& e) {
  return std::span(mountsOfBoth).first(e.at == both ? 2 : 1);
}

std::span<const std::string> slashTargets() {
  static const std::vector<std::string> targets = htmlPagesButTheRoot();
  return targets;
}

std::optional<std::string_view> slashRedirect(std::string_view path) {
  for (std::string_view target : slashTargets()) {
    // With one character more and the same start, target is path plus its final slash, since HTML
    // page paths end in one: "/docs" has 5 characters and "/docs/" 6. An empty path could match
    // only "/", which the list leaves out.
    if (target.size() == path.size() + 1 && target.starts_with(path)) return target;
  }
  return std::nullopt;
}

}  // namespace web
