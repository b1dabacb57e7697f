#ifndef INTERNAL_WEB_HANDLER_H_
#define INTERNAL_WEB_HANDLER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include "tessel/component.h"
#include "tessel/error.h"
#include "tessel/write.h"

namespace web {

// Clock returns the current time; it must be safe to call from several threads.
using Clock = std::function<std::chrono::system_clock::time_point()>;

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

// slashRedirect returns the page path that path names without its final slash, if
// path is one of the site's pages or live tutorial paths written that way.
std::optional<std::string_view> slashRedirect(std::string_view path);

// renderNewsFeed writes the Atom feed of entries, newest first, as an indented XML
// document. The feed names its author because its entries name none.
std::expected<std::string, tessel::Error> renderNewsFeed(std::span<const site::NewsEntry> entries);

// renderedAtMachine and renderedAtDisplay are the two forms of a live render's time, in
// UTC: RFC 3339 with the fraction's trailing zeros removed, and a reader's form with
// milliseconds cut to three digits.
std::string renderedAtMachine(std::chrono::system_clock::time_point t);
std::string renderedAtDisplay(std::chrono::system_clock::time_point t);

// serverTiming is the Server-Timing value of a buffered render that took d, in
// milliseconds with three decimals.
std::string serverTiming(std::chrono::nanoseconds d);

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
};

// siteSources are the site's own: its embedded files and its 26 routed pages, each page
// at the root and under the prefix. Its encodings are empty: the build makes them from a
// handler over these sources, and New adds them.
sources siteSources();

class Handler;

// compressibleBodies lists, once each and sorted by entity tag, the bodies of h's pages
// and assets that are worth compressing. The build compresses exactly these.
std::vector<std::string_view> compressibleBodies(const Handler& h);

// newHandler is New over the given sources; New passes siteSources() with the encodings
// that the build prepared.
std::expected<std::unique_ptr<Handler>, tessel::Error> newHandler(
    std::span<const std::string> allowedHosts, std::string_view sourceRepository,
    std::shared_ptr<platform::Logger> logger, Clock now, const sources& src);

// Handler answers every request of the site from what New prepared. Only ready and
// tutorialRuns change after New returns; everything else is read without locks.
class Handler final : public platform::Handler {
 public:
  // ServeHTTP sets the security headers, refuses foreign hosts and other methods than
  // GET and HEAD, and then answers with a probe, a module metadata document, a slash
  // redirect, the live tutorial, a page, an asset or the not-found page.
  void ServeHTTP(platform::ResponseWriter& w, const platform::Request& r) const override;

  // MarkNotReady makes the readiness probe answer 503 from now on, while every other
  // answer stays the same.
  void MarkNotReady();

  // SecurityHeaders lists the security header fields of every answer, for the answers
  // the server writes without the handler. The views live as long as the handler.
  std::vector<platform::Header::Field> SecurityHeaders() const;

  // hostAllowed reports whether host, with or without a port, names an allowed host.
  bool hostAllowed(std::string_view host) const;

 private:
  friend std::expected<std::unique_ptr<Handler>, tessel::Error> newHandler(
      std::span<const std::string> allowedHosts, std::string_view sourceRepository,
      std::shared_ptr<platform::Logger> logger, Clock now, const sources& src);
  friend struct catalogueInspector;  // tests read the prepared tables
  friend std::vector<std::string_view> compressibleBodies(const Handler& h);

  bool writeProbe(platform::ResponseWriter& w, const platform::Request& r) const;
  void writeTutorial(platform::ResponseWriter& w, const platform::Request& r,
                     std::string_view basePath, std::string_view canonicalPath) const;
  void notFound(platform::ResponseWriter& w, const platform::Request& r) const;

  // write sends a record that lives in the handler; its header values are referenced.
  void write(platform::ResponseWriter& w, const platform::Request& r, int status,
             const response& res) const;
  // writeOwned sends a record made for this request alone; its header values are copied.
  void writeOwned(platform::ResponseWriter& w, const platform::Request& r, int status,
                  const response& res) const;
  void writeRecord(platform::ResponseWriter& w, const platform::Request& r, int status,
                   const response& res, bool valuesOutliveResponse) const;
  // writeText sends a short plain-text answer; text must outlive the handler.
  void writeText(platform::ResponseWriter& w, const platform::Request& r, int status,
                 std::string_view text) const;
  void redirect(platform::ResponseWriter& w, const platform::Request& r,
                std::string_view target) const;
  void methodNotAllowed(platform::ResponseWriter& w) const;

  hostSet allowedHosts;
  std::shared_ptr<platform::Logger> logger;
  std::atomic<bool> ready{false};
  responseMap pages;
  responseMap assets;
  response compilerMeta;
  response runtimeMeta;
  tessel::TrustedCSS css;
  std::string securityCSP;
  Clock now;
  mutable std::atomic<std::uint64_t> tutorialRuns{0};
};

// New builds the ready handler with every page, asset and metadata document prepared,
// or returns the first failure ("web: ..."). An absent logger discards; an absent clock
// is the system clock.
std::expected<std::unique_ptr<Handler>, tessel::Error> New(
    std::span<const std::string> allowedHosts, std::string_view sourceRepository,
    std::shared_ptr<platform::Logger> logger, Clock now);

}  // namespace web

#endif  // INTERNAL_WEB_HANDLER_H_
