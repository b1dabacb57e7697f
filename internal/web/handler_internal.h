#ifndef INTERNAL_WEB_HANDLER_INTERNAL_H_
#define INTERNAL_WEB_HANDLER_INTERNAL_H_

// What the handler is made of, for its tests, its fuzz target and the build's compression
// tool: the prepared records and the catalogue that holds them, the rules New checks its
// inputs with, the sources it prepares the catalogue from, and the steps of dispatch.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/site/views.h"
#include "internal/web/encoding.h"
#include "internal/web/handler.h"
#include "internal/web/routes.h"
#include "tessel/component.h"
#include "tessel/error.h"
#include "tessel/write.h"

namespace web {

// encodedBody is a prepared body in a content coding. Its bytes and tag live as long as
// the program.
struct encodedBody {
  std::string_view body;
  std::string_view etag;      // the quoted lower-case hexadecimal SHA-256 of body
  std::string contentLength;  // body's length in decimal
};

// response is a prepared answer held in memory. It is never changed once made, so any
// number of requests may send it at once; sending it copies neither the body nor any
// header value.
struct response {
  std::string contentType;
  std::string body;   // the record's own copy, possibly empty
  std::string etag;   // the quoted lower-case hexadecimal SHA-256 of body
  std::string cache;  // the Cache-Control value
  bool noIndex = false;
  std::string contentLength;  // body's length in decimal, ready for Content-Length
  // br and gzip are body in those content codings, with their own entity tags. A record
  // has both or neither; one that has them is negotiable: every answer from it, in
  // whichever coding, varies with Accept-Encoding.
  std::optional<encodedBody> br, gzip;
};

// makeResponse copies body into a new record and derives its entity tag from the copy.
response makeResponse(std::string_view body, std::string_view contentType, std::string_view cache,
                      bool noIndex);

// render renders c into memory with a background context and makes a record of the
// bytes. A failing component yields its error unchanged and nothing of its output.
std::expected<response, tessel::Error> render(const tessel::Component& c,
                                              std::string_view contentType, std::string_view cache,
                                              bool noIndex);

// hostSet holds lower-case host names. Lookups ignore ASCII case, so a request's host is
// compared as if lower-cased without making a lower-cased copy of it.
struct asciiFoldHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const;
};
struct asciiFoldEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using hostSet = std::unordered_set<std::string, asciiFoldHash, asciiFoldEqual>;

// responseMap finds a prepared record by URL path. Two paths may share one record.
using responseMap = std::unordered_map<std::string, std::shared_ptr<const response>>;

// normalizeHosts turns the configured host names into the allowed-host set: trimmed,
// lower-cased, brackets of IPv6 literals removed, duplicates collapsed.
std::expected<hostSet, tessel::Error> normalizeHosts(std::span<const std::string> hosts);

// validateSourceRepository accepts only a plain https URL of a .git path: no white
// space, user information, query, fragment or encoded path data.
tessel::Error validateSourceRepository(std::string_view repository);

// validateInlineStylesheet accepts bytes that can be the whole content of a style
// element: non-empty, valid UTF-8, no NUL, and nothing that could close the element.
tessel::Error validateInlineStylesheet(std::string_view css);

// contentSecurityPolicy is the policy that admits exactly the inline stylesheet css,
// pinned by its SHA-256 digest, and refuses every other kind of content.
std::string contentSecurityPolicy(std::string_view css);

// setSecurityHeaders sets the nine headers that every answer carries, replacing any
// earlier values. csp must outlive the response.
void setSecurityHeaders(platform::Header& h, std::string_view csp);

// exactGoGet reports whether the form-encoded query is exactly go-get=1: one key,
// "go-get", with one value, "1".
bool exactGoGet(std::string_view rawQuery);

// renderNewsFeed writes the Atom feed of entries, newest first, as an indented XML
// document. The feed names its author because its entries name none.
std::expected<std::string, tessel::Error> renderNewsFeed(std::span<const site::NewsEntry> entries);

// route is one prerendered page: the path that serves it, the mount it is rendered for,
// its path at the root mount (the canonical one), and its component.
struct route {
  std::string path;
  std::string_view basePath;
  std::string_view canonicalPath;
  std::function<tessel::ComponentFunc(site::PageView)> page;
};

// mountedPath is a path of the route table at one mount: the path that serves it, the
// mount's base path, and its path at the root mount (the canonical one).
struct mountedPath {
  std::string path;
  std::string_view basePath;
  std::string_view canonicalPath;
};

// sources are what New prepares the catalogue from: the embedded files, the routed
// pages, and the components of the news index and the module metadata documents. Tests
// replace one of them to see start-up refuse it.
struct sources {
  std::function<std::expected<std::string_view, tessel::Error>(std::string_view name)> readAsset;
  std::vector<route> routes;
  std::function<tessel::ComponentFunc(site::NewsIndexView)> newsIndex;
  std::function<tessel::ComponentFunc(site::VanityView)> vanity;
  // encodings are the compressed forms of the prepared bodies, sorted by identity tag. A
  // body whose tag is not in the table is served as it is.
  std::span<const precompressed> encodings;
};

// siteSources are the site's own: its embedded files and the pages of the route table,
// each page at the root and under the prefix, all at the root first. Its encodings are
// empty: the build makes them from a handler over these sources, and New adds them.
sources siteSources();

// catalogue is what New prepares and the handler answers from. None of it changes once
// New has returned, so requests read it without locks.
struct catalogue {
  // hostAllowed reports whether host, with or without a port, names an allowed host.
  bool hostAllowed(std::string_view host) const;

  hostSet allowedHosts;
  std::shared_ptr<platform::Logger> logger;
  responseMap pages;   // the prerendered pages, by path
  responseMap assets;  // the feed, the style sheet and the embedded files, by path
  response compilerMeta;
  response runtimeMeta;
  tessel::TrustedCSS css;
  std::string securityCSP;
  Clock now;
  std::vector<mountedPath> tutorials;  // the paths of the live tutorial
};

// newHandler is New over the given sources; New passes siteSources() with the encodings
// that the build prepared.
std::expected<std::unique_ptr<Handler>, tessel::Error> newHandler(
    std::span<const std::string> allowedHosts, std::string_view sourceRepository,
    std::shared_ptr<platform::Logger> logger, Clock now, const sources& src);

// preparedCatalogue is the catalogue that h answers from; h must come from New or
// newHandler.
const catalogue& preparedCatalogue(const Handler& h);

// compressibleBodies lists, once each and sorted by entity tag, the bodies of the pages
// and assets of c that are worth compressing. The build compresses exactly these.
std::vector<std::string_view> compressibleBodies(const catalogue& c);

}  // namespace web

#endif  // INTERNAL_WEB_HANDLER_INTERNAL_H_
