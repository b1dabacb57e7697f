#include "internal/web/handler.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "internal/identity/identity.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"
#include "internal/platform/urlpath.h"
#include "internal/site/agents_tessel.h"
#include "internal/site/application_tutorial_tessel.h"
#include "internal/site/assets.h"
#include "internal/site/docs_tessel.h"
#include "internal/site/downloads_tessel.h"
#include "internal/site/editor_tessel.h"
#include "internal/site/landing_tessel.h"
#include "internal/site/news_beta1_tessel.h"
#include "internal/site/news_beta2_tessel.h"
#include "internal/site/news_index_tessel.h"
#include "internal/site/news_oskel_migration_tessel.h"
#include "internal/site/news_rc1_tessel.h"
#include "internal/site/not_found_tessel.h"
#include "internal/site/project_tessel.h"
#include "internal/site/security_tessel.h"
#include "internal/site/tutorial_tessel.h"
#include "internal/site/tutorials_tessel.h"
#include "internal/site/vanity_tessel.h"
#include "internal/site/views.h"
#include "tessel/text.h"

namespace web {
namespace {

using platform::Header;
using platform::Request;
using platform::ResponseWriter;
using tessel::Error;

// mountPrefix is the second mount point of every page, and the path of the compiler
// module's import path on the maker's host.
constexpr std::string_view mountPrefix = "/quorra-vesk";
constexpr std::string_view runtimePrefix = "/quorra-vesk/tessel";

constexpr std::string_view textContentType = "text/plain; charset=utf-8";
constexpr std::string_view htmlContentType = "text/html; charset=utf-8";
constexpr std::string_view noStore = "no-store";
constexpr std::string_view publicCache = "public, max-age=300";
constexpr std::string_view noIndexValue = "noindex, nofollow";
constexpr std::string_view internalError = "internal server error\n";

// iconCache lets a browser keep the site's icon for a week: it asks for it on every visit,
// and an icon a few days old is harmless, so revalidating it every few minutes would only
// cost requests.
constexpr std::string_view iconCache = "public, max-age=604800";

// embeddedAsset is an embedded file and the path that serves it. A file that serves two
// paths is read once for each.
struct embeddedAsset {
  std::string_view path, file, contentType, cache;
};
constexpr embeddedAsset embeddedAssets[] = {
    {"/.well-known/security.txt", "security.txt", "text/plain; charset=utf-8", publicCache},
    {"/robots.txt", "robots.txt", "text/plain; charset=utf-8", publicCache},
    {"/quorra-vesk/robots.txt", "robots.txt", "text/plain; charset=utf-8", publicCache},
    {"/llms.txt", "llms.txt", "text/plain; charset=utf-8", publicCache},
    {"/quorra-vesk/llms.txt", "llms.txt", "text/plain; charset=utf-8", publicCache},
    {"/sitemap.xml", "sitemap.xml", "application/xml; charset=utf-8", publicCache},
    {"/quorra-vesk/sitemap.xml", "sitemap.xml", "application/xml; charset=utf-8", publicCache},
    // Browsers ask for the icon at the root of the origin, never under the prefix.
    {"/favicon.ico", "favicon.ico", "image/x-icon", iconCache},
};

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

// slashTargets are the pages and live tutorial paths that a request may name without
// their final slash. The root has no such form.
constexpr std::string_view slashTargets[] = {
    "/docs/",
    "/news/",
    "/downloads/",
    "/tutorials/",
    "/docs/agents/",
    "/docs/editor/",
    "/docs/project/",
    "/docs/security/",
    "/docs/tutorial/",
    "/docs/tutorial/application/",
    "/news/beta-1-first-public-release/",
    "/news/beta-2-language-intelligence/",
    "/news/v1-rc1-native-macos-and-linux/",
    "/news/oskel-helper-moves-to-quorra-vesk/",
    "/quorra-vesk/",
    "/quorra-vesk/docs/",
    "/quorra-vesk/news/",
    "/quorra-vesk/downloads/",
    "/quorra-vesk/tutorials/",
    "/quorra-vesk/docs/agents/",
    "/quorra-vesk/docs/editor/",
    "/quorra-vesk/docs/project/",
    "/quorra-vesk/docs/security/",
    "/quorra-vesk/docs/tutorial/",
    "/quorra-vesk/docs/tutorial/application/",
    "/quorra-vesk/news/beta-1-first-public-release/",
    "/quorra-vesk/news/beta-2-language-intelligence/",
    "/quorra-vesk/news/v1-rc1-native-macos-and-linux/",
    "/quorra-vesk/news/oskel-helper-moves-to-quorra-vesk/",
};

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

// inXMLRange reports whether an XML document may hold the character r.
bool inXMLRange(char32_t r) {
  return r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// escapeXML makes s safe as XML character data and as a double-quoted attribute value.
// Tab, line feed and carriage return are written as references so that no parser
// normalises them away; an invalid byte or a character XML cannot hold becomes U+FFFD.
std::string escapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const tessel::decodedRune d = tessel::decodeRune(s);
    switch (d.rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (!d.valid || !inXMLRange(d.rune)) {
          out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
          out.append(s.substr(0, d.size));
        }
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// xmlEncoder writes an indented XML document to a Writer: every element on a line of its
// own, two spaces deeper than its parent; an element holding only text on one line; an
// element holding nothing as its start tag and its end tag, never self-closing. After a
// failed write it writes nothing more and keeps that first error.
class xmlEncoder {
 public:
  using attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  explicit xmlEncoder(tessel::Writer* w) : out(w) {}

  void raw(std::string_view s) { put(s); }
  void open(std::string_view name, attrs as = {}) {
    startTag(name, as);
    ++depth;
  }
  void close(std::string_view name) {
    --depth;
    newline();
    endTag(name);
  }
  void leaf(std::string_view name, std::string_view text) {
    startTag(name, {});
    put(escapeXML(text));
    endTag(name);
  }
  void empty(std::string_view name, attrs as) {
    startTag(name, as);
    endTag(name);
  }
  Error err() const { return failed; }

 private:
  void newline() {
    put("\n");
    put(std::string(2 * depth, ' '));
  }
  void startTag(std::string_view name, attrs as) {
    newline();
    put("<");
    put(name);
    for (const auto& [key, value] : as) {
      put(" ");
      put(key);
      put("=\"");
      put(escapeXML(value));
      put("\"");
    }
    put(">");
  }
  void endTag(std::string_view name) {
    put("</");
    put(name);
    put(">");
  }
  void put(std::string_view s) {
    if (failed) return;
    tessel::WriteResult res = out->Write(s);
    if (res.err) {
      failed = res.err;
    } else if (res.n != s.size()) {
      failed = tessel::ErrShortWrite;
    }
  }

  tessel::Writer* out;
  std::size_t depth = 0;
  Error failed;
};

// noonUTC is the feed's time stamp of a publication date ("2026-08-24").
std::string noonUTC(std::string_view date) { return std::string(date) + "T12:00:00Z"; }

// zeroPadded writes v in decimal with at least width digits.
std::string zeroPadded(std::uint64_t v, std::size_t width) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;  // 24 digits hold any 64-bit value
  std::string digits(buf.data(), end);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// dateTime writes t as "YYYY-MM-DD", sep, "HH:MM:SS", in UTC.
std::string dateTime(std::chrono::sys_seconds t, char sep) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms(t - day);
  std::string out;
  int year = static_cast<int>(ymd.year());
  if (year < 0) {
    out += '-';
    year = -year;
  }
  out += zeroPadded(static_cast<std::uint64_t>(year), 4);
  out += '-';
  out += zeroPadded(static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  out += zeroPadded(static_cast<unsigned>(ymd.day()), 2);
  out += sep;
  out += zeroPadded(static_cast<std::uint64_t>(hms.hours().count()), 2);
  out += ':';
  out += zeroPadded(static_cast<std::uint64_t>(hms.minutes().count()), 2);
  out += ':';
  out += zeroPadded(static_cast<std::uint64_t>(hms.seconds().count()), 2);
  return out;
}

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
    if (!host && host.error() == platform::hostFault::invalid) {
      return std::unexpected(Error::New("web: invalid allowed host " + tessel::quote(entry)));
    }
    if (!host) {
      return std::unexpected(
          Error::New("web: allowed host " + tessel::quote(entry) + " must not include a port"));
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

std::optional<std::string_view> slashRedirect(std::string_view path) {
  for (std::string_view target : slashTargets) {
    if (target.size() == path.size() + 1 && target.starts_with(path)) return target;
  }
  return std::nullopt;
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

void Handler::ServeHTTP(ResponseWriter& w, const Request& r) const {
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
  if (writeProbe(w, r)) return;
  if (exactGoGet(r.RawQuery)) {
    if (underPath(r.Path, runtimePrefix)) {
      write(w, r, 200, runtimeMeta);
      return;
    }
    if (underPath(r.Path, mountPrefix)) {
      write(w, r, 200, compilerMeta);
      return;
    }
  }
  if (std::optional<std::string_view> target = slashRedirect(r.Path)) {
    redirect(w, r, *target);
    return;
  }
  if (r.Path == "/docs/tutorial/") {
    writeTutorial(w, r, "", "/docs/tutorial/");
    return;
  }
  if (r.Path == "/quorra-vesk/docs/tutorial/") {
    writeTutorial(w, r, mountPrefix, "/docs/tutorial/");
    return;
  }
  if (auto page = pages.find(r.Path); page != pages.end()) {
    write(w, r, 200, *page->second);
    return;
  }
  if (auto asset = assets.find(r.Path); asset != assets.end()) {
    write(w, r, 200, *asset->second);
    return;
  }
  notFound(w, r);
}

void Handler::MarkNotReady() { ready.store(false); }

std::vector<Header::Field> Handler::SecurityHeaders() const { return securityHeaders(securityCSP); }

bool Handler::hostAllowed(std::string_view host) const {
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

bool Handler::writeProbe(ResponseWriter& w, const Request& r) const {
  if (r.Path == "/readyz") {
    if (ready.load()) {
      writeText(w, r, 200, "ready\n");
    } else {
      writeText(w, r, 503, "not ready\n");
    }
    return true;
  }
  if (r.Path == "/healthz") {
    writeText(w, r, 200, "ok\n");
    return true;
  }
  return false;
}

// writeTutorial renders the live tutorial for this request: the proof panel shows the
// time and the number of this render, and the timing header how long the buffered render
// took. The page is complete in memory before anything is sent, so a failed render is
// still a clean 500.
void Handler::writeTutorial(ResponseWriter& w, const Request& r, std::string_view basePath,
                            std::string_view canonicalPath) const {
  const std::chrono::system_clock::time_point at = now();
  const std::uint64_t number = tutorialRuns.fetch_add(1) + 1;
  site::TutorialView view{pageView(basePath, canonicalPath, css),
                          {renderedAtMachine(at), renderedAtDisplay(at), number}};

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
  h.Set("Server-Timing", serverTiming(elapsed));
  h.Set("Content-Length", decimal(page.Size()));
  w.WriteHeader(200);
  if (r.Method != "GET") return;
  if (Error err = w.Write(page.View())) {
    logger->Warn("write tutorial response", {{"path", r.Path}, {"error", err}});
  }
}

// notFound renders the not-found page for the request's path, inside the mount the path
// belongs to. The page names the path, so it is rendered for every request.
void Handler::notFound(ResponseWriter& w, const Request& r) const {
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

void Handler::write(ResponseWriter& w, const Request& r, int status, const response& res) const {
  writeRecord(w, r, status, res, true);
}

void Handler::writeOwned(ResponseWriter& w, const Request& r, int status,
                         const response& res) const {
  writeRecord(w, r, status, res, false);
}

void Handler::writeRecord(ResponseWriter& w, const Request& r, int status, const response& res,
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

void Handler::writeText(ResponseWriter& w, const Request& r, int status,
                        std::string_view text) const {
  Header& h = w.Headers();
  h.SetStatic("Cache-Control", noStore);
  h.SetStatic("Content-Type", textContentType);
  h.Set("Content-Length", decimal(text.size()));
  w.WriteHeader(status);
  if (r.Method == "HEAD") return;
  (void)w.WriteStatic(text);  // the answer is already decided; a failed write changes nothing
}

void Handler::redirect(ResponseWriter& w, const Request& r, std::string_view target) const {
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
void Handler::methodNotAllowed(ResponseWriter& w) const {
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
  const std::string newsURL = std::string(identity::SiteOrigin) + "/news/";
  tessel::Buffer doc;
  xmlEncoder x(&doc);
  x.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  x.open("feed", {{"xmlns", "http://www.w3.org/2005/Atom"}});
  x.leaf("id", newsURL);
  x.leaf("title", "Quorra Vesk news");
  x.leaf("updated", noonUTC(entries.front().PublishedMachine));
  x.empty("link", {{"href", newsURL + "feed.xml"}});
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

// renderedAtMachine is t for a datetime attribute: RFC 3339 in UTC with the fraction of the
// second cut to milliseconds and its trailing zeros dropped. HTML allows at most three
// fractional digits in a datetime value, so the nanoseconds of the clock stay out of it.
std::string renderedAtMachine(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto sec = std::chrono::floor<std::chrono::seconds>(ms);
  std::string out = dateTime(sec, 'T');
  auto fraction = static_cast<std::uint64_t>((ms - sec).count());
  if (fraction != 0) {
    std::string digits = zeroPadded(fraction, 3);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string renderedAtDisplay(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto sec = std::chrono::floor<std::chrono::seconds>(ms);
  std::string out = dateTime(sec, ' ');
  out += '.';
  out += zeroPadded(static_cast<std::uint64_t>((ms - sec).count()), 3);
  out += " UTC";
  return out;
}

std::string serverTiming(std::chrono::nanoseconds d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), ms, std::chars_format::fixed, 3);
  (void)ec;  // 64 characters hold any duration in milliseconds with three decimals
  std::string out = "tessel;dur=";
  out.append(buf.data(), end);
  out += ";desc=\"buffered component render\"";
  return out;
}

sources siteSources() {
  using PageFunc = tessel::ComponentFunc (*)(site::PageView);
  // The routed pages by their path at the root mount, in rendering order.
  const std::pair<std::string_view, PageFunc> pages[] = {
      {"/", site::Landing},
      {"/docs/", site::Docs},
      {"/docs/agents/", site::Agents},
      {"/docs/editor/", site::Editor},
      {"/tutorials/", site::Tutorials},
      {"/downloads/", site::Downloads},
      {"/docs/tutorial/application/", site::ApplicationTutorial},
      {"/docs/security/", site::Security},
      {"/docs/project/", site::Project},
      {"/news/v1-rc1-native-macos-and-linux/", site::NewsRC1},
      {"/news/oskel-helper-moves-to-quorra-vesk/", site::NewsOskelMigration},
      {"/news/beta-2-language-intelligence/", site::NewsBeta2},
      {"/news/beta-1-first-public-release/", site::NewsBeta1},
  };
  sources src;
  src.readAsset = site::ReadAsset;
  for (std::string_view basePath : {std::string_view(), mountPrefix}) {
    for (const auto& [canonicalPath, page] : pages) {
      src.routes.push_back(
          {site::MountPath(basePath, canonicalPath), basePath, canonicalPath, page});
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
  std::expected<std::string_view, Error> stylesheet = src.readAsset("site.css");
  if (!stylesheet) {
    return std::unexpected(Error::Wrap("web: read embedded site.css", stylesheet.error()));
  }
  if (Error err = validateInlineStylesheet(*stylesheet)) return std::unexpected(err);

  auto h = std::make_unique<Handler>();
  h->allowedHosts = std::move(*hosts);
  h->logger = std::move(logger);
  h->css = tessel::TrustCSS(std::string(*stylesheet));
  h->securityCSP = contentSecurityPolicy(*stylesheet);
  h->now = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });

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
        render(rt.page(pageView(rt.basePath, rt.canonicalPath, h->css)), htmlContentType,
               publicCache, false);
    if (!page) return std::unexpected(Error::Wrap("web: render " + rt.path, page.error()));
    h->pages.insert_or_assign(rt.path, share(std::move(*page)));
  }
  for (std::string_view basePath : {std::string_view(), mountPrefix}) {
    const std::string path = site::MountPath(basePath, "/news/");
    site::NewsIndexView view{pageView(basePath, "/news/", h->css), site::NewsEntries()};
    std::expected<response, Error> page =
        render(src.newsIndex(std::move(view)), htmlContentType, publicCache, false);
    if (!page) return std::unexpected(Error::Wrap("web: render " + path, page.error()));
    h->pages.insert_or_assign(path, share(std::move(*page)));
  }

  std::expected<std::string, Error> feed = renderNewsFeed(site::NewsEntries());
  if (!feed) return std::unexpected(feed.error());
  // Each pair of twins shares one record, and so one body and one entity tag.
  auto feedRecord =
      share(makeResponse(*feed, "application/atom+xml; charset=utf-8", publicCache, false));
  h->assets.insert_or_assign("/news/feed.xml", feedRecord);
  h->assets.insert_or_assign("/quorra-vesk/news/feed.xml", feedRecord);
  auto sheet = share(makeResponse(*stylesheet, "text/css; charset=utf-8", publicCache, false));
  h->assets.insert_or_assign("/assets/site.css", sheet);
  h->assets.insert_or_assign("/quorra-vesk/assets/site.css", sheet);

  for (const embeddedAsset& a : embeddedAssets) {
    std::expected<std::string_view, Error> bytes = src.readAsset(a.file);
    if (!bytes) {
      return std::unexpected(
          Error::Wrap("web: read embedded " + std::string(a.file), bytes.error()));
    }
    if (bytes->empty()) {
      return std::unexpected(Error::New("web: embedded " + std::string(a.file) + " is empty"));
    }
    h->assets.insert_or_assign(std::string(a.path),
                               share(makeResponse(*bytes, a.contentType, a.cache, false)));
  }

  // Both modules live in the one repository; the runtime in its directory "tessel".
  const std::string repo(sourceRepository);
  const std::string compilerPath(identity::CompilerModulePath);
  const std::string runtimePath(identity::RuntimeModulePath);
  std::expected<response, Error> compiler =
      render(src.vanity({compilerPath, compilerPath + " git " + repo, "Compiler", repo, h->css}),
             htmlContentType, noStore, true);
  if (!compiler) {
    return std::unexpected(Error::Wrap("web: render compiler vanity metadata", compiler.error()));
  }
  h->compilerMeta = std::move(*compiler);
  std::expected<response, Error> runtime =
      render(src.vanity({runtimePath, runtimePath + " git " + repo + " tessel",
                         "Apache-2.0 runtime; releases use tessel/vX.Y.Z tags", repo, h->css}),
             htmlContentType, noStore, true);
  if (!runtime) {
    return std::unexpected(Error::Wrap("web: render runtime vanity metadata", runtime.error()));
  }
  h->runtimeMeta = std::move(*runtime);

  h->ready.store(true);
  return h;
}

std::vector<std::string_view> compressibleBodies(const Handler& h) {
  std::map<std::string_view, std::string_view> byTag;
  for (const responseMap* records : {&h.pages, &h.assets}) {
    for (const auto& [path, res] : *records) {
      if (worthCompressing(res->contentType, res->body.size())) byTag.emplace(res->etag, res->body);
    }
  }
  std::vector<std::string_view> bodies;
  for (const auto& [etag, body] : byTag) bodies.push_back(body);
  return bodies;
}

}  // namespace web
