#ifndef INTERNAL_WEB_ROUTES_H_
#define INTERNAL_WEB_ROUTES_H_

// The route table: every path the site serves, with what it answers. The handler's page
// and asset maps, its slash redirects, probes and module metadata paths, the sources of
// its pages and the tests' lists of paths all come from it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/site/views.h"
#include "tessel/component.h"

namespace web {

// mountPrefix is the second mount point of every page, and the path of the compiler
// module's import path on the maker's host.
constexpr std::string_view mountPrefix = "/quorra-vesk";

// publicCache is the Cache-Control value of the prepared pages and most assets: any cache
// may keep them for five minutes.
constexpr std::string_view publicCache = "public, max-age=300";

// textContentType is the media type of plain-text files and answers.
constexpr std::string_view textContentType = "text/plain; charset=utf-8";

// answer is what a path of the route table answers with.
enum class answer {
  page,          // an HTML page its component renders once, at start-up
  newsIndex,     // the news index, rendered once from the news entries
  liveTutorial,  // the first tutorial, rendered afresh for every request
  feed,          // the Atom feed of the news entries
  stylesheet,    // the embedded style sheet, which every page also holds inline
  file,          // an embedded file, served as it is
  health,        // the liveness probe
  readiness,     // the readiness probe, which follows the handler's readiness
  // The module metadata documents answer a go-get query for their path or any path below
  // it; the runtime's path lies below the compiler's and is tried first.
  runtimeModule,
  compilerModule,
};

// mounts says where a path is served: at the root alone, or under mountPrefix as well.
enum class mounts { rootOnly, both };

// routeEntry is a row of the route table. path is the path at the root mount, and the
// canonical path of a page at either mount. component renders a page; file names the
// embedded file of a file; contentType and cache are those of an asset (a feed,
// stylesheet or file).
struct routeEntry {
  std::string_view path;
  answer kind;
  mounts at;
  tessel::ComponentFunc (*component)(site::PageView) = nullptr;
  std::string_view file = {};
  std::string_view contentType = {};
  std::string_view cache = {};
};

// routeTable is the route table: the HTML pages in the order the sitemap lists them,
// the assets in the order start-up prepares them, then the probes and the module paths.
std::span<const routeEntry> routeTable();

// routeOf is the first row of the route table that answers with kind.
const routeEntry& routeOf(answer kind);

// isAsset reports whether kind answers with an asset: the feed, the style sheet or a file.
bool isAsset(answer kind);

// isHTMLPage reports whether kind answers with an HTML page: a prerendered page, the
// news index or the live tutorial. A request may name these without their final slash.
bool isHTMLPage(answer kind);

// basePaths are the mounts that serve e, as a page's BasePath: the root, then the prefix.
std::span<const std::string_view> basePaths(const routeEntry& e);

// slashTargets are the paths that a request may name without their final slash: the
// site's HTML pages at both mounts, but the root.
std::span<const std::string> slashTargets();

// slashRedirect returns the page path that path names without its final slash, if
// path is one of the site's HTML pages at either mount written that way. The root has
// no such form.
std::optional<std::string_view> slashRedirect(std::string_view path);

}  // namespace web

#endif  // INTERNAL_WEB_ROUTES_H_
