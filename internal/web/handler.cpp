#include <openssl/crypto.h>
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
#include "internal/platform/response.h"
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
// What a failure to keep the large prepared bodies in their sealed file says first.
constexpr std::string_view keepBodies = "web: keep prepared bodies";

// The probes' texts.
constexpr std::string_view aliveText = "ok\n";
constexpr std::string_view readyText = "ready\n";
constexpr std::string_view notReadyText = "not ready\n";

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

using digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// errDigest is a failure of the crypto library, which has no implementation of the digest.
const Error errDigest = Error::New("web: compute a SHA-256 digest: the crypto library failed");

// sha256 is the SHA-256 digest of data; a digest the crypto library did not compute is
// never returned.
std::expected<digest, Error> sha256(std::string_view data) {
  digest out{};
  if (SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data()) ==
      nullptr) {
    return std::unexpected(errDigest);
  }
  return out;
}

// hexTag is the entity tag of a digest: its lower-case hexadecimal digits in double quotes.
std::string hexTag(const digest& sum) {
  std::string tag = "\"";
  for (unsigned char b : sum) tessel::appendHex(tag, b, 2);
  tag += '"';
  return tag;
}

// holesOf renders a request's holes of page with render, which writes them where
// the runs of page were cut, into holes made room bytes large at once.
template <class Render>
Error holesOf(const livePage& page, tessel::Pieces& holes, std::size_t room, Render render) {
  holes.Reserve(room, page.runs.size());
  if (Error err = render(&holes)) return err;
  if (holes.Count() + 1 != page.runs.size()) {
    return Error::New("web: a live page's holes do not fit its runs");
  }
  return Error();
}

// pageView is the view of a page rendered for the mount basePath. Its canonical URL is
// the same at both mounts: the site origin and the page's path at the root.
site::PageView pageView(std::string_view basePath, std::string_view canonicalPath,
                        const tessel::TrustedCSS& css) {
  return site::PageView{std::string(basePath),
                        std::string(identity::SiteOrigin) + std::string(canonicalPath),
                        std::string(identity::TolvernURL), std::string(identity::Release), css};
}

// setTextFields sets the fields of a short plain-text answer, after the security headers.
void setTextFields(Header& h, std::string_view text) {
  h.SetStatic("Cache-Control", noStore);
  h.SetStatic("Content-Type", textContentType);
  h.Set("Content-Length", decimal(text.size()));
}

// setLiveFields sets the fields that every answer with a page rendered per request has,
// after the security headers and before those that vary.
void setLiveFields(Header& h) {
  h.SetStatic("Cache-Control", noStore);
  h.SetStatic("Content-Type", htmlContentType);
}

// noonUTC is the feed's time stamp of a publication date ("2026-08-24").
std::string noonUTC(std::string_view date) { return std::string(date) + "T12:00:00Z"; }

}  // namespace

std::expected<response, Error> makeResponse(std::string_view body, std::string_view contentType,
                                            std::string_view cache, bool noIndex) {
  response res;
  res.contentType = contentType;
  res.body = body;
  const std::expected<digest, Error> sum = sha256(res.body);
  if (!sum) return std::unexpected(sum.error());
  res.etag = hexTag(*sum);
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

struct digestPrefix {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

std::expected<livePage, Error> cutLive(const std::function<Error(tessel::Pieces*)>& render,
                                       bool tagged) {
  tessel::Pieces runs;
  if (Error err = render(&runs)) return std::unexpected(err);
  livePage page;
  for (std::size_t i = 0; i < runs.Count(); ++i) page.runs.emplace_back(runs.Piece(i));
  if (page.runs.empty()) return std::unexpected(Error::New("web: a live page has no runs"));
  if (!tagged) return page;
  auto prefix = std::make_shared<digestPrefix>();
  const std::string_view first = page.runs.front();
  if (prefix->ctx == nullptr || EVP_DigestInit_ex(prefix->ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(prefix->ctx.get(), first.data(), first.size()) != 1) {
    return std::unexpected(errDigest);
  }
  page.prefix = std::move(prefix);
  return page;
}

std::size_t liveBody::Size() const {
  std::size_t n = 0;
  (void)Each([&n](std::string_view part, bool) {
    n += part.size();
    return Error();
  });
  return n;
}

std::expected<std::string, Error> liveETag(const liveBody& body) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
  if (ctx == nullptr || body.page.prefix == nullptr ||
      EVP_MD_CTX_copy_ex(ctx.get(), body.page.prefix->ctx.get()) != 1) {
    return std::unexpected(errDigest);
  }
  // The first run is in the prefix already.
  bool first = true;
  const Error err = body.Each([&](std::string_view part, bool) {
    if (std::exchange(first, false)) return Error();
    return EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1 ? Error() : errDigest;
  });
  if (err) return std::unexpected(err);
  digest sum{};
  if (EVP_DigestFinal_ex(ctx.get(), sum.data(), nullptr) != 1) return std::unexpected(errDigest);
  return hexTag(sum);
}

std::expected<platform::hostSet, Error> normalizeHosts(std::span<const std::string> hosts) {
  if (hosts.empty()) return std::unexpected(Error::New("web: allowed hosts must not be empty"));
  platform::hostSet set;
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

std::expected<std::string, Error> contentSecurityPolicy(std::string_view css) {
  const std::expected<digest, Error> sum = sha256(css);
  if (!sum) return std::unexpected(sum.error());
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), sum->data(), static_cast<int>(sum->size()));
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

form formOf(const response& res, contentCoding coding) {
  switch (coding) {
    case contentCoding::br:
      return {"br", res.br->body, res.br->etag, res.br->contentLength, &res.br->heads};
    case contentCoding::gzip:
      return {"gzip", res.gzip->body, res.gzip->etag, res.gzip->contentLength, &res.gzip->heads};
    case contentCoding::identity:
      break;
  }
  return {"", res.body, res.etag, res.contentLength, &res.heads};
}

void setRecordFields(Header& h, const response& res, const form& f, bool notModified) {
  h.SetStatic("Cache-Control", res.cache);
  h.SetStatic("Content-Type", res.contentType);
  if (res.br && res.gzip) h.SetStatic("Vary", "Accept-Encoding");
  h.SetStatic("ETag", f.etag);
  if (res.noIndex) h.SetStatic("X-Robots-Tag", noIndexValue);
  if (notModified) return;
  if (!f.coding.empty()) h.SetStatic("Content-Encoding", f.coding);
  h.SetStatic("Content-Length", f.contentLength);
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
  for (const auto& [name, value] : r.Fields) {
    if (!tessel::asciiEqualFold(name, "Accept-Encoding")) continue;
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
  bool Ready() const { return ready.load(); }
  std::uint64_t TutorialRenders() const;
  std::vector<Header::Field> SecurityHeaders() const;

  // prepared is the catalogue this handler answers from.
  const catalogue& prepared() const { return *this; }

 private:
  // secured sets the security headers, which every answer made field by field begins
  // with, and returns the header set.
  Header& secured(ResponseWriter& w) const {
    setSecurityHeaders(w.Headers(), securityCSP);
    return w.Headers();
  }
  // find returns the dispatch table's entry for path, or null.
  const destination* find(std::string_view path) const;
  // moduleDocument returns the module metadata document that a go-get query for path
  // gets, or null; d is path's entry, or null when it has none.
  const response* moduleDocument(const destination* d, std::string_view path) const;
  void writeProbe(ResponseWriter& w, const Request& r, served probe) const;
  void writeTutorial(ResponseWriter& w, const Request& r, const livePage& page) const;
  void notFound(ResponseWriter& w, const Request& r) const;
  void writeLiveHead(ResponseWriter& w, const livePage& page, int status,
                     std::span<const Header::Field> more) const;
  Error writeLive(ResponseWriter& w, const liveBody& body) const;

  // write sends a record that lives in the handler, with its prepared head if it has
  // one; its header values are referenced.
  void write(ResponseWriter& w, const Request& r, int status, const response& res) const;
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
bool Handler::Ready() const { return state->Ready(); }
std::uint64_t Handler::TutorialRenders() const { return state->TutorialRenders(); }
std::vector<Header::Field> Handler::SecurityHeaders() const { return state->SecurityHeaders(); }

// ServeHTTP answers from a prepared head where it has one (the probes, the module
// metadata documents, the pages and the assets), and otherwise field by field.
void siteHandler::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (!hostAllowed(r.Host)) {
    Header& h = secured(w);
    h.SetStatic("Cache-Control", noStore);
    h.SetStatic("X-Robots-Tag", noIndexValue);
    writeText(w, r, 421, "misdirected request\n");
    return;
  }
  if (r.Method != "GET" && r.Method != "HEAD") {
    secured(w);
    methodNotAllowed(w);
    return;
  }
  const destination* d = find(r.Path);
  const served by = d != nullptr ? d->by : served::nothing;
  if (by == served::health || by == served::readiness) {
    fileAs(w, RequestKind::probe);
    writeProbe(w, r, by);
    return;
  }
  if (!r.RawQuery.empty() && exactGoGet(r.RawQuery)) {
    if (const response* doc = moduleDocument(d, r.Path)) {
      fileAs(w, RequestKind::goGet);
      write(w, r, 200, *doc);
      return;
    }
  }
  switch (by) {
    case served::slashRedirect:
      fileAs(w, RequestKind::redirect);
      secured(w);
      redirect(w, r, d->target);
      return;
    case served::liveTutorial:
      fileAs(w, RequestKind::tutorial);
      writeTutorial(w, r, *d->live);
      return;
    case served::page:
      fileAs(w, RequestKind::page);
      write(w, r, 200, *d->record);
      return;
    case served::asset:
      fileAs(w, RequestKind::asset);
      write(w, r, 200, *d->record);
      return;
    case served::health:
    case served::readiness:
    case served::nothing:
      break;
  }
  fileAs(w, RequestKind::notFound);
  notFound(w, r);
}

const destination* siteHandler::find(std::string_view path) const {
  const auto it = paths.find(path);
  return it != paths.end() ? &it->second : nullptr;
}

const response* siteHandler::moduleDocument(const destination* d, std::string_view path) const {
  if (d != nullptr) return d->module.get();
  // A path without an entry is below its nearest ancestor that has one, and so belongs
  // to the same module; the modules' own paths have entries.
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (const destination* above = find(path.substr(0, slash))) return above->module.get();
  }
  return nullptr;
}

void siteHandler::MarkNotReady() { ready.store(false); }

std::uint64_t siteHandler::TutorialRenders() const {
  return tutorialRuns.load(std::memory_order_relaxed);
}

std::vector<Header::Field> siteHandler::SecurityHeaders() const {
  return securityHeaders(securityCSP);
}

bool catalogue::hostAllowed(std::string_view host) const {
  return platform::hostAllowed(allowedHosts, host);
}

// writeProbe answers the liveness or the readiness probe.
void siteHandler::writeProbe(ResponseWriter& w, const Request& r, served probe) const {
  const bool alive = probe == served::health;
  const bool ok = alive || ready.load();
  const std::string_view text = alive ? aliveText : ok ? readyText : notReadyText;
  const platform::PreparedHead& head = alive ? probeOK : ok ? probeReady : probeNotReady;
  if (head.Status == 0) {
    secured(w);
    writeText(w, r, ok ? 200 : 503, text);
    return;
  }
  // The answer is already decided; a failed write changes nothing.
  (void)w.WritePrepared(head, r.Method == "HEAD" ? std::string_view() : text);
}

// writeTutorial renders the live tutorial for this request: the proof panel shows the
// time and the number of this render, and the timing header how long the render took.
// Everything else of the page was rendered for its mount at start-up, so only the panel
// is rendered here, and completely before anything is sent: a failed render is still a
// clean 500.
void siteHandler::writeTutorial(ResponseWriter& w, const Request& r, const livePage& page) const {
  const std::chrono::system_clock::time_point at = now();
  const std::uint64_t number = tutorialRuns.fetch_add(1) + 1;
  // HTML allows at most three fractional digits in a datetime value, so the nanoseconds
  // of the clock stay out of it.
  std::string machine;
  platform::appendRFC3339(machine, at, std::chrono::seconds(0), 3);
  site::TutorialView view;
  view.Proof = {std::move(machine), platform::readableUTC(at), number};

  const auto start = std::chrono::steady_clock::now();
  tessel::Pieces holes;
  // The proof panel is about 2 KB.
  if (Error err = holesOf(page, holes, 4096, [&](tessel::Pieces* p) {
        return site::TutorialHoles(r.Context, p, std::move(view));
      })) {
    logger->Error("render tutorial page", {{"path", r.Path}, {"error", err}});
    secured(w);
    writeText(w, r, 500, internalError);
    return;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const liveBody body{page, holes};
  const std::string timing = platform::serverTiming("tessel", elapsed, "buffered component render");
  const std::string length = decimal(body.Size());
  const Header::Field more[] = {{"Server-Timing", timing}, {"Content-Length", length}};
  writeLiveHead(w, page, 200, more);
  if (r.Method != "GET") return;
  if (Error err = writeLive(w, body)) {
    logger->Warn("write tutorial response", {{"path", r.Path}, {"error", err}});
  }
}

// notFound answers with the not-found page for the request's path, inside the mount the
// path belongs to. The page names the path, which is all that is rendered here: the rest
// was rendered for each mount at start-up, and hashed as far as the path, so the entity
// tag costs only what follows.
void siteHandler::notFound(ResponseWriter& w, const Request& r) const {
  const livePage& page = notFoundPages[underPath(r.Path, mountPrefix) ? 1 : 0];
  tessel::Pieces holes;
  // A path that needs no escape is its own hole.
  Error err = holesOf(page, holes, r.Path.size(), [&](tessel::Pieces* p) {
    return site::NotFoundHoles(tessel::Context::Background(), p,
                               site::NotFoundView{{}, r.Path, {}});
  });
  const liveBody body{page, holes};
  std::expected<std::string, Error> etag;
  if (!err) etag = liveETag(body);
  if (!err && !etag) err = etag.error();
  if (err) {
    logger->Error("render not-found page", {{"error", err}});
    secured(w);
    writeText(w, r, 500, internalError);
    return;
  }
  const std::string length = decimal(body.Size());
  const Header::Field more[] = {
      {"Etag", *etag}, {"X-Robots-Tag", noIndexValue}, {"Content-Length", length}};
  writeLiveHead(w, page, 404, more);
  if (r.Method != "GET") return;
  if (Error failed = writeLive(w, body)) {
    logger->Warn("write response", {{"path", r.Path}, {"error", failed}});
  }
}

// writeLiveHead sends the head of an answer with status from page: its prepared head, or
// the same fields one by one, and then the fields more.
void siteHandler::writeLiveHead(ResponseWriter& w, const livePage& page, int status,
                                std::span<const Header::Field> more) const {
  if (page.head.Status != 0) {
    w.WritePreparedHead(page.head, more);
    return;
  }
  Header& h = secured(w);
  setLiveFields(h);
  for (const Header::Field& f : more) h.Set(f.name, std::string(f.value));
  w.WriteHeader(status);
}

// writeLive writes a live page's body: its runs where they lie, its holes copied.
Error siteHandler::writeLive(ResponseWriter& w, const liveBody& body) const {
  return body.Each([&w](std::string_view part, bool stable) {
    return stable ? w.WriteStatic(part) : w.Write(part);
  });
}

void siteHandler::write(ResponseWriter& w, const Request& r, int status,
                        const response& res) const {
  // The coding is chosen before anything else is decided: the entity tag, and so the
  // answer to If-None-Match, belong to the representation sent.
  contentCoding coding = contentCoding::identity;
  if (res.br && res.gzip) {
    std::string joined;
    coding = negotiateCoding(acceptEncodingOf(r, joined));
  }
  const form f = formOf(res, coding);
  // Only the exact strong tag matches: a weak tag, a list or "*" gets the full answer.
  const bool notModified = status == 200 && r.HeaderValue("If-None-Match") == f.etag;
  const bool withBody = !notModified && r.Method == "GET";
  Error err;
  if (status == 200 && f.heads->ok.Status != 0) {
    err = w.WritePrepared(notModified ? f.heads->notModified : f.heads->ok,
                          withBody ? f.body : std::string_view());
  } else {
    secured(w);
    setRecordFields(w.Headers(), res, f, notModified);
    w.WriteHeader(notModified ? 304 : status);
    if (withBody) err = w.WriteStatic(f.body);
  }
  if (err) {
    logger->Warn("write response", {{"path", r.Path}, {"error", err}});
  }
}

void siteHandler::writeText(ResponseWriter& w, const Request& r, int status,
                            std::string_view text) const {
  setTextFields(w.Headers(), text);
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

namespace {

// preparing is what the steps of newHandler share: the catalogue they fill and the
// sources they fill it from. Each step adds the entries of one kind to the dispatch table.
struct preparing {
  catalogue& c;
  const sources& src;
  std::string_view stylesheet;
  std::string_view sourceRepository;
  // filed is where each body already in c.bodies is, by its entity tag.
  std::unordered_map<std::string, platform::FileRange> filed = {};
  // failed is the first failure to file a body.
  Error failed = {};

  // claim gives path to d, unless an entry that dispatch tries first already holds it.
  void claim(std::string path, destination d) {
    auto [it, added] = c.paths.try_emplace(std::move(path));
    if (added || d.by < it->second.by) it->second = std::move(d);
  }

  // share makes a record final, with the compressed forms the build made of its body.
  std::shared_ptr<const response> share(response res) {
    if (worthCompressing(res.contentType, res.body.size())) {
      if (const precompressed* p = findPrecompressed(src.encodings, res.etag)) {
        res.br = encodedBody{p->br, p->brETag, decimal(p->br.size())};
        res.gzip = encodedBody{p->gzip, p->gzipETag, decimal(p->gzip.size())};
      }
    }
    return prepared(std::move(res));
  }

  // prepared makes a record final with the heads of its answers in each of its forms,
  // unless the sources ask for none.
  std::shared_ptr<const response> prepared(response res) {
    if (src.prepareHeads) {
      auto headsOf = [&](contentCoding coding) {
        const form f = formOf(res, coding);
        auto fields = [&](bool notModified) {
          return [&, notModified](Header& h) {
            setSecurityHeaders(h, c.securityCSP);
            setRecordFields(h, res, f, notModified);
          };
        };
        preparedHeads heads{platform::PrepareHead(200, fields(false)),
                            platform::PrepareHead(304, fields(true))};
        heads.ok.Body = file(f.body, f.etag);
        return heads;
      };
      res.heads = headsOf(contentCoding::identity);
      if (res.br && res.gzip) {
        res.br->heads = headsOf(contentCoding::br);
        res.gzip->heads = headsOf(contentCoding::gzip);
      }
    }
    return std::make_shared<const response>(std::move(res));
  }

  // file returns where body is in c.bodies, copying it there first if need be, or no
  // file for a body too small to be sent from one.
  platform::FileRange file(std::string_view body, std::string_view etag) {
    if (body.size() < sendFromFileAt || failed) return {};
    auto [it, added] = filed.try_emplace(std::string(etag));
    if (added) {
      std::expected<platform::FileRange, Error> at = c.bodies.Append(body);
      if (!at) {
        failed = at.error();
        return {};
      }
      it->second = *at;
    }
    return it->second;
  }

  // textHead is the prepared head of a short plain-text answer.
  platform::PreparedHead textHead(int status, std::string_view text) const {
    return platform::PrepareHead(status, [&](Header& h) {
      setSecurityHeaders(h, c.securityCSP);
      setTextFields(h, text);
    });
  }

  // liveHead is the prepared head of the answers with status from a live page, unless the
  // sources ask for none.
  platform::PreparedHead liveHead(int status) const {
    if (!src.prepareHeads) return {};
    return platform::PrepareHead(status, [&](Header& h) {
      setSecurityHeaders(h, c.securityCSP);
      setLiveFields(h);
    });
  }

  // eachMount calls f(row, basePath, path) for each row of the route table that answers
  // with kind, at each of its mounts, in the table's order, until f fails.
  template <class F>
  Error eachMount(answer kind, F f) {
    for (const routeEntry& e : routeTable()) {
      if (e.kind != kind) continue;
      for (std::string_view basePath : basePaths(e)) {
        if (Error err = f(e, basePath, site::MountPath(basePath, e.path))) return err;
      }
    }
    return Error();
  }

  Error pages() {
    for (const route& rt : src.routes) {
      std::expected<response, Error> page =
          render(rt.page(pageView(rt.basePath, rt.canonicalPath, c.css)), htmlContentType,
                 publicCache, false);
      if (!page) return Error::Wrap("web: render " + rt.path, page.error());
      claim(rt.path, {.by = served::page, .record = share(std::move(*page))});
    }
    return Error();
  }

  Error newsIndexes() {
    return eachMount(answer::newsIndex, [this](const routeEntry& e, std::string_view basePath,
                                               std::string path) {
      site::NewsIndexView view{pageView(basePath, e.path, c.css), site::NewsEntries()};
      std::expected<response, Error> page =
          render(src.newsIndex(std::move(view)), htmlContentType, publicCache, false);
      if (!page) return Error::Wrap("web: render " + path, page.error());
      claim(std::move(path), {.by = served::page, .record = share(std::move(*page))});
      return Error();
    });
  }

  // sharedAsset serves one record at every mount of the rows of kind, so that the
  // paths share one body and one entity tag.
  Error sharedAsset(answer kind, std::string_view body) {
    const routeEntry& e = routeOf(kind);
    std::expected<response, Error> made = makeResponse(body, e.contentType, e.cache, false);
    if (!made) return made.error();
    const std::shared_ptr<const response> record = share(std::move(*made));
    return eachMount(kind, [&](const routeEntry&, std::string_view, std::string path) {
      claim(std::move(path), {.by = served::asset, .record = record});
      return Error();
    });
  }

  Error feed() {
    std::expected<std::string, Error> doc = renderNewsFeed(site::NewsEntries());
    if (!doc) return doc.error();
    return sharedAsset(answer::feed, *doc);
  }

  Error styleSheet() { return sharedAsset(answer::stylesheet, stylesheet); }

  // files serves the embedded files, each read again for each of its paths.
  Error files() {
    return eachMount(answer::file, [this](const routeEntry& e, std::string_view, std::string path) {
      std::expected<std::string_view, Error> bytes = src.readAsset(e.file);
      if (!bytes) return Error::Wrap("web: read embedded " + std::string(e.file), bytes.error());
      if (bytes->empty()) return Error::New("web: embedded " + std::string(e.file) + " is empty");
      std::expected<response, Error> made = makeResponse(*bytes, e.contentType, e.cache, false);
      if (!made) return made.error();
      claim(std::move(path), {.by = served::asset, .record = share(std::move(*made))});
      return Error();
    });
  }

  // modules renders the two module metadata documents. Both modules live in the one
  // repository; the runtime in its directory "tessel".
  Error modules() {
    const std::string repo(sourceRepository);
    const std::string compilerPath(identity::CompilerModulePath);
    const std::string runtimePath(identity::RuntimeModulePath);
    std::expected<response, Error> compiler =
        render(src.vanity({compilerPath, compilerPath + " git " + repo, "Compiler", repo, c.css}),
               htmlContentType, noStore, true);
    if (!compiler) return Error::Wrap("web: render compiler vanity metadata", compiler.error());
    c.compilerMeta = prepared(std::move(*compiler));
    std::expected<response, Error> runtime =
        render(src.vanity({runtimePath, runtimePath + " git " + repo + " tessel",
                           "Apache-2.0 runtime; releases use tessel/vX.Y.Z tags", repo, c.css}),
               htmlContentType, noStore, true);
    if (!runtime) return Error::Wrap("web: render runtime vanity metadata", runtime.error());
    c.runtimeMeta = prepared(std::move(*runtime));
    return Error();
  }

  // The steps that cannot fail: they only name paths.

  void probes() {
    if (src.prepareHeads) {
      c.probeOK = textHead(200, aliveText);
      c.probeReady = textHead(200, readyText);
      c.probeNotReady = textHead(503, notReadyText);
    }
    for (answer kind : {answer::health, answer::readiness}) {
      (void)eachMount(kind, [this, kind](const routeEntry&, std::string_view, std::string path) {
        claim(std::move(path), {.by = kind == answer::health ? served::health : served::readiness});
        return Error();
      });
    }
  }

  // liveTutorials cuts the live tutorial at each of its mounts.
  Error liveTutorials() {
    return eachMount(answer::liveTutorial, [this](const routeEntry& e, std::string_view basePath,
                                                  std::string path) {
      site::TutorialView view{pageView(basePath, e.path, c.css), {}};
      std::expected<livePage, Error> page = cutLive(
          [&](tessel::Pieces* p) {
            return site::TutorialRuns(tessel::Context::Background(), p, view);
          },
          false);
      if (!page) return Error::Wrap("web: render " + path, page.error());
      page->head = liveHead(200);
      claim(std::move(path), {.by = served::liveTutorial,
                              .live = std::make_shared<const livePage>(std::move(*page))});
      return Error();
    });
  }

  // notFoundPages cuts the not-found page at each mount, around the path it names.
  Error notFoundPages() {
    for (std::size_t i = 0; i < c.notFoundPages.size(); ++i) {
      const site::NotFoundView view{std::string(i == 0 ? std::string_view() : mountPrefix), "",
                                    c.css};
      std::expected<livePage, Error> page = cutLive(
          [&](tessel::Pieces* p) {
            return site::NotFoundRuns(tessel::Context::Background(), p, view);
          },
          true);
      if (!page) return Error::Wrap("web: render not-found page", page.error());
      page->head = liveHead(404);
      c.notFoundPages[i] = std::move(*page);
    }
    return Error();
  }

  void slashRedirects() {
    for (const std::string& target : slashTargets()) {
      claim(target.substr(0, target.size() - 1), {.by = served::slashRedirect, .target = target});
    }
  }

  // moduleDocuments gives every path at or below a module's path that module's document;
  // the module's own path gets an entry if nothing else answers it. Where one module's
  // path lies below the other's, the nearer module wins.
  void moduleDocuments() {
    const struct {
      answer kind;
      std::shared_ptr<const response> doc;
    } modules[] = {{answer::runtimeModule, c.runtimeMeta},
                   {answer::compilerModule, c.compilerMeta}};
    std::vector<std::pair<std::string_view, std::shared_ptr<const response>>> byDepth;
    for (const auto& m : modules) {
      const std::string_view path = routeOf(m.kind).path;
      claim(std::string(path), {});
      byDepth.emplace_back(path, m.doc);
    }
    std::sort(byDepth.begin(), byDepth.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (auto& [path, d] : c.paths) {
      for (const auto& [modulePath, doc] : byDepth) {
        if (underPath(path, modulePath)) {
          d.module = doc;
          break;
        }
      }
    }
  }
};

}  // namespace

std::expected<std::unique_ptr<Handler>, Error> newHandler(std::span<const std::string> allowedHosts,
                                                          std::string_view sourceRepository,
                                                          std::shared_ptr<platform::Logger> logger,
                                                          Clock now, const sources& src) {
  // The crypto library would otherwise read the host's configuration file at its first
  // use, and a file that leaves it without SHA-256 would fail every entity tag.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return std::unexpected(Error::New("web: initialise the crypto library"));
  }
  std::expected<platform::hostSet, Error> hosts = normalizeHosts(allowedHosts);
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
  std::expected<std::string, Error> policy = contentSecurityPolicy(*stylesheet);
  if (!policy) return std::unexpected(policy.error());
  c.securityCSP = std::move(*policy);
  c.now = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });

  preparing p{c, src, *stylesheet, sourceRepository, {}, {}};
  for (Error (preparing::*step)() : {&preparing::pages, &preparing::newsIndexes, &preparing::feed,
                                     &preparing::styleSheet, &preparing::files, &preparing::modules,
                                     &preparing::liveTutorials, &preparing::notFoundPages}) {
    if (Error err = (p.*step)()) return std::unexpected(err);
  }
  p.probes();
  p.slashRedirects();
  p.moduleDocuments();
  if (p.failed) return std::unexpected(Error::Wrap(keepBodies, p.failed));
  if (Error err = c.bodies.Seal()) return std::unexpected(Error::Wrap(keepBodies, err));

  // The handler is ready from the moment it exists.
  return std::make_unique<Handler>(std::make_unique<siteHandler>(std::move(c)));
}

const catalogue& preparedCatalogue(const Handler& h) { return h.Prepared().prepared(); }

responseMap recordsOf(const catalogue& c, served by) {
  responseMap out;
  for (const auto& [path, d] : c.paths) {
    if (d.by == by) out.emplace(path, d.record);
  }
  return out;
}

std::vector<std::string_view> compressibleBodies(const catalogue& c) {
  std::map<std::string_view, std::string_view> byTag;
  for (const auto& [path, d] : c.paths) {
    if (d.by != served::page && d.by != served::asset) continue;
    const response& res = *d.record;
    if (worthCompressing(res.contentType, res.body.size())) byTag.emplace(res.etag, res.body);
  }
  std::vector<std::string_view> bodies;
  for (const auto& [etag, body] : byTag) bodies.push_back(body);
  return bodies;
}

}  // namespace web
