// Serves random requests with the site's handler over its real pages and checks the
// helpers that depend on the request: the host check, the go-get query test, the slash
// redirect and the not-found render. The input is method, Host and target separated by
// NUL bytes. Every answer carries the security headers and the status its branch
// promises; a redirect's Location is the path with its slash and the query as received;
// the not-found page is valid UTF-8, names the path escaped, holds no markup but its
// template's, and is byte for byte and tag for tag the page rendered whole, in one render
// of its component, although the handler renders only the path per request.

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/platform/http.h"
#include "internal/platform/urlpath.h"
#include "internal/site/not_found_tessel.h"
#include "internal/web/handler_internal.h"
#include "tessel/component.h"
#include "tessel/text.h"
#include "tessel/write.h"

namespace {

// recorder keeps the status, the fields at the moment it was sent, and the body.
class recorder final : public platform::ResponseWriter {
 public:
  platform::Header& Headers() override { return header; }
  void WriteHeader(int code) override {
    if (status != 0) return;
    status = code;
    header.ForEach([&](platform::Header::Field f) { sent.emplace_back(f.name, f.value); });
  }
  tessel::Error Write(std::string_view p) override {
    if (status == 0) WriteHeader(200);
    body.append(p);
    return {};
  }
  tessel::Error WriteStatic(std::string_view p) override { return Write(p); }

  std::string_view field(std::string_view name) const {
    for (const auto& [n, v] : sent) {
      if (n == name) return v;
    }
    return {};
  }

  platform::Header header;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> sent;
  std::string body;
};

// decoded is the path as the server hands it over, percent-escapes decoded. A path with
// a malformed escape never reaches the handler; it goes on as written, so that stray
// '%' bytes are still served.
std::string decoded(std::string_view raw) {
  const auto escaped = boost::urls::make_pct_string_view(raw);
  return escaped ? escaped->decode() : std::string(raw);
}

const web::Handler& handler() {
  static const std::unique_ptr<web::Handler> h = [] {
    const std::string hosts[] = {"localhost", "a.test", "[::1]"};
    auto made = web::New(hosts, "https://code.example.test/quorra-vesk.git", nullptr, nullptr);
    if (!made) fuzzcheck::fail("the handler could not be built", __LINE__);
    return std::move(*made);
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t a = in.find('\0');
  const std::size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  const std::string_view method = in.substr(0, a);
  const std::string_view host = a == std::string_view::npos ? "" : in.substr(a + 1, b - a - 1);
  std::string_view target = b == std::string_view::npos ? "/" : in.substr(b + 1);
  if (target.empty() || target[0] != '/') target = "/";
  const std::size_t q = target.find('?');

  platform::Request r;
  r.Method = method;
  r.Host = host;
  r.RawPath = target.substr(0, q);
  r.RawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  r.Path = decoded(r.RawPath);

  const web::Handler& h = handler();
  recorder w;
  h.ServeHTTP(w, r);
  check(w.status != 0);
  check(w.field("X-Frame-Options") == "DENY");
  check(w.field("Content-Security-Policy").starts_with("default-src 'none'"));

  if (!web::preparedCatalogue(h).hostAllowed(host)) {
    check(w.status == 421);
    return 0;
  }
  if (method != "GET" && method != "HEAD") {
    check(w.status == 405);
    check(w.body == "method not allowed\n");
    return 0;
  }
  if (method == "HEAD") check(w.body.empty());
  const bool goGet = web::exactGoGet(r.RawQuery);
  const bool underPrefix = r.Path == "/quorra-vesk" || r.Path.starts_with("/quorra-vesk/");
  if (r.Path == "/healthz" || r.Path == "/readyz") {
    check(w.status == 200);
    return 0;
  }
  if (goGet && underPrefix) {
    check(w.status == 200 || w.status == 304);
    check(w.field("Cache-Control") == "no-store");
    return 0;
  }
  if (const auto to = web::slashRedirect(r.Path)) {
    check(w.status == 308);
    std::string location = platform::escapePath(*to);
    check(*to == r.Path + "/");
    if (!r.RawQuery.empty()) location += "?" + std::string(r.RawQuery);
    check(w.field("Location") == location);
    check(w.field("Content-Length") == "0");
    return 0;
  }
  check(w.status == 200 || w.status == 304 || w.status == 404);
  if (w.status == 404) {
    const std::expected<web::response, tessel::Error> whole = web::render(
        site::NotFound({underPrefix ? "/quorra-vesk" : "", r.Path, web::preparedCatalogue(h).css}),
        "text/html; charset=utf-8", "no-store", true);
    check(whole.has_value());
    check(w.field("Etag") == whole->etag);
    check(w.field("Content-Length") == whole->contentLength);
    if (method == "GET") check(w.body == whole->body);
    check(w.field("Content-Length") == std::to_string(w.body.size()) || method == "HEAD");
    check(tessel::validUTF8(w.body));
    // The page names the path; a path that holds markup must reach it escaped.
    tessel::Buffer escaped;
    check(!tessel::WriteText(&escaped, r.Path));
    if (method == "GET") check(w.body.find(escaped.View()) != std::string::npos);
    // The page's markup is the template's alone: as many '<' and '>' as the page for
    // a plain path in the same mount.
    if (method == "GET") {
      platform::Request plain = r;
      plain.Path = r.Path.starts_with("/quorra-vesk/") ? "/quorra-vesk/x" : "/x";
      plain.RawPath = plain.Path;
      recorder ref;
      h.ServeHTTP(ref, plain);
      check(ref.status == 404);
      for (char c : {'<', '>'}) {
        check(std::count(w.body.begin(), w.body.end(), c) ==
              std::count(ref.body.begin(), ref.body.end(), c));
      }
    }
  }
  return 0;
}
