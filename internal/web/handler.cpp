#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/urlpath.h"
#include "internal/platform/xml.h"
#include "internal/site/assets.h"
#include "internal/site/news_index_tessel.h"
#include "internal/site/not_found_tessel.h"
#include "internal/site/tutorial_tessel.h"
#include "internal/site/vanity_tessel.h"
#include "internal/site/views.h"
#include "internal/web/handler_internal.h"
#include "tessel/text.h"

namespace web {
namespace {

using platform::Header;
using platform::Request;
using platform::ResponseWriter;
using tessel::Error;

constexpr std::string_view htmlContentType = "text/html; charset=utf-8";
constexpr std::string_view noStore = "no-store";
constexpr std::string_view noIndexValue = "noindex, nofollow";
constexpr std::string_view internalError = "internal server error\n";

// maxQueryParts bounds the work one query may cause; a longer query has no keys at all.
constexpr std::size_t maxQueryParts = 10000;

// The security headers after Content-Security-Policy, whose value is the handler's own.
constexpr std::pair<std::string_view, std::string_view> fixedSecurityHeaders[] = {
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Origin-Agent-Cluster", "?1"},
    {"Permissions-Policy",
     "accelerometer=(), camera=(), geolocation=(), gyroscope=(), microphone=(), payment=(), "
     "usb=()"},
    {"Referrer-Policy", "no-referrer"},
    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
};

// fileAs files the answer under kind for the server's counts.
void fileAs(ResponseWriter& w, RequestKind kind) { w.SetKind(static_cast<std::uint8_t>(kind)); }

bool containsAny(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}

// queryUnescape decodes one form-encoded key or value: "+" is a space, and every "%"
// must begin an escape of two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view s) {
  const auto escaped = boost::urls::make_pct_string_view(s);
  if (!escaped) return std::nullopt;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  return escaped->decode(form);
}

// underPath reports whether path is base itself or lies below it.
bool underPath(std::string_view path, std::string_view base) {
  return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
}

std::string decimal(std::size_t n) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  (void)ec;  // 24 digits hold any size_t
  return std::string(buf.data(), end);
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

// pageView is the view of a page rendered for the mount basePath. Its canonical URL is
// the same at both mounts: the site origin and the page's path at the root.
site::PageView pageView(std::string_view basePath, std::string_view canonicalPath,
                        const tessel::TrustedCSS& css) {
  return site::PageView{std::string(basePath),
                        std::string(identity::SiteOrigin) + std::string(canonicalPath),
                        std::string(identity::TolvernURL), std::string(identity::Release), css};
}

// noonUTC is the feed's time stamp of a publication date ("2026-08-24").
std::string noonUTC(std::string_view date) { return std::string(date) + "T12:00:00Z"; }

}  // namespace

std::size_t asciiFoldHash::operator()(std::string_view s) const {
  // FNV-1a over the lower-cased bytes.
  std::size_t h = 14695981039346656037ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(tessel::asciiLower(c));
    h *= 1099511628211ULL;
  }
  return h;
}

bool asciiFoldEqual::operator()(std::string_view a, std::string_view b) const {
  return tessel::asciiEqualFold(a, b);
}

response makeResponse(std::string_view body, std::string_view contentType, std::string_view cache,
                      bool noIndex) {
  response res;
  res.contentType = contentType;
  res.body = body;
  res.etag = "\"";
  for (unsigned char b : sha256(res.body)) tessel::appendHex(res.etag, b, 2);
  res.etag += '"';
  res.cache = cache;
  res.noIndex = noIndex;
  res.contentLength = decimal(res.body.size());
  return res;
}

std::expected<response, Error> render(const tessel::Component& c, std::string_view contentType,
                                      std::string_view cache, bool noIndex) {
  tessel::Buffer buf;
  if (Error err = tessel::Render(tessel::Context::Background(), &buf, c)) {
    return std::unexpected(err);
  }
  return makeResponse(buf.View(), contentType, cache, noIndex);
}

std::expected<hostSet, Error> normalizeHosts(std::span<const std::string> hosts) {
  if (hosts.empty()) return std::unexpected(Error::New("web: allowed hosts must not be empty"));
  hostSet set;
  for (const std::string& entry : hosts) {
    auto host = platform::normalizeAllowedHost(entry);
    if (!host) {
      return std::unexpected(Error::New("web: " + platform::hostFaultMessage(host.error(), entry)));
    }
    set.insert(std::move(*host));
  }
  return set;
}

tessel::Error validateSourceRepository(std::string_view repository) {
  if (containsAny(repository, " \t\r\n\v\f")) {
    return Error::New("web: source repository must not contain whitespace");
  }
  const Error plain =
      Error::New("web: source repository must be a plain credential-free HTTPS .git URL");
  auto parsed = boost::urls::parse_uri(repository);
  if (!parsed) return plain;
  const boost::urls::url_view& u = *parsed;
  if (tessel::asciiLowerCopy(u.scheme()) != "https" || u.encoded_host().empty() ||
      u.has_userinfo() || !u.encoded_query().empty() || !u.encoded_fragment().empty()) {
    return plain;
  }
  std::string path = u.path();
  if (platform::escapePath(path) != u.encoded_path() || !path.ends_with(".git")) return plain;
  return Error();
}

tessel::Error validateInlineStylesheet(std::string_view css) {
  if (css.empty()) return Error::New("web: embedded site.css is empty");
  if (!tessel::validUTF8(css)) return Error::New("web: embedded site.css is not valid UTF-8");
  if (css.find('\0') != std::string_view::npos) {
    return Error::New("web: embedded site.css contains a NUL byte");
  }
  if (tessel::asciiLowerCopy(css).find("</style") != std::string::npos) {
    return Error::New("web: embedded site.css could terminate its style element");
  }
  return Error();
}

std::string contentSecurityPolicy(std::string_view css) {
  const auto digest = sha256(css);
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  std::string policy = "default-src 'none'; script-src 'none'; style-src 'sha256-";
  policy.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
  policy +=
      "'; style-src-attr 'none'; img-src 'self'; font-src 'none'; connect-src 'self'; "
      "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

std::vector<Header::Field> securityHeaders(std::string_view csp) {
  std::vector<Header::Field> out{{"Content-Security-Policy", csp}};
  for (const auto& [name, value] : fixedSecurityHeaders) out.push_back({name, value});
  return out;
}

void setSecurityHeaders(Header& h, std::string_view csp) {
  h.SetStatic("Content-Security-Policy", csp);
  for (const auto& [name, value] : fixedSecurityHeaders) h.SetStatic(name, value);
}

bool exactGoGet(std::string_view rawQuery) {
  if (static_cast<std::size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&')) + 1 >
      maxQueryParts) {
    return false;
  }
  // Any key but go-get, or a second value, already decides the answer.
  std::size_t values = 0;
  bool one = false;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t eq = part.find('=');
    std::optional<std::string> key = queryUnescape(part.substr(0, eq));
    std::optional<std::string> value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;
    if (*key != "go-get" || ++values > 1) return false;
    one = *value == "1";
  }
  return values == 1 && one;
}

// acceptEncodingOf returns the request's Accept-Encoding as one field value. Several field
// lines are one list joined by commas; joined keeps that copy, which only a request
// sending more than one line needs.
std::string_view acceptEncodingOf(const Request& r, std::string& joined) {
  std::string_view first;
  int lines = 0;
  const asciiFoldEqual equalFold;
  for (const auto& [name, value] : r.Fields) {
    if (!equalFold(name, "Accept-Encoding")) continue;
    if (++lines == 1) {
      first = value;
      continue;
    }
    if (lines == 2) joined = first;
    joined += ',';
    joined += value;
  }
  return lines > 1 ? std::string_view(joined) : first;
}

// siteHandler is what a Handler answers with: its catalogue, which it owns and never
// changes, and the only state that changes while serving.
class siteHandler final : private catalogue {
 public:
  explicit siteHandler(catalogue c) : catalogue(std::move(c)) {}

  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  void MarkNotReady();
  std::uint64_t TutorialRenders() const;
  std::vector<Header::Field> SecurityHeaders() const;

  // prepared is the catalogue this handler answers from.
  const catalogue& prepared() const { return *this; }

 private:
  bool writeProbe(ResponseWriter& w, const Request& r) const;
  void writeTutorial(ResponseWriter& w, const Request& r, std::string_view basePath,
                     std::string_view canonicalPath) const;
  void notFound(ResponseWriter& w, const Request& r) const;

  // write sends a record that lives in the handler; its header values are referenced.
  void write(ResponseWriter& w, const Request& r, int status, const response& res) const;
  // writeOwned sends a record made for this request alone; its header values are copied.
  void writeOwned(ResponseWriter& w, const Request& r, int status, const response& res) const;
  void writeRecord(ResponseWriter& w, const Request& r, int status, const response& res,
                   bool valuesOutliveResponse) const;
  // writeText sends a short plain-text answer; text must outlive the handler.
  void writeText(ResponseWriter& w, const Request& r, int status, std::string_view text) const;
  void redirect(ResponseWriter& w, const Request& r, std::string_view target) const;
  void methodNotAllowed(ResponseWriter& w) const;

  // ready is true from New's return until MarkNotReady.
  std::atomic<bool> ready{true};
  mutable std::atomic<std::uint64_t> tutorialRuns{0};
};

Handler::Handler(std::unique_ptr<siteHandler> prepared) : state(std::move(prepared)) {}
Handler::~Handler() = default;

void Handler::ServeHTTP(ResponseWriter& w, const Request& r) const { state->ServeHTTP(w, r); }
void Handler::MarkNotReady() { state->MarkNotReady(); }
std::uint64_t Handler::TutorialRenders() const { return state->TutorialRenders(); }
std::vector<Header::Field> Handler::SecurityHeaders() const { return state->SecurityHeaders(); }

void siteHandler::ServeHTTP(ResponseWriter& w, const Request& r) const {
  setSecurityHeaders(w.Headers(), securityCSP);
  if (!hostAllowed(r.Host)) {
    w.Headers().SetStatic("Cache-Control", noStore);
    w.Headers().SetStatic("X-Robots-Tag", noIndexValue);
    writeText(w, r, 421, "misdirected request\n");
    return;
  }
  if (r.Method != "GET" && r.Method != "HEAD") {
    methodNotAllowed(w);
    return;
  }
  if (writeProbe(w, r)) {
    fileAs(w, RequestKind::probe);
    return;
  }
  if (exactGoGet(r.RawQuery)) {
    static const std::string_view runtimePath = routeOf(answer::runtimeModule).path;
    static const std::string_view compilerPath = routeOf(answer::compilerModule).path;
    if (underPath(r.Path, runtimePath)) {
      fileAs(w, RequestKind::goGet);
      write(w, r, 200, runtimeMeta);
      return;
    }
    if (underPath(r.Path, compilerPath)) {
      fileAs(w, RequestKind::goGet);
      write(w, r, 200, compilerMeta);
      return;
    }
  }
  if (std::optional<std::string_view> target = slashRedirect(r.Path)) {
    fileAs(w, RequestKind::redirect);
    redirect(w, r, *target);
    return;
  }
  for (const mountedPath& tutorial : tutorials) {
    if (r.Path == tutorial.path) {
      fileAs(w, RequestKind::tutorial);
      writeTutorial(w, r, tutorial.basePath, tutorial.canonicalPath);
      return;
    }
  }
  if (auto page = pages.find(r.Path); page != pages.end()) {
    fileAs(w, RequestKind::page);
    write(w, r, 200, *page->second);
    return;
  }
  if (auto asset = assets.find(r.Path); asset != assets.end()) {
    fileAs(w, RequestKind::asset);
    write(w, r, 200, *asset->second);
    return;
  }
  fileAs(w, RequestKind::notFound);
  notFound(w, r);
}

void siteHandler::MarkNotReady() { ready.store(false); }

std::uint64_t siteHandler::TutorialRenders() const {
  return tutorialRuns.load(std::memory_order_relaxed);
}

std::vector<Header::Field> siteHandler::SecurityHeaders() const {
  return securityHeaders(securityCSP);
}

bool catalogue::hostAllowed(std::string_view host) const {
  if (host.empty() || containsAny(host, std::string_view("\0/\\@", 4))) return false;
  if (auto split = platform::splitHostPort(host)) {
    if (!platform::validPort(split->port)) return false;
    host = split->host;
  } else if (host.starts_with('[') && host.ends_with(']') && host.size() >= 2) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  // The entries are lower-cased by toLower. On ASCII it lower-cases the letters only,
  // which the set's lookup does by itself without a copy.
  if (tessel::isASCII(host)) return allowedHosts.contains(host);
  return allowedHosts.contains(platform::toLower(host));
}

bool siteHandler::writeProbe(ResponseWriter& w, const Request& r) const {
  static const std::string_view readyPath = routeOf(answer::readiness).path;
  static const std::string_view healthPath = routeOf(answer::health).path;
  if (r.Path == readyPath) {
    if (ready.load()) {
      writeText(w, r, 200, "ready\n");
    } else {
      writeText(w, r, 503, "not ready\n");
    }
    return true;
  }
  if (r.Path == healthPath) {
    writeText(w, r, 200, "ok\n");
    return true;
  }
  return false;
}

// writeTutorial renders the live tutorial for this request: the proof panel shows the
// time and the number of this render, and the timing header how long the buffered render
// took. The page is complete in memory before anything is sent, so a failed render is
// still a clean 500.
void siteHandler::writeTutorial(ResponseWriter& w, const Request& r, std::string_view basePath,
                                std::string_view canonicalPath) const {
  const std::chrono::system_clock::time_point at = now();
  const std::uint64_t number = tutorialRuns.fetch_add(1) + 1;
  // HTML allows at most three fractional digits in a datetime value, so the nanoseconds
  // of the clock stay out of it.
  std::string machine;
  platform::appendRFC3339(machine, at, std::chrono::seconds(0), 3);
  site::TutorialView view{pageView(basePath, canonicalPath, css),
                          {std::move(machine), platform::readableUTC(at), number}};

  const auto start = std::chrono::steady_clock::now();
  tessel::Buffer page;
  if (Error err = tessel::Render(r.Context, &page, site::Tutorial(std::move(view)))) {
    logger->Error("render tutorial page", {{"path", r.Path}, {"error", err}});
    writeText(w, r, 500, internalError);
    return;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;

  Header& h = w.Headers();
  h.SetStatic("Cache-Control", noStore);
  h.SetStatic("Content-Type", htmlContentType);
  h.Set("Server-Timing", platform::serverTiming("tessel", elapsed, "buffered component render"));
  h.Set("Content-Length", decimal(page.Size()));
  w.WriteHeader(200);
  if (r.Method != "GET") return;
  if (Error err = w.Write(page.View())) {
    logger->Warn("write tutorial response", {{"path", r.Path}, {"error", err}});
  }
}

// notFound renders the not-found page for the request's path, inside the mount the path
// belongs to. The page names the path, so it is rendered for every request.
void siteHandler::notFound(ResponseWriter& w, const Request& r) const {
  const std::string_view basePath = underPath(r.Path, mountPrefix) ? mountPrefix : "";
  std::expected<response, Error> page =
      render(site::NotFound(site::NotFoundView{std::string(basePath), r.Path, css}),
             htmlContentType, noStore, true);
  if (!page) {
    logger->Error("render not-found page", {{"error", page.error()}});
    writeText(w, r, 500, internalError);
    return;
  }
  writeOwned(w, r, 404, *page);
}

void siteHandler::write(ResponseWriter& w, const Request& r, int status,
                        const response& res) const {
  writeRecord(w, r, status, res, true);
}

void siteHandler::writeOwned(ResponseWriter& w, const Request& r, int status,
                             const response& res) const {
  writeRecord(w, r, status, res, false);
}

void siteHandler::writeRecord(ResponseWriter& w, const Request& r, int status, const response& res,
                              bool valuesOutliveResponse) const {
  Header& h = w.Headers();
  auto set = [&h, valuesOutliveResponse](std::string_view name, std::string_view value) {
    if (valuesOutliveResponse) {
      h.SetStatic(name, value);
    } else {
      h.Set(name, std::string(value));
    }
  };
  set("Cache-Control", res.cache);
  set("Content-Type", res.contentType);
  // The coding is chosen before anything else is decided: the entity tag, and so the
  // answer to If-None-Match, belong to the representation sent.
  const encodedBody* coded = nullptr;
  std::string_view coding;
  if (res.br && res.gzip) {
    h.SetStatic("Vary", "Accept-Encoding");
    std::string joined;
    switch (negotiateCoding(acceptEncodingOf(r, joined))) {
      case contentCoding::br:
        coded = &*res.br;
        coding = "br";
        break;
      case contentCoding::gzip:
        coded = &*res.gzip;
        coding = "gzip";
        break;
      case contentCoding::identity:
        break;
    }
  }
  const std::string_view etag = coded != nullptr ? coded->etag : std::string_view(res.etag);
  set("ETag", etag);
  if (res.noIndex) h.SetStatic("X-Robots-Tag", noIndexValue);
  // Only the exact strong tag matches: a weak tag, a list or "*" gets the full answer.
  if (status == 200 && r.HeaderValue("If-None-Match") == etag) {
    w.WriteHeader(304);
    return;
  }
  if (coded != nullptr) {
    h.SetStatic("Content-Encoding", coding);
    set("Content-Length", coded->contentLength);
  } else {
    set("Content-Length", res.contentLength);
  }
  w.WriteHeader(status);
  if (r.Method != "GET") return;
  Error err;
  if (coded != nullptr) {
    err = w.WriteStatic(coded->body);
  } else {
    err = valuesOutliveResponse ? w.WriteStatic(res.body) : w.Write(res.body);
  }
  if (err) {
    logger->Warn("write response", {{"path", r.Path}, {"error", err}});
  }
}

void siteHandler::writeText(ResponseWriter& w, const Request& r, int status,
                            std::string_view text) const {
  Header& h = w.Headers();
  h.SetStatic("Cache-Control", noStore);
  h.SetStatic("Content-Type", textContentType);
  h.Set("Content-Length", decimal(text.size()));
  w.WriteHeader(status);
  if (r.Method == "HEAD") return;
  (void)w.WriteStatic(text);  // the answer is already decided; a failed write changes nothing
}

void siteHandler::redirect(ResponseWriter& w, const Request& r, std::string_view target) const {
  std::string location = platform::escapePath(target);
  if (!r.RawQuery.empty()) {
    location += '?';
    location += r.RawQuery;
  }
  w.Headers().SetStatic("Cache-Control", noStore);
  w.Headers().Set("Location", std::move(location));
  // Declared, not counted, so that a HEAD gets the same Content-Length as a GET.
  w.Headers().SetStatic("Content-Length", "0");
  w.WriteHeader(308);
}

// methodNotAllowed is the standard plain-text error for a method the site does not serve.
void siteHandler::methodNotAllowed(ResponseWriter& w) const {
  Header& h = w.Headers();
  h.SetStatic("Allow", "GET, HEAD");
  h.SetStatic("Cache-Control", noStore);
  h.Del("Content-Length");
  h.SetStatic("Content-Type", textContentType);
  h.SetStatic("X-Content-Type-Options", "nosniff");
  w.WriteHeader(405);
  (void)w.WriteStatic("method not allowed\n");  // nothing more can be said on a failed write
}

std::expected<std::string, Error> renderNewsFeed(std::span<const site::NewsEntry> entries) {
  if (entries.empty()) {
    return std::unexpected(Error::New("web: news feed requires at least one entry"));
  }
  const std::string newsURL =
      std::string(identity::SiteOrigin) + std::string(routeOf(answer::newsIndex).path);
  const std::string feedURL =
      std::string(identity::SiteOrigin) + std::string(routeOf(answer::feed).path);
  tessel::Buffer doc;
  platform::xmlEncoder x(&doc);
  x.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  x.open("feed", {{"xmlns", "http://www.w3.org/2005/Atom"}});
  x.leaf("id", newsURL);
  x.leaf("title", "Quorra Vesk news");
  x.leaf("updated", noonUTC(entries.front().PublishedMachine));
  x.empty("link", {{"href", feedURL}});
  // RFC 4287 asks a feed whose entries name no author to name one itself.
  x.open("author");
  x.leaf("name", identity::Author);
  x.close("author");
  for (const site::NewsEntry& e : entries) {
    const std::string entryURL = newsURL + e.Slug + "/";
    const std::string published = noonUTC(e.PublishedMachine);
    x.open("entry");
    x.leaf("id", entryURL);
    x.leaf("title", e.Title);
    x.leaf("published", published);
    x.leaf("updated", published);
    x.empty("link", {{"href", entryURL}});
    x.leaf("summary", e.Summary);
    x.close("entry");
  }
  x.close("feed");
  x.raw("\n");
  // A Buffer takes every byte, but the encoder reports whatever its writer says.
  if (Error err = x.err()) return std::unexpected(Error::Wrap("web: render news feed", err));
  return doc.Take();
}

sources siteSources() {
  sources src;
  src.readAsset = site::ReadAsset;
  for (std::string_view basePath : {std::string_view(), mountPrefix}) {
    for (const routeEntry& e : routeTable()) {
      if (e.kind != answer::page) continue;
      src.routes.push_back({site::MountPath(basePath, e.path), basePath, e.path, e.component});
    }
  }
  src.newsIndex = site::NewsIndex;
  src.vanity = site::Vanity;
  return src;
}

std::expected<std::unique_ptr<Handler>, Error> newHandler(std::span<const std::string> allowedHosts,
                                                          std::string_view sourceRepository,
                                                          std::shared_ptr<platform::Logger> logger,
                                                          Clock now, const sources& src) {
  std::expected<hostSet, Error> hosts = normalizeHosts(allowedHosts);
  if (!hosts) return std::unexpected(hosts.error());
  if (Error err = validateSourceRepository(sourceRepository)) return std::unexpected(err);
  if (logger == nullptr) logger = platform::NewDiscardLogger();
  const std::string sheetFile(routeOf(answer::stylesheet).file);
  std::expected<std::string_view, Error> stylesheet = src.readAsset(sheetFile);
  if (!stylesheet) {
    return std::unexpected(Error::Wrap("web: read embedded " + sheetFile, stylesheet.error()));
  }
  if (Error err = validateInlineStylesheet(*stylesheet)) return std::unexpected(err);

  catalogue c;
  c.allowedHosts = std::move(*hosts);
  c.logger = std::move(logger);
  c.css = tessel::TrustCSS(std::string(*stylesheet));
  c.securityCSP = contentSecurityPolicy(*stylesheet);
  c.now = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });

  // share makes a record final, with the compressed forms the build made of its body.
  auto share = [&src](response res) {
    if (worthCompressing(res.contentType, res.body.size())) {
      if (const precompressed* p = findPrecompressed(src.encodings, res.etag)) {
        res.br = encodedBody{p->br, p->brETag, decimal(p->br.size())};
        res.gzip = encodedBody{p->gzip, p->gzipETag, decimal(p->gzip.size())};
      }
    }
    return std::make_shared<const response>(std::move(res));
  };

  for (const route& rt : src.routes) {
    std::expected<response, Error> page =
        render(rt.page(pageView(rt.basePath, rt.canonicalPath, c.css)), htmlContentType,
               publicCache, false);
    if (!page) return std::unexpected(Error::Wrap("web: render " + rt.path, page.error()));
    c.pages.insert_or_assign(rt.path, share(std::move(*page)));
  }
  for (const routeEntry& e : routeTable()) {
    if (e.kind != answer::newsIndex && e.kind != answer::liveTutorial) continue;
    for (std::string_view basePath : basePaths(e)) {
      std::string path = site::MountPath(basePath, e.path);
      if (e.kind == answer::liveTutorial) {
        c.tutorials.push_back({std::move(path), basePath, e.path});
        continue;
      }
      site::NewsIndexView view{pageView(basePath, e.path, c.css), site::NewsEntries()};
      std::expected<response, Error> page =
          render(src.newsIndex(std::move(view)), htmlContentType, publicCache, false);
      if (!page) return std::unexpected(Error::Wrap("web: render " + path, page.error()));
      c.pages.insert_or_assign(std::move(path), share(std::move(*page)));
    }
  }

  std::expected<std::string, Error> feed = renderNewsFeed(site::NewsEntries());
  if (!feed) return std::unexpected(feed.error());
  // The feed and the style sheet are made once, so the paths of each share one record,
  // and so one body and one entity tag. A file is read again for each of its paths.
  for (const routeEntry& e : routeTable()) {
    std::shared_ptr<const response> made;
    if (e.kind == answer::feed) {
      made = share(makeResponse(*feed, e.contentType, e.cache, false));
    } else if (e.kind == answer::stylesheet) {
      made = share(makeResponse(*stylesheet, e.contentType, e.cache, false));
    } else if (!isAsset(e.kind)) {
      continue;
    }
    for (std::string_view basePath : basePaths(e)) {
      std::shared_ptr<const response> record = made;
      if (e.kind == answer::file) {
        std::expected<std::string_view, Error> bytes = src.readAsset(e.file);
        if (!bytes) {
          return std::unexpected(
              Error::Wrap("web: read embedded " + std::string(e.file), bytes.error()));
        }
        if (bytes->empty()) {
          return std::unexpected(Error::New("web: embedded " + std::string(e.file) + " is empty"));
        }
        record = share(makeResponse(*bytes, e.contentType, e.cache, false));
      }
      c.assets.insert_or_assign(site::MountPath(basePath, e.path), std::move(record));
    }
  }

  // Both modules live in the one repository; the runtime in its directory "tessel".
  const std::string repo(sourceRepository);
  const std::string compilerPath(identity::CompilerModulePath);
  const std::string runtimePath(identity::RuntimeModulePath);
  std::expected<response, Error> compiler =
      render(src.vanity({compilerPath, compilerPath + " git " + repo, "Compiler", repo, c.css}),
             htmlContentType, noStore, true);
  if (!compiler) {
    return std::unexpected(Error::Wrap("web: render compiler vanity metadata", compiler.error()));
  }
  c.compilerMeta = std::move(*compiler);
  std::expected<response, Error> runtime =
      render(src.vanity({runtimePath, runtimePath + " git " + repo + " tessel",
                         "Apache-2.0 runtime; releases use tessel/vX.Y.Z tags", repo, c.css}),
             htmlContentType, noStore, true);
  if (!runtime) {
    return std::unexpected(Error::Wrap("web: render runtime vanity metadata", runtime.error()));
  }
  c.runtimeMeta = std::move(*runtime);

  // The handler is ready from the moment it exists.
  return std::make_unique<Handler>(std::make_unique<siteHandler>(std::move(c)));
}

const catalogue& preparedCatalogue(const Handler& h) { return h.Prepared().prepared(); }

std::vector<std::string_view> compressibleBodies(const catalogue& c) {
  std::map<std::string_view, std::string_view> byTag;
  for (const responseMap* records : {&c.pages, &c.assets}) {
    for (const auto& [path, res] : *records) {
      if (worthCompressing(res->contentType, res->body.size())) byTag.emplace(res->etag, res->body);
    }
  }
  std::vector<std::string_view> bodies;
  for (const auto& [etag, body] : byTag) bodies.push_back(body);
  return bodies;
}

}  // namespace web
