#include "internal/web/handler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/site/assets.h"

namespace web {
namespace {

using tessel::Error;

// recorder is a ResponseWriter that keeps what the handler sent: the status, the header
// fields as they stood when the status went out, and every body byte written.
class recorder final : public platform::ResponseWriter {
 public:
  platform::Header& Headers() override { return header; }

  void WriteHeader(int s) override {
    if (status != 0) return;
    status = s;
    header.ForEach([this](platform::Header::Field f) {
      sent.emplace_back(std::string(f.name), std::string(f.value));
    });
  }

  Error WriteStatic(std::string_view b) override {
    ++staticWrites;
    return Write(b);
  }

  Error Write(std::string_view b) override {
    if (status == 0) WriteHeader(200);
    if (failWrites) return failWrites;
    body.append(b);
    return Error();
  }

  // field returns the value of a header that was sent, if it was.
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : sent) {
      if (n == name) return v;
    }
    return std::nullopt;
  }

  platform::Header header;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> sent;
  std::string body;
  int staticWrites = 0;  // body writes of bytes that outlive the response
  Error failWrites;
};

struct logEntry {
  platform::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;
};

class recordingLogger final : public platform::Logger {
 public:
  void Log(platform::Level level, std::string_view msg,
           std::initializer_list<platform::Attr> attrs) override {
    std::lock_guard lock(mu);
    logEntry e{level, std::string(msg), {}};
    for (const platform::Attr& a : attrs) e.attrs.emplace_back(a.key, a.value);
    entries.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<logEntry> entries;
};

// requestSpec describes one request; the strings it names must outlive the request.
struct requestSpec {
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view query = "";
  std::string_view host = "localhost";
  std::string_view ifNoneMatch = "";
};

platform::Request makeRequest(const requestSpec& s) {
  platform::Request r;
  r.Method = s.method;
  r.Path = std::string(s.path);
  r.RawPath = s.path;
  r.RawQuery = s.query;
  r.Host = s.host;
  r.Fields.emplace_back("Host", s.host);
  if (!s.ifNoneMatch.empty()) r.Fields.emplace_back("If-None-Match", s.ifNoneMatch);
  return r;
}

constexpr std::string_view testCSS = "body { color: #123; }\n";
constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view repository = "https://git.example/owner/repo.git";

std::shared_ptr<const response> page(std::string_view body) {
  return std::make_shared<const response>(
      makeResponse(body, htmlType, "public, max-age=300", false));
}

// testCatalogue stands in for the site's rendered pages with a few small records.
std::expected<catalogue, Error> testCatalogue(const tessel::TrustedCSS&, std::string_view) {
  catalogue c;
  c.pages.emplace("/", page("<p>landing</p>"));
  c.pages.emplace("/docs/", page("<p>docs</p>"));
  c.pages.emplace("/quorra-vesk/docs/", page("<p>prefixed docs</p>"));
  c.assets.emplace("/robots.txt", std::make_shared<const response>(
                                      makeResponse("User-agent: *\n", "text/plain; charset=utf-8",
                                                   "public, max-age=300", false)));
  c.compilerMeta = makeResponse("<p>compiler</p>", htmlType, "no-store", true);
  c.runtimeMeta = makeResponse("<p>runtime</p>", htmlType, "no-store", true);
  return c;
}

struct fixture {
  std::shared_ptr<recordingLogger> logger = std::make_shared<recordingLogger>();
  std::unique_ptr<Handler> handler;

  fixture() {
    const std::vector<std::string> hosts = {"localhost", "[::1]"};
    auto h = newHandler(hosts, repository, logger, nullptr, testCSS, testCatalogue);
    if (!h) {
      ADD_FAILURE() << h.error().Message();
      return;
    }
    handler = std::move(*h);
  }

  recorder serve(const requestSpec& s) const {
    recorder w;
    handler->ServeHTTP(w, makeRequest(s));
    return w;
  }
};

std::string sha256Base64(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  std::array<unsigned char, 64> out{};
  int len = EVP_EncodeBlock(out.data(), md.data(), static_cast<int>(n));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
}

std::string hexToBase64(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  std::array<unsigned char, 64> out{};
  int len = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
}

TEST(HostAllowed, Table) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const struct {
    std::string_view name, host;
    bool want;
  } cases[] = {
      {"upper case", "LOCALHOST", true},
      {"with port", "localhost:8092", true},
      {"lowest port", "localhost:1", true},
      {"highest port", "localhost:65535", true},
      {"port zero", "localhost:0", false},
      {"port too large", "localhost:65536", false},
      {"leading zeros", "localhost:000000080", true},
      {"huge port", "localhost:99999999999999999999", false},
      {"signed port", "localhost:+80", false},
      {"empty port", "localhost:", false},
      {"trailing dot", "localhost.", false},
      {"user information", "user@localhost", false},
      {"path", "localhost/x", false},
      {"backslash", "localhost\\x", false},
      {"nul", std::string_view("local\0host", 10), false},
      {"empty", "", false},
      {"port only", ":8092", false},
      {"bracketed ipv6", "[::1]", true},
      {"bracketed ipv6 with port", "[::1]:8092", true},
      {"bare ipv6", "::1", false},
      {"ipv6 spelled out", "[0:0:0:0:0:0:0:1]", false},
      {"unclosed bracket", "[::1", false},
      {"bracket after port", "[::1]:80]", false},
      {"other host", "example.test", false},
      {"surrounding blank", " localhost", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(f.handler->hostAllowed(tc.host), tc.want);
  }
}

TEST(NormalizeHosts, Errors) {
  const struct {
    std::string_view name;
    std::vector<std::string> hosts;
    std::string_view want;
  } cases[] = {
      {"empty list", {}, "web: allowed hosts must not be empty"},
      {"blank entry", {" "}, "web: invalid allowed host \" \""},
      {"tab entry", {"\t"}, "web: invalid allowed host \"\\t\""},
      {"empty brackets", {"[]"}, "web: invalid allowed host \"[]\""},
      {"slash", {"localhost", "a/b"}, "web: invalid allowed host \"a/b\""},
      {"at sign", {"u@h"}, "web: invalid allowed host \"u@h\""},
      {"number sign", {"h#x"}, "web: invalid allowed host \"h#x\""},
      {"nul", {std::string("h\0x", 3)}, "web: invalid allowed host \"h\\x00x\""},
      {"invalid byte quoted", {"h\xff?"}, "web: invalid allowed host \"h\\xff?\""},
      {"port", {"localhost:8092"}, "web: allowed host \"localhost:8092\" must not include a port"},
      {"port quoted untrimmed",
       {" Local:80 "},
       "web: allowed host \" Local:80 \" must not include a port"},
      {"ipv4 with port",
       {"127.0.0.1:80"},
       "web: allowed host \"127.0.0.1:80\" must not include a port"},
      {"ipv6 zone", {"fe80::1%eth0"}, "web: allowed host \"fe80::1%eth0\" must not include a port"},
      {"bracketed ipv6 with port",
       {"[::1]:80"},
       "web: allowed host \"[::1]:80\" must not include a port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = normalizeHosts(tc.hosts);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.want);
  }
}

TEST(NormalizeHosts, NormalisesAndCollapses) {
  const std::vector<std::string> hosts = {
      " LocalHost ", "localhost", "[::1]", "::1", "\u00a0Example.TEST\u3000", "::FFFF:1.2.3.4"};
  auto got = normalizeHosts(hosts);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (hostSet{"localhost", "::1", "example.test", "::ffff:1.2.3.4"}));
}

TEST(ValidateSourceRepository, Table) {
  constexpr std::string_view whitespace = "web: source repository must not contain whitespace";
  constexpr std::string_view plain =
      "web: source repository must be a plain credential-free HTTPS .git URL";
  const struct {
    std::string_view name, url, want;
  } cases[] = {
      {"plain", "https://git.example/owner/repo.git", ""},
      {"upper-case scheme", "HTTPS://git.example/repo.git", ""},
      {"root .git", "https://git.example/.git", ""},
      {"port", "https://git.example:8443/repo.git", ""},
      {"canonical escape", "https://git.example/a%20b.git", ""},
      {"kept characters", "https://git.example/a-_.~$&+,:;=@b.git", ""},
      {"bare question mark", "https://git.example/repo.git?", ""},
      {"space", "https://git.example/re po.git", whitespace},
      {"tab", "https://git.example/repo.git\t", whitespace},
      {"vertical tab", "https://git.example/\vrepo.git", whitespace},
      {"form feed", "https://git.example/\frepo.git", whitespace},
      {"line feed", "https://git.example/repo.git\n", whitespace},
      {"http", "http://git.example/repo.git", plain},
      {"user", "https://user@git.example/repo.git", plain},
      {"empty user information", "https://@git.example/repo.git", plain},
      {"query", "https://git.example/repo.git?a=b", plain},
      {"fragment", "https://git.example/repo.git#top", plain},
      {"empty host", "https:///repo.git", plain},
      {"escaped letter", "https://git.example/%72epo.git", plain},
      {"lower-case escape", "https://git.example/a%2fb.git", plain},
      {"escaped slash", "https://git.example/a%2Fb.git", plain},
      {"raw asterisk", "https://git.example/a*b.git", plain},
      {"not .git", "https://git.example/repo", plain},
      {"upper-case suffix", "https://git.example/repo.GIT", plain},
      {"not a URL", "::", plain},
      {"relative", "/repo.git", plain},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = validateSourceRepository(tc.url);
    EXPECT_EQ(err.Message(), tc.want);
  }
}

TEST(ValidateInlineStylesheet, Table) {
  const struct {
    std::string_view name, css, want;
  } cases[] = {
      {"plain", "body { margin: 0; }", ""},
      {"opening tag", "/* <style> */", ""},
      {"multibyte", "p::after { content: \"\u2014\"; }", ""},
      {"empty", "", "web: embedded site.css is empty"},
      {"invalid byte", "a\xff", "web: embedded site.css is not valid UTF-8"},
      {"surrogate", "\xed\xa0\x80", "web: embedded site.css is not valid UTF-8"},
      {"overlong slash", "\xc0\xaf", "web: embedded site.css is not valid UTF-8"},
      {"truncated", "a\xe2\x80", "web: embedded site.css is not valid UTF-8"},
      {"invalid before nul", std::string_view("\xff\0", 2),
       "web: embedded site.css is not valid UTF-8"},
      {"nul", std::string_view("a\0b", 3), "web: embedded site.css contains a NUL byte"},
      {"closing tag", "a</style>", "web: embedded site.css could terminate its style element"},
      {"upper case", "a</STYLE", "web: embedded site.css could terminate its style element"},
      {"mixed case", "a</StYlE >", "web: embedded site.css could terminate its style element"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = validateInlineStylesheet(tc.css);
    EXPECT_EQ(err.Message(), tc.want);
  }
}

TEST(ValidateInlineStylesheet, AcceptsTheEmbeddedStylesheet) {
  std::expected<std::string_view, Error> css = site::ReadAsset("site.css");
  ASSERT_TRUE(css.has_value()) << css.error().Message();
  EXPECT_EQ(validateInlineStylesheet(*css).Message(), "");
}

TEST(ContentSecurityPolicy, PinsTheStylesheetDigest) {
  // SHA-256("abc") in standard base64.
  EXPECT_EQ(contentSecurityPolicy("abc"),
            "default-src 'none'; script-src 'none'; style-src "
            "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='; style-src-attr 'none'; "
            "img-src 'self'; font-src 'none'; connect-src 'self'; media-src 'none'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_NE(contentSecurityPolicy("abc"), contentSecurityPolicy("abd"));
  EXPECT_NE(contentSecurityPolicy("abc"), contentSecurityPolicy("abc\n"));
}

TEST(ContentSecurityPolicy, MatchesServedStylesheet) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  for (std::string_view path : {"/assets/site.css", "/quorra-vesk/assets/site.css"}) {
    SCOPED_TRACE(path);
    recorder w = f.serve({.path = path});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, testCSS);
    EXPECT_EQ(w.field("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(w.field("Cache-Control"), "public, max-age=300");
    std::string csp = w.field("Content-Security-Policy").value_or("");
    std::string etag = w.field("Etag").value_or("");
    ASSERT_EQ(etag.size(), 66u);
    std::string digest = hexToBase64(std::string_view(etag).substr(1, 64));
    EXPECT_EQ(digest, sha256Base64(testCSS));
    EXPECT_NE(csp.find("style-src 'sha256-" + digest + "';"), std::string::npos) << csp;
  }
}

TEST(MakeResponse, EntityTagAndLength) {
  response empty = makeResponse("", "text/plain", "no-store", false);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.contentLength, "0");
  EXPECT_EQ(empty.etag, "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");

  std::string source = "abc";
  response a = makeResponse(source, "text/css", "public, max-age=300", false);
  response b = makeResponse("abc", "application/xml", "no-store", true);
  source[0] = 'x';
  EXPECT_EQ(a.body, "abc");
  EXPECT_EQ(a.etag, "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  EXPECT_EQ(a.etag, b.etag);
  EXPECT_EQ(a.contentLength, "3");
  EXPECT_EQ(b.contentType, "application/xml");
  EXPECT_EQ(b.cache, "no-store");
  EXPECT_TRUE(b.noIndex);
}

TEST(Render, FailureYieldsTheErrorUnchanged) {
  const Error boom = Error::New("boom");
  tessel::ComponentFunc failing([&boom](const tessel::Context*, tessel::Writer* w) -> Error {
    if (tessel::Error err = w->Write("partial").err) return err;
    return boom;
  });
  auto got = render(failing, htmlType, "no-store", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), boom);

  tessel::ComponentFunc ok([](const tessel::Context* ctx, tessel::Writer* w) -> Error {
    if (ctx != tessel::Context::Background()) return Error::New("not the background context");
    return w->Write("<p>hi</p>").err;
  });
  auto res = render(ok, htmlType, "no-store", true);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->body, "<p>hi</p>");
  EXPECT_EQ(res->etag, makeResponse("<p>hi</p>", "", "", false).etag);
  EXPECT_EQ(res->contentType, htmlType);
  EXPECT_TRUE(res->noIndex);
}

TEST(ExactGoGet, Table) {
  const std::string longButParsed = "go-get=1" + std::string(9999, '&');
  const std::string tooManyParts = "go-get=1" + std::string(10000, '&');
  const struct {
    std::string_view name, query;
    bool want;
  } cases[] = {
      {"exact", "go-get=1", true},
      {"trailing ampersand", "go-get=1&", true},
      {"empty parts around", "&&go-get=1&&", true},
      {"escaped key and value", "go%2Dget=%31", true},
      {"semicolon part skipped", "go-get=1&x;y=2", true},
      {"malformed key skipped", "go-get=1&%zz=3", true},
      {"malformed value skipped", "go-get=1&a=%g1", true},
      {"truncated escape skipped", "go-get=1&go-get=%4", true},
      {"10000 parts", longButParsed, true},
      {"more than 10000 parts", tooManyParts, false},
      {"empty", "", false},
      {"other key too", "go-get=1&x=2", false},
      {"other key first", "x=2&go-get=1", false},
      {"two values", "go-get=1&go-get=1", false},
      {"zero", "go-get=0", false},
      {"no value", "go-get", false},
      {"empty value", "go-get=", false},
      {"semicolon", "go-get=1;x", false},
      {"malformed only part", "go-get=1%", false},
      {"plus is a space in the key", "go+get=1", false},
      {"plus is a space in the value", "go-get=+1", false},
      {"second equals sign", "go-get=1=2", false},
      {"upper case key", "GO-GET=1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(exactGoGet(tc.query), tc.want);
  }
}

TEST(SlashRedirect, Table) {
  const struct {
    std::string_view name, path, want;
  } cases[] = {
      {"docs", "/docs", "/docs/"},
      {"prefix", "/quorra-vesk", "/quorra-vesk/"},
      {"deep page", "/quorra-vesk/news/oskel-helper-moves-to-quorra-vesk",
       "/quorra-vesk/news/oskel-helper-moves-to-quorra-vesk/"},
      {"live tutorial", "/docs/tutorial", "/docs/tutorial/"},
      {"prefixed live tutorial", "/quorra-vesk/docs/tutorial", "/quorra-vesk/docs/tutorial/"},
      {"root", "/", ""},
      {"empty", "", ""},
      {"already slashed", "/docs/", ""},
      {"case differs", "/Docs", ""},
      {"double slash", "//docs", ""},
      {"not a page", "/assets", ""},
      {"feed", "/news/feed.xml", ""},
      {"runtime module path", "/quorra-vesk/tessel", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<std::string_view> got = slashRedirect(tc.path);
    EXPECT_EQ(got.value_or(""), tc.want);
  }
}

TEST(ServeHTTP, Dispatch) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const struct {
    std::string_view name;
    requestSpec req;
    int status;
    std::string_view body;
  } cases[] = {
      {"page", {.path = "/docs/"}, 200, "<p>docs</p>"},
      {"prefixed page", {.path = "/quorra-vesk/docs/"}, 200, "<p>prefixed docs</p>"},
      {"asset", {.path = "/robots.txt"}, 200, "User-agent: *\n"},
      {"landing with go-get", {.path = "/", .query = "go-get=1"}, 200, "<p>landing</p>"},
      {"compiler module", {.path = "/quorra-vesk", .query = "go-get=1"}, 200, "<p>compiler</p>"},
      {"compiler module subpath",
       {.path = "/quorra-vesk/any/sub/path", .query = "go-get=1"},
       200,
       "<p>compiler</p>"},
      {"compiler over page",
       {.path = "/quorra-vesk/docs/", .query = "go-get=1"},
       200,
       "<p>compiler</p>"},
      {"tesselx is the compiler",
       {.path = "/quorra-vesk/tesselx", .query = "go-get=1"},
       200,
       "<p>compiler</p>"},
      {"runtime module",
       {.path = "/quorra-vesk/tessel", .query = "go-get=1"},
       200,
       "<p>runtime</p>"},
      {"runtime module subpath",
       {.path = "/quorra-vesk/tessel/sub", .query = "go-get=1"},
       200,
       "<p>runtime</p>"},
      {"prefix lookalike", {.path = "/quorra-veskx", .query = "go-get=1"}, 404, ""},
      {"prefix without go-get", {.path = "/quorra-vesk/tessel"}, 404, ""},
      {"ready", {.path = "/readyz"}, 200, "ready\n"},
      {"health", {.path = "/healthz"}, 200, "ok\n"},
      {"health head", {.method = "HEAD", .path = "/healthz"}, 200, ""},
      {"prefixed probe", {.path = "/quorra-vesk/readyz"}, 404, ""},
      {"probe with slash", {.path = "/healthz/"}, 404, ""},
      {"case differs", {.path = "/Docs/"}, 404, ""},
      {"double slash", {.path = "//docs/"}, 404, ""},
      {"index file", {.path = "/docs/index.html"}, 404, ""},
      {"page head", {.method = "HEAD", .path = "/docs/"}, 200, ""},
      {"foreign host", {.path = "/healthz", .host = "example.test"}, 421, "misdirected request\n"},
      {"foreign host post",
       {.method = "POST", .path = "/", .host = "example.test"},
       421,
       "misdirected request\n"},
      {"foreign host head", {.method = "HEAD", .path = "/", .host = "example.test"}, 421, ""},
      {"missing host", {.path = "/", .host = ""}, 421, "misdirected request\n"},
      {"post", {.method = "POST", .path = "/docs/"}, 405, "method not allowed\n"},
      {"put probe", {.method = "PUT", .path = "/healthz"}, 405, "method not allowed\n"},
      {"options", {.method = "OPTIONS", .path = "*"}, 405, "method not allowed\n"},
      {"lower-case get", {.method = "get", .path = "/docs/"}, 405, "method not allowed\n"},
      {"redirect", {.path = "/docs"}, 308, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder w = f.serve(tc.req);
    EXPECT_EQ(w.status, tc.status);
    if (tc.status == 404) {
      EXPECT_NE(w.body.find("<code>" + std::string(tc.req.path) + "</code>"), std::string::npos);
    } else {
      EXPECT_EQ(w.body, tc.body);
    }
  }
}

TEST(ServeHTTP, DecodedPathIsMatched) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  platform::Request r = makeRequest({.path = "/docs/"});
  r.RawPath = "/%64ocs/";
  recorder w;
  f.handler->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<p>docs</p>");
}

TEST(ServeHTTP, PlainTextAnswers) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  using fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string_view name;
    requestSpec req;
    fields want;  // the fields after the security headers, in order
  } cases[] = {
      {"health",
       {.path = "/healthz"},
       {{"Cache-Control", "no-store"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "3"}}},
      {"health head",
       {.method = "HEAD", .path = "/healthz"},
       {{"Cache-Control", "no-store"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "3"}}},
      {"misdirected",
       {.method = "POST", .path = "/", .host = "localhost:0"},
       {{"Cache-Control", "no-store"},
        {"X-Robots-Tag", "noindex, nofollow"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "20"}}},
      {"method not allowed",
       {.method = "DELETE", .path = "/docs/"},
       {{"Allow", "GET, HEAD"},
        {"Cache-Control", "no-store"},
        {"Content-Type", "text/plain; charset=utf-8"}}},
      {"redirect keeps the query",
       {.path = "/docs", .query = "a=b&c=%20"},
       {{"Cache-Control", "no-store"}, {"Location", "/docs/?a=b&c=%20"}}},
      {"redirect without query",
       {.path = "/quorra-vesk"},
       {{"Cache-Control", "no-store"}, {"Location", "/quorra-vesk/"}}},
      {"redirect with go-get outside the prefix",
       {.path = "/docs", .query = "go-get=1"},
       {{"Cache-Control", "no-store"}, {"Location", "/docs/?go-get=1"}}},
      {"redirect of the live tutorial",
       {.method = "HEAD", .path = "/docs/tutorial"},
       {{"Cache-Control", "no-store"}, {"Location", "/docs/tutorial/"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder w = f.serve(tc.req);
    ASSERT_GE(w.sent.size(), 9u);
    EXPECT_EQ(fields(w.sent.begin() + 9, w.sent.end()), tc.want);
  }
}

TEST(ServeHTTP, ConditionalRequests) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const std::string etag = f.serve({.path = "/docs/"}).field("Etag").value_or("");
  ASSERT_EQ(etag.size(), 66u);
  const std::string weak = "W/" + etag;
  const std::string list = "\"other\", " + etag;
  const struct {
    std::string_view name, method, ifNoneMatch;
    int status;
    std::string_view body;
  } cases[] = {
      {"exact tag", "GET", etag, 304, ""},
      {"exact tag head", "HEAD", etag, 304, ""},
      {"weak tag", "GET", weak, 200, "<p>docs</p>"},
      {"list", "GET", list, 200, "<p>docs</p>"},
      {"star", "GET", "*", 200, "<p>docs</p>"},
      {"unquoted", "GET", std::string_view(etag).substr(1, 64), 200, "<p>docs</p>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder w = f.serve({.method = tc.method, .path = "/docs/", .ifNoneMatch = tc.ifNoneMatch});
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.body, tc.body);
    EXPECT_EQ(w.field("Etag"), etag);
    EXPECT_EQ(w.field("Cache-Control"), "public, max-age=300");
    EXPECT_EQ(w.field("Content-Length").has_value(), tc.status == 200);
    EXPECT_FALSE(w.field("X-Robots-Tag").has_value());
  }
}

TEST(ServeHTTP, PreparedRecordHeaders) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  using fields = std::vector<std::pair<std::string, std::string>>;
  recorder page = f.serve({.method = "HEAD", .path = "/docs/"});
  EXPECT_EQ(fields(page.sent.begin() + 9, page.sent.end()),
            (fields{{"Cache-Control", "public, max-age=300"},
                    {"Content-Type", "text/html; charset=utf-8"},
                    {"Etag", makeResponse("<p>docs</p>", "", "", false).etag},
                    {"Content-Length", "11"}}));
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(f.serve({.path = "/docs/"}).staticWrites, 1);

  recorder meta = f.serve({.path = "/quorra-vesk", .query = "go-get=1"});
  const std::string metaTag = makeResponse("<p>compiler</p>", "", "", false).etag;
  EXPECT_EQ(fields(meta.sent.begin() + 9, meta.sent.end()),
            (fields{{"Cache-Control", "no-store"},
                    {"Content-Type", "text/html; charset=utf-8"},
                    {"Etag", metaTag},
                    {"X-Robots-Tag", "noindex, nofollow"},
                    {"Content-Length", "15"}}));

  recorder cached =
      f.serve({.path = "/quorra-vesk/x", .query = "go-get=1", .ifNoneMatch = metaTag});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.field("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(cached.field("Cache-Control"), "no-store");
}

TEST(ServeHTTP, SecurityHeadersOnEveryAnswer) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const std::string etag = f.serve({.path = "/docs/"}).field("Etag").value_or("");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Security-Policy", contentSecurityPolicy(testCSS)},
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
  const struct {
    std::string_view name;
    requestSpec req;
    int status;
  } cases[] = {
      {"page", {.path = "/docs/"}, 200},
      {"asset", {.path = "/assets/site.css"}, 200},
      {"not modified", {.path = "/docs/", .ifNoneMatch = etag}, 304},
      {"module metadata", {.path = "/quorra-vesk", .query = "go-get=1"}, 200},
      {"redirect", {.path = "/docs"}, 308},
      {"not found", {.path = "/nope"}, 404},
      {"method", {.method = "POST", .path = "/"}, 405},
      {"host", {.path = "/", .host = "example.test"}, 421},
      {"health", {.path = "/healthz"}, 200},
      {"ready", {.path = "/readyz"}, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder w = f.serve(tc.req);
    EXPECT_EQ(w.status, tc.status);
    ASSERT_GE(w.sent.size(), want.size());
    EXPECT_EQ(decltype(want)(w.sent.begin(), w.sent.begin() + 9), want);
  }
}

TEST(ServeHTTP, ReadinessFollowsMarkNotReady) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  recorder before = f.serve({.path = "/readyz"});
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "ready\n");

  f.handler->MarkNotReady();
  recorder after = f.serve({.path = "/readyz"});
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, "not ready\n");
  EXPECT_EQ(after.field("Content-Length"), "10");
  EXPECT_EQ(after.field("Cache-Control"), "no-store");
  EXPECT_EQ(f.serve({.path = "/healthz"}).status, 200);
  EXPECT_EQ(f.serve({.path = "/docs/"}).body, "<p>docs</p>");
}

TEST(ServeHTTP, BodyWriteFailureIsLogged) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const Error broken = Error::New("connection reset");

  recorder w;
  w.failWrites = broken;
  f.handler->ServeHTTP(w, makeRequest({.path = "/docs/"}));
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(f.logger->entries.size(), 1u);
  const logEntry& e = f.logger->entries[0];
  EXPECT_EQ(e.level, platform::Level::Warn);
  EXPECT_EQ(e.msg, "write response");
  EXPECT_EQ(e.attrs, (std::vector<std::pair<std::string, std::string>>{
                         {"path", "/docs/"}, {"error", "connection reset"}}));

  // Plain-text answers ignore a failed write.
  recorder probe;
  probe.failWrites = broken;
  f.handler->ServeHTTP(probe, makeRequest({.path = "/healthz"}));
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(f.logger->entries.size(), 1u);
}

TEST(NotFound, RendersTheMissingPath) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const struct {
    std::string_view name, path, shown, overview;
  } cases[] = {
      {"root mount", "/nope", "<code>/nope</code>", "href=\"/\">Return to the overview"},
      {"prefix", "/quorra-vesk/nope", "<code>/quorra-vesk/nope</code>",
       "href=\"/quorra-vesk/\">Return to the overview"},
      {"prefix itself", "/quorra-vesk//", "<code>/quorra-vesk//</code>",
       "href=\"/quorra-vesk/\">Return to the overview"},
      {"prefix lookalike", "/quorra-veskx", "<code>/quorra-veskx</code>",
       "href=\"/\">Return to the overview"},
      {"markup escaped", "/a<b>", "<code>/a&lt;b&gt;</code>", "href=\"/\">Return to the overview"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder w = f.serve({.path = tc.path});
    EXPECT_EQ(w.status, 404);
    EXPECT_NE(w.body.find(tc.shown), std::string::npos) << w.body;
    EXPECT_NE(w.body.find(tc.overview), std::string::npos) << w.body;
    EXPECT_NE(w.body.find(std::string("<style>") + std::string(testCSS)), std::string::npos);
    EXPECT_EQ(w.field("Cache-Control"), "no-store");
    EXPECT_EQ(w.field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.field("Etag"), makeResponse(w.body, "", "", false).etag);
    EXPECT_EQ(w.field("X-Robots-Tag"), "noindex, nofollow");
    EXPECT_EQ(w.field("Content-Length"), std::to_string(w.body.size()));
  }
}

TEST(NotFound, IgnoresConditionsAndHonoursHead) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  recorder first = f.serve({.path = "/nope"});
  const std::string etag = first.field("Etag").value_or("");
  ASSERT_EQ(first.status, 404);
  EXPECT_NE(etag, f.serve({.path = "/nope2"}).field("Etag"));

  recorder again = f.serve({.path = "/nope", .ifNoneMatch = etag});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, first.body);

  recorder head = f.serve({.method = "HEAD", .path = "/nope"});
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.field("Content-Length"), std::to_string(first.body.size()));
  EXPECT_EQ(head.field("Etag"), etag);
}

// newHandlerWith builds a handler over the test catalogue, recording whether the
// catalogue was asked for.
std::expected<std::unique_ptr<Handler>, Error> newHandlerWith(
    const std::vector<std::string>& hosts, std::string_view repo,
    const std::expected<std::string_view, Error>& css, bool* built) {
  return newHandler(hosts, repo, nullptr, nullptr, css,
                    [built](const tessel::TrustedCSS& c, std::string_view r) {
                      *built = true;
                      return testCatalogue(c, r);
                    });
}

TEST(NewHandler, ValidatesBeforeBuilding) {
  const Error unreadable = Error::New("file does not exist");
  const std::vector<std::string> hosts = {"localhost"};
  const struct {
    std::string_view name;
    std::vector<std::string> hosts;
    std::string_view repo;
    std::expected<std::string_view, Error> css;
    std::string_view want;
  } cases[] = {
      {"hosts first",
       {},
       "http://bad",
       std::unexpected(unreadable),
       "web: allowed hosts must not be empty"},
      {"repository second", hosts, "http://git.example/r.git", std::unexpected(unreadable),
       "web: source repository must be a plain credential-free HTTPS .git URL"},
      {"stylesheet read", hosts, repository, std::unexpected(unreadable),
       "web: read embedded site.css: file does not exist"},
      {"stylesheet checked", hosts, repository, std::string_view("a</style>"),
       "web: embedded site.css could terminate its style element"},
      {"empty stylesheet", hosts, repository, std::string_view(),
       "web: embedded site.css is empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool built = false;
    auto got = newHandlerWith(tc.hosts, tc.repo, tc.css, &built);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.want);
    EXPECT_FALSE(built);
  }

  bool built = false;
  auto got = newHandlerWith(hosts, repository, std::unexpected(unreadable), &built);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(tessel::Is(got.error(), unreadable));
}

TEST(NewHandler, CatalogueFailurePassesThrough) {
  const Error renderFailed = Error::New("web: render /docs/: tessel: unsafe URL");
  const std::vector<std::string> hosts = {"localhost"};
  auto got = newHandler(hosts, repository, nullptr, nullptr, testCSS,
                        [&renderFailed](const tessel::TrustedCSS&,
                                        std::string_view) -> std::expected<catalogue, Error> {
                          return std::unexpected(renderFailed);
                        });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), renderFailed);
}

TEST(NewHandler, HandsTheCheckedInputsToTheCatalogue) {
  const std::vector<std::string> hosts = {"localhost"};
  std::string seenRepository;
  auto got =
      newHandler(hosts, repository, nullptr, nullptr, testCSS,
                 [&seenRepository](const tessel::TrustedCSS& css,
                                   std::string_view repo) -> std::expected<catalogue, Error> {
                   seenRepository = repo;
                   if (tessel::stringValue(css).View() != testCSS) {
                     return std::unexpected(Error::New("wrong stylesheet"));
                   }
                   return catalogue{};
                 });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(seenRepository, repository);

  // Without a logger a failed body write still answers and shows nothing.
  recorder w;
  w.failWrites = Error::New("closed");
  (*got)->ServeHTTP(w, makeRequest({.path = "/assets/site.css"}));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ((*got)->hostAllowed("localhost"), true);
}

}  // namespace
}  // namespace web
