#ifndef INTERNAL_SITE_VIEWS_H_
#define INTERNAL_SITE_VIEWS_H_

// The view records the site's components render, and the helpers they share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/write.h"

namespace site {

// PageView is the view of every ordinary page.
struct PageView {
  std::string BasePath;      // "" or "/quorra-vesk"; never ends with "/"
  std::string CanonicalURL;  // site origin + the page's path at the root mount
  std::string TolvernURL;    // the maker's home page, ending with "/"
  std::string Version;       // the engine release the pages present
  tessel::TrustedCSS CSS;    // the site's style sheet
};

// HeaderView selects the mount and the navigation item marked as the current page.
struct HeaderView {
  std::string BasePath;
  std::string Current;  // "home", "docs", "tutorials", "downloads", "news", "security", "project"
};

// FooterView carries the maker's home page; BasePath is kept for symmetry.
struct FooterView {
  std::string BasePath;
  std::string TolvernURL;
};

// NewsEntry is one news article.
struct NewsEntry {
  std::string Slug;              // the article's page is "/news/" + Slug + "/"
  std::string PublishedMachine;  // "2026-08-24"
  std::string PublishedDisplay;  // "August 24, 2026"
  std::string Title;
  std::string Summary;
};

// NewsIndexView is a PageView with the entries to list, in order.
struct NewsIndexView : PageView {
  std::vector<NewsEntry> Entries;
};

// LiveProofView is the data of the live tutorial's proof panel.
struct LiveProofView {
  std::string RenderedAtMachine;
  std::string RenderedAtDisplay;
  std::uint64_t RenderNumber = 0;
};

// TutorialView is a PageView with the live proof of this render.
struct TutorialView : PageView {
  LiveProofView Proof;
};

// NotFoundView names the missing path.
struct NotFoundView {
  std::string BasePath;
  std::string Path;
  tessel::TrustedCSS CSS;
};

// VanityView is a module metadata document.
struct VanityView {
  std::string ModulePath;
  std::string GoImport;
  std::string Kind;
  std::string SourceURL;
  tessel::TrustedCSS CSS;
};

// MountPath places the site path p under the mount prefix base: p itself at the root,
// base + "/" for p == "/", else base + p. It adds and removes no other slashes.
std::string MountPath(std::string_view base, std::string_view p);

// NewsEntries returns a fresh copy of the news entry table, newest first.
std::vector<NewsEntry> NewsEntries();

}  // namespace site

#endif  // INTERNAL_SITE_VIEWS_H_
