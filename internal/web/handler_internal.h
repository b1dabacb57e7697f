#ifndef INTERNAL_WEB_HANDLER_INTERNAL_H_
#define INTERNAL_WEB_HANDLER_INTERNAL_H_

// What the handler is made of, for its tests, its fuzz target and the build's compression
// tool: the prepared records and the catalogue that holds them, the rules New checks its
// inputs with, the sources it prepares the catalogue from, and the steps of dispatch.

#include <array>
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
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/sealed_file.h"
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
// preparedHeads are the heads of the answers from one form of a prepared record, made
// once with the security headers: its 200 and the 304 to its own entity tag.
struct preparedHeads {
  platform::PreparedHead ok, notModified;
};

struct encodedBody {
  std::string_view body;
  std::string_view etag;      // the quoted lower-case hexadecimal SHA-256 of body
  std::string contentLength;  // body's length in decimal
  preparedHeads heads = {};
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
  // heads are those of the answers from body; a record made for one request has none.
  preparedHeads heads;
};

// makeResponse copies body into a new record and derives its entity tag from the copy.
std::expected<response, tessel::Error> makeResponse(std::string_view body,
                                                    std::string_view contentType,
                                                    std::string_view cache, bool noIndex);

// render renders c into memory with a background context and makes a record of the
// bytes. A failing component yields its error unchanged and nothing of its output.
std::expected<response, tessel::Error> render(const tessel::Component& c,
                                              std::string_view contentType, std::string_view cache,
                                              bool noIndex);

// digestPrefix is a SHA-256 computation that has read the first bytes of a body, made
// once, to be continued from a copy over the rest of each body that begins with them.
struct digestPrefix;

// livePage is a page rendered for every request, cut once for its mount into the runs that
// every request's page shares; a request renders only what stands between them, its
// holes, and its answer sends the runs from here. The page is the runs and the holes in
// turn, beginning and ending with a run.
struct livePage {
  // head is the prepared head of its answers, with the fields that every answer has, up
  // to the first that varies; a page made without prepared heads has none.
  platform::PreparedHead head;
  std::vector<std::string> runs;
  // prefix has read the first run, for the entity tag of a page that has one; it is null
  // for a page without.
  std::shared_ptr<const digestPrefix> prefix;
};

// liveBody is one request's page of a livePage: the page's runs and the holes rendered
// for it.
struct liveBody {
  const livePage& page;
  const tessel::Pieces& holes;

  std::size_t Size() const;
  // Each calls f(part, stable) for the runs (stable) and the holes, in order, until f fails.
  template <class F>
  tessel::Error Each(F f) const {
    for (std::size_t i = 0; i < page.runs.size(); ++i) {
      if (tessel::Error err = f(std::string_view(page.runs[i]), true)) return err;
      if (i < holes.Count()) {
        if (tessel::Error err = f(holes.Piece(i), false)) return err;
      }
    }
    return tessel::Error();
  }
};

// cutLive returns the live page whose runs render writes, with a prefix for its entity tag
// when tagged.
std::expected<livePage, tessel::Error> cutLive(
    const std::function<tessel::Error(tessel::Pieces*)>& render, bool tagged);

// liveETag is the entity tag of body, computed from its page's prefix: the quoted
// lower-case hexadecimal SHA-256 of all of body.
std::expected<std::string, tessel::Error> liveETag(const liveBody& body);

// responseMap finds a prepared record by URL path. Two paths may share one record.
using responseMap = std::unordered_map<std::string, std::shared_ptr<const response>>;

// normalizeHosts turns the configured host names into the allowed-host set: trimmed,
// lower-cased, brackets of IPv6 literals removed, duplicates collapsed.
std::expected<platform::hostSet, tessel::Error> normalizeHosts(std::span<const std::string> hosts);

// validateSourceRepository accepts only a plain https URL of a .git path: no white
// space, user information, query, fragment or encoded path data.
tessel::Error validateSourceRepository(std::string_view repository);

// validateInlineStylesheet accepts bytes that can be the whole content of a style
// element: non-empty, valid UTF-8, no NUL, and nothing that could close the element.
tessel::Error validateInlineStylesheet(std::string_view css);

// contentSecurityPolicy is the policy that admits exactly the inline stylesheet css,
// pinned by its SHA-256 digest, and refuses every other kind of content.
std::expected<std::string, tessel::Error> contentSecurityPolicy(std::string_view css);

// setSecurityHeaders sets the nine headers that every answer carries, replacing any
// earlier values. csp must outlive the response.
void setSecurityHeaders(platform::Header& h, std::string_view csp);

// form is the representation of a record that an answer sends: the record's own body,
// or one of its compressed forms, with the tag, length and prepared heads of that form.
struct form {
  std::string_view coding;  // the Content-Encoding, or empty for the identity
  std::string_view body, etag, contentLength;
  const preparedHeads* heads;
};

// formOf returns the form of res in coding, which must be the identity unless res is
// negotiable.
form formOf(const response& res, contentCoding coding);

// setRecordFields sets, after the security headers, the fields of an answer from res in
// f: of its 304 when notModified. The values are referenced: res must outlive the answer.
void setRecordFields(platform::Header& h, const response& res, const form& f, bool notModified);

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
  // prepareHeads has New make the heads of the prepared answers once. Without them every
  // answer is made field by field, as the not-found page is, which the tests compare
  // with the prepared heads.
  bool prepareHeads = true;
};

// siteSources are the site's own: its embedded files and the pages of the route table,
// each page at the root and under the prefix, all at the root first. Its encodings are
// empty: the build makes them from a handler over these sources, and New adds them.
sources siteSources();

// served says what answers a request for a path of the dispatch table, in the order in
// which dispatch tries them: a probe, then (outside this list) a module metadata document
// for a go-get query, then a slash redirect, the live tutorial, a page or an asset. A path
// that two of them could answer goes to the first.
enum class served { health, readiness, slashRedirect, liveTutorial, page, asset, nothing };

// destination is the entry of the dispatch table for one path.
struct destination {
  served by = served::nothing;
  std::shared_ptr<const response> record = {};  // of a page or an asset
  std::string target = {};                      // of a slash redirect: the path with its slash
  std::shared_ptr<const livePage> live = {};    // of the live tutorial: the page at its mount
  // module is the module metadata document that a go-get query gets for this path and
  // for every path below it that has no entry of its own; null outside the modules.
  std::shared_ptr<const response> module = {};
};

// pathHash lets the dispatch table be searched by a part of a path without a copy.
struct pathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// dispatchTable holds every path the site answers for at both mounts, and the paths of
// the modules, with what answers each.
using dispatchTable = std::unordered_map<std::string, destination, pathHash, std::equal_to<>>;

// catalogue is what New prepares and the handler answers from. None of it changes once
// New has returned, so requests read it without locks.
struct catalogue {
  // hostAllowed reports whether host, with or without a port, names an allowed host.
  bool hostAllowed(std::string_view host) const;

  platform::hostSet allowedHosts;
  std::shared_ptr<platform::Logger> logger;
  dispatchTable paths;  // what answers each path, the prepared pages and assets included
  std::shared_ptr<const response> compilerMeta;
  std::shared_ptr<const response> runtimeMeta;
  tessel::TrustedCSS css;
  std::string securityCSP;
  Clock now;
  // notFoundPages are the not-found page at the root mount and under the prefix.
  std::array<livePage, 2> notFoundPages;
  // The prepared heads of the probes' answers: alive, ready, and ready no more.
  platform::PreparedHead probeOK, probeReady, probeNotReady;
  // bodies holds a copy of each large prepared body, which answers send from there.
  platform::SealedFile bodies{"prepared-bodies"};
};

// Prepared bodies of at least this many bytes are sent from the catalogue's sealed file,
// by page reference. Below it the kernel's copy of a body handed over with the head costs
// less than the extra system call and the page references; bench/sendfile.sh measures
// both ways by size.
constexpr std::size_t sendFromFileAt = 128 * 1024;

// recordsOf lists the prepared records of c that answer as by (pages or assets), by path.
responseMap recordsOf(const catalogue& c, served by);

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
