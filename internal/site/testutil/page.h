#ifndef INTERNAL_SITE_TESTUTIL_PAGE_H_
#define INTERNAL_SITE_TESTUTIL_PAGE_H_

// Views and mounts for tests of the site's pages. Every page is checked at the root mount
// (base "") and under PrefixedBase, where its site links must move and nothing else may.
//
//   for (std::string_view base : {std::string_view(), testutil::PrefixedBase}) {
//     std::string html = tessel::testutil::MustRender(Docs(testutil::PageAt(base, "/docs/")));
//   }
//   testutil::Mounted("/docs/")   // "/quorra-vesk/docs/"; "#model" stays "#model"
//   testutil::Cat(identity::SiteOrigin, "/docs/")
//
// API:
//   PrefixedBase          the mount prefix the tests use besides the root.
//   PageAt(base, path)    the PageView of the page at path (its root-mount path) under base.
//   Mounted(href)         where a root-mount href points under PrefixedBase.
//   Cat(parts...)         the parts joined into one string.

#include <string>
#include <string_view>

#include "internal/identity/identity.h"
#include "internal/site/views.h"
#include "tessel/write.h"

namespace testutil {

inline constexpr std::string_view PrefixedBase = "/quorra-vesk";

template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// PageAt is a page view with the deployment's origin and home page, the release the pages
// name, and a stand-in style sheet: a page's own bytes never depend on the real one.
inline site::PageView PageAt(std::string_view base, std::string_view path) {
  return site::PageView{std::string(base), Cat(identity::SiteOrigin, path),
                        std::string(identity::TolvernURL), "v1.0.0-rc.1",
                        tessel::TrustCSS("body{}")};
}

// Mounted is the expected form of a root-mount href under PrefixedBase: a site path moves
// under the prefix, an in-page or external link stays as written. It is spelled out here
// rather than taken from site::MountPath, whose output it checks.
inline std::string Mounted(std::string_view href) {
  return href.starts_with("/") ? Cat(PrefixedBase, href) : std::string(href);
}

}  // namespace testutil

#endif  // INTERNAL_SITE_TESTUTIL_PAGE_H_
