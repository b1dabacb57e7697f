#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/platform/response.h"
#include "internal/platform/timefmt.h"
#include "internal/site/assets.h"
#include "internal/site/news_index_tessel.h"
#include "internal/site/not_found_tessel.h"
#include "internal/site/tutorial_tessel.h"
#include "internal/site/vanity_tessel.h"
#include "internal/site/views.h"
#include "internal/web/handler_internal.h"
#include "tests/decode.h"
#include "tests/http_client.h"

namespace web {

namespace {

using tessel::Error;

// recorder is a ResponseWriter that keeps what the handler sent: the status, the header
// fields as they stood when the status went out, and every body byte written.
class recorder final : public platform::ResponseWriter {
 public:
  // The handler fills this live map, while tests read sent, the copy taken with the status. A
  // field added after the status therefore stays invisible to them, as it would be to a client.
  platform::Header& Headers() override { return header; }

  void WriteHeader(int s) override {
    // The first status wins and 0 means that none has gone out. Without the early return, a second
    // call would append all the fields to sent again.
    if (status != 0) return;
    status = s;
    // The fields are copied into strings because the map may refer to memory of the request or the
    // handler, while a recorder is returned by value and read after the request is gone.
    header.ForEach([this](platform::Header::Field f) {
      sent.emplace_back(std::string(f.name), std::string(f.value));
    });
  }

  Error WriteStatic(std::string_view b) override {
    // Both counters move before Write can fail, so they count attempts. Subtracting staticBytes
    // from the body size then gives the bytes that were copied for one request, which holds for a
    // recorder whose writes succeed.
    ++staticWrites;
    staticBytes += b.size();
    return Write(b);
  }

  Error Write(std::string_view b) override {
    // A body without an explicit status implies 200. This comes before the failure check, so a
    // recorder with failWrites set still shows the status and fields that preceded the broken
    // body.
    if (status == 0) WriteHeader(200);
    // An unset Error converts to false, so writes succeed by default. Once it is set, every body
    // write returns it and body stays empty.
    if (failWrites) return failWrites;
    body.append(b);
    return Error();
  }

  // field returns the value of a header that was sent, if it was.
  std::optional<std::string> field(std::string_view name) const {
    // Names are compared byte for byte, so a test has to spell a field as the handler sends it,
    // for example "Etag". With a repeated field the first value is returned.
    for (const auto& [n, v] : sent) {
      if (n == name) return v;
    }
    return std::nullopt;
  }

  // Written to by the handler through Headers; its values may be views, so sent is the one to read
  // once the request has ended.
  platform::Header header;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> sent;
  std::string body;
  int staticWrites = 0;         // body writes of bytes that outlive the response
  std::size_t staticBytes = 0;  // the bytes of those writes
  Error failWrites;
};

// Owns its strings, because the attributes handed to Log sit in an initializer list that ends with
// the call.
struct logEntry {
  platform::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;
};

// Keeps log records for later comparison. The mutex covers Log alone; tests read entries directly,
// after the requests that could log have returned.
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
  // The defaults describe a plain GET of the root page from a host that the fixtures allow, so a
  // case names just what differs. An empty ifNoneMatch or acceptEncoding means that the field is
  // absent, not that it is sent empty.
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view query = "";
  std::string_view host = "localhost";
  std::string_view ifNoneMatch = "";
  std::string_view acceptEncoding = "";
};

// The given path serves as both the decoded and the raw path, with no escaping in between; a test
// that needs them to differ overwrites RawPath afterwards. An empty host still yields a Host
// field, with an empty value, which is how the missing host case is made.
platform::Request makeRequest(const requestSpec& s) {
  platform::Request r;
  r.Method = s.method;
  r.Path = std::string(s.path);
  r.RawPath = s.path;
  r.RawQuery = s.query;
  r.Host = s.host;
  r.Fields.emplace_back("Host", s.host);
  if (!s.ifNoneMatch.empty()) r.Fields.emplace_back("If-None-Match", s.ifNoneMatch);
  if (!s.acceptEncoding.empty()) r.Fields.emplace_back("Accept-Encoding", s.acceptEncoding);
  return r;
}

// Short enough to compare whole, and acceptable to validateInlineStylesheet, which newHandler runs
// on whatever site.css holds.
constexpr std::string_view testCSS = "body { color: #123; }\n";
constexpr std::string_view htmlType = "text/html; charset=utf-8";
// Passes validateSourceRepository, so a start-up failure in a test that uses it has another cause.
constexpr std::string_view repository = "https://git.example/owner/repo.git";

// fixedPage is a component that always writes body.
tessel::ComponentFunc fixedPage(std::string body) {
  // The lambda holds its own copy of body, so the component can be rendered repeatedly and after
  // the argument has gone.
  return tessel::ComponentFunc(
      [body](const tessel::Context*, tessel::Writer* w) -> Error { return w->Write(body).err; });
}

// testFile stands in for the embedded files.
std::expected<std::string_view, Error> testFile(std::string_view name) {
  if (name == "site.css") return testCSS;
  if (name == "robots.txt") return "User-agent: *\n";
  if (name == "security.txt") return "Contact: mailto:security@test.example\n";
  if (name == "llms.txt") return "# test\n";
  if (name == "sitemap.xml") return "<urlset></urlset>\n";
  // The length has to be given: the first byte is NUL, so a conversion from the plain literal
  // would produce an empty view, and start-up would refuse the icon as empty.
  if (name == "favicon.ico") return std::string_view("\0\0\1\0", 4);
  // Wraps the same sentinel as a missing embedded file, so tessel::Is finds site::ErrNotExist
  // behind the added text.
  return std::unexpected(Error::Wrap("open assets/" + std::string(name), site::ErrNotExist));
}

// testSources stands in for the site with a few small pages, so that the dispatch tests
// can name exact bodies.
sources testSources() {
  // encodings stays empty and prepareHeads keeps its default, so the records have prepared heads
  // but no compressed forms. The probes, the slash redirects and the live tutorial are not listed
  // here, yet a handler over these sources answers for them too.
  sources s;
  s.readAsset = testFile;
  // The two docs routes have the same canonical path but different bodies, so a test can tell from
  // the body which mount answered.
  s.routes = {
      {"/", "", "/", [](site::PageView) { return fixedPage("<p>landing</p>"); }},
      {"/docs/", "", "/docs/", [](site::PageView) { return fixedPage("<p>docs</p>"); }},
      {"/quorra-vesk/docs/", "/quorra-vesk", "/docs/",
       [](site::PageView) { return fixedPage("<p>prefixed docs</p>"); }},
  };
  s.newsIndex = [](site::NewsIndexView) { return fixedPage("<p>news</p>"); };
  s.vanity = [](site::VanityView v) {
    // Gives the two metadata documents different bodies. Any kind other than exactly "Compiler"
    // counts as the runtime.
    return fixedPage(v.Kind == "Compiler" ? "<p>compiler</p>" : "<p>runtime</p>");
  };
  return s;
}

// servedHandler holds a built handler, with a logger that records, and serves requests
// to it.
struct servedHandler {
  // Declared before handler so that it exists when a derived fixture's constructor passes it on.
  // Handler and test share it, and the test reads the entries afterwards.
  std::shared_ptr<recordingLogger> logger = std::make_shared<recordingLogger>();
  std::unique_ptr<Handler> handler;

  void adopt(std::expected<std::unique_ptr<Handler>, Error> h) {
    if (!h) {
      // A fatal gtest assertion returns from a void function and so cannot be used in a
      // constructor, from which adopt is called. The failure is recorded instead and handler stays
      // null, which is what the ASSERT_NE at the start of a test catches.
      ADD_FAILURE() << h.error().Message();
      return;
    }
    handler = std::move(*h);
  }

  recorder serve(const requestSpec& s) const {
    recorder w;
    // The request is a temporary that lives until ServeHTTP returns, and the recorder has copied
    // what it needs by then. The method is const and builds a fresh recorder each time, so several
    // threads may serve through one fixture.
    handler->ServeHTTP(w, makeRequest(s));
    return w;
  }
};

// fixture is a handler over small stand-in pages.
struct fixture : servedHandler {
  fixture() {
    // One name and one bracketed IPv6 literal. Other hosts get 421, which the tests use to provoke
    // a refusal.
    const std::vector<std::string> hosts = {"localhost", "[::1]"};
    adopt(newHandler(hosts, repository, logger, nullptr, testSources()));
  }
};

// Computes the digest with OpenSSL directly and not through the code under test, so a mistake
// there cannot cancel itself out. A SHA-256 digest is 32 bytes and becomes 44 base64 characters;
// with the NUL that EVP_EncodeBlock appends, 45 of the 64 bytes of out are used.
std::string sha256Base64(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  std::array<unsigned char, 64> out{};
  int len = EVP_EncodeBlock(out.data(), md.data(), static_cast<int>(n));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
}

// Turns the hexadecimal digest of an entity tag into the base64 form that a content security
// policy uses: 64 digits make 32 bytes and then 44 characters. The input must be hexadecimal,
// since std::stoi throws on a pair it cannot read, and may stand for at most 45 bytes, because out
// also has to take the closing NUL.
std::string hexToBase64(std::string_view hex) {
  std::string bytes;
  // Takes two digits at a time; the bound i + 1 < size drops an unpaired last digit instead of
  // reading past the end.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  std::array<unsigned char, 64> out{};
  int len = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
}

// Messages quote the entry as configured, before trimming and lower-casing, with control and
// invalid bytes escaped: " Local:80 " keeps its spaces and a NUL shows as \x00. An IPv6 zone gets
// the port message as well. One bad entry fails the whole list, even after a good one such as
// "localhost".
TEST(NormalizeHosts, Errors) {
  const struct {
    std::string_view name;
    // Owned strings, so that an entry can contain a NUL: the three-byte "h\0x" is built with an
    // explicit length.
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
  EXPECT_EQ(*got, (platform::hostSet{"localhost", "::1", "example.test", "::ffff:1.2.3.4"}));
}

// An empty want means that the URL is accepted. White space has a message of its own; every other
// refusal shares one. Escapes are accepted only where they are needed and in canonical form: a%20b
// passes, while %72 (a plain letter r) and both cases of an escaped slash are refused. The scheme
// may be in upper case but the .git suffix may not, and a bare trailing question mark is no query.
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
    // A default Error has an empty message, so one comparison covers accepted and refused URLs.
    Error err = validateSourceRepository(tc.url);
    EXPECT_EQ(err.Message(), tc.want);
  }
}

// The checks have an order that the messages reveal: emptiness, UTF-8, NUL, then the closing tag.
// The bytes "\xff\0" break two rules and are reported as invalid UTF-8. Surrogates, overlong forms
// and cut-off sequences count as invalid too. "</style" is refused in any letter case and without
// its ">", while an opening "<style>" is harmless inside the element and passes.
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

// Runs the rule on the real file, so a stylesheet edit that would stop the server from starting
// shows up here by name.
TEST(ValidateInlineStylesheet, AcceptsTheEmbeddedStylesheet) {
  std::expected<std::string_view, Error> css = site::ReadAsset("site.css");
  ASSERT_TRUE(css.has_value()) << css.error().Message();
  EXPECT_EQ(validateInlineStylesheet(*css).Message(), "");
}

TEST(ContentSecurityPolicy, PinsTheStylesheetDigest) {
  // SHA-256("abc") in standard base64.
  EXPECT_EQ(*contentSecurityPolicy("abc"),
            "default-src 'none'; script-src 'none'; style-src "
            "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='; style-src-attr 'none'; "
            "img-src 'self'; font-src 'none'; connect-src 'self'; media-src 'none'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // One different letter has to change the pinned digest, or a browser would accept a stylesheet
  // other than the one served.
  EXPECT_NE(*contentSecurityPolicy("abc"), *contentSecurityPolicy("abd"));
  // A trailing newline counts: the hash covers the exact bytes between the style tags, so trimming
  // the file on one side only would make browsers drop the style.
  EXPECT_NE(*contentSecurityPolicy("abc"), *contentSecurityPolicy("abc\n"));
}

// Ties three values together at both mounts: the entity tag of the stylesheet, the digest of the
// known bytes, and the digest in the policy. All three are the SHA-256 of the same bytes, the tag
// in hexadecimal and the policy in base64.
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
    // 64 hexadecimal digits and two quotes make 66. The check is fatal because the substr below
    // takes the digits by position.
    ASSERT_EQ(etag.size(), 66u);
    std::string digest = hexToBase64(std::string_view(etag).substr(1, 64));
    EXPECT_EQ(digest, sha256Base64(testCSS));
    // The closing quote and semicolon are part of the search, so the digest has to be the sole
    // source of style-src.
    EXPECT_NE(csp.find("style-src 'sha256-" + digest + "';"), std::string::npos) << csp;
  }
}

// An empty body is a valid record, with length "0" and a tag of its own. The rest shows what a
// record derives from the body and what it merely stores.
TEST(MakeResponse, EntityTagAndLength) {
  response empty = *makeResponse("", "text/plain", "no-store", false);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.contentLength, "0");
  EXPECT_EQ(empty.etag, "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");

  std::string source = "abc";
  response a = *makeResponse(source, "text/css", "public, max-age=300", false);
  response b = *makeResponse("abc", "application/xml", "no-store", true);
  // Changing the source after the call would show through if the record kept a view of it; a still
  // reads "abc".
  source[0] = 'x';
  EXPECT_EQ(a.body, "abc");
  EXPECT_EQ(a.etag, "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  // The tag depends on the body alone: a and b differ in type, cache policy and indexing and still
  // share it. Later tests rely on this when they compute an expected tag through makeResponse with
  // empty attributes.
  EXPECT_EQ(a.etag, b.etag);
  EXPECT_EQ(a.contentLength, "3");
  EXPECT_EQ(b.contentType, "application/xml");
  EXPECT_EQ(b.cache, "no-store");
  EXPECT_TRUE(b.noIndex);
}

// The failing component writes before it fails, so the test covers output that has to be thrown
// away. The result holds either a record or an error, and the error is compared for equality
// because render adds no context; the callers in newHandler do that.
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
    // Start-up has no request, so pages are rendered with the background context. Comparing the
    // pointer proves that this very context arrives.
    if (ctx != tessel::Context::Background()) return Error::New("not the background context");
    return w->Write("<p>hi</p>").err;
  });
  auto res = render(ok, htmlType, "no-store", true);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->body, "<p>hi</p>");
  EXPECT_EQ(res->etag, makeResponse("<p>hi</p>", "", "", false)->etag);
  EXPECT_EQ(res->contentType, htmlType);
  EXPECT_TRUE(res->noIndex);
}

TEST(ExactGoGet, Table) {
  // 9999 ampersands split the query into 10000 parts, the most that is accepted; one more
  // ampersand makes 10001 and the answer is false, even though the added parts are all empty.
  const std::string longButParsed = "go-get=1" + std::string(9999, '&');
  const std::string tooManyParts = "go-get=1" + std::string(10000, '&');
  const struct {
    std::string_view name, query;
    // A part with a semicolon or a broken escape is dropped as if absent, so "go-get=1&x;y=2" is
    // still exact, while "go-get=1;x" loses its only part and is not. Decoding comes before
    // comparison: "go%2Dget=%31" reads go-get=1, and a plus sign reads as a space. Only the first
    // equals sign separates, so "go-get=1=2" has the value "1=2".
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

// Besides the plain cases, the table fixes the order of the refusals: the host is judged first, so
// a POST for a foreign host is 421 and not 405, and even a probe is refused there. Methods and
// paths are matched with their letter case. A HEAD answer keeps the status and loses the body,
// refusals included.
TEST(ServeHTTP, Dispatch) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const struct {
    std::string_view name;
    requestSpec req;
    int status;
    // Left empty for the 404 cases, which are checked for the path they show and not for a whole
    // body.
    std::string_view body;
  } cases[] = {
      {"page", {.path = "/docs/"}, 200, "<p>docs</p>"},
      {"prefixed page", {.path = "/quorra-vesk/docs/"}, 200, "<p>prefixed docs</p>"},
      {"asset", {.path = "/robots.txt"}, 200, "User-agent: *\n"},
      {"icon", {.path = "/favicon.ico"}, 200, std::string_view("\0\0\1\0", 4)},
      {"prefixed icon", {.path = "/quorra-vesk/favicon.ico"}, 404, ""},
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
      // The path is searched for as it was sent, which works because the missing paths in this
      // table contain nothing that HTML escaping would change.
      EXPECT_NE(w.body.find("<code>" + std::string(tc.req.path) + "</code>"), std::string::npos);
    } else {
      EXPECT_EQ(w.body, tc.body);
    }
  }
}

// A path that several kinds of answer could claim goes to the one that dispatch tries
// first: a probe, then a module metadata document for a go-get query, then a slash
// redirect, the live tutorial, a page and last an asset.
TEST(ServeHTTP, Precedence) {
  // Adds pages at paths that a probe, a redirect, the tutorial, an asset or a module already
  // claims, so each request below has at least two candidates and the body tells which one won.
  sources src = testSources();
  for (std::string_view path : {"/healthz", "/docs", "/quorra-vesk", "/docs/tutorial/",
                                "/robots.txt", "/quorra-vesk/tessel"}) {
    src.routes.push_back(
        {std::string(path), "", path, [](site::PageView) { return fixedPage("<p>page</p>"); }});
  }
  servedHandler f;
  const std::vector<std::string> hosts = {"localhost"};
  f.adopt(newHandler(hosts, repository, f.logger, nullptr, src));
  ASSERT_NE(f.handler, nullptr);
  // The go-get cases also show how a module is found for a path without an entry: the nearest
  // known path above it decides. /quorra-vesk/tessel/a/b belongs to the runtime, whereas
  // /quorra-vesk//tessel has an empty segment, is not below /quorra-vesk/tessel, and so goes to
  // the compiler. Outside the modules the query changes nothing, and /docs still redirects.
  const struct {
    std::string_view name;
    requestSpec req;
    int status;
    std::string_view body;  // or, for the live tutorial, a part of it
  } cases[] = {
      {"probe over page", {.path = "/healthz"}, 200, "ok\n"},
      {"redirect over page", {.path = "/docs"}, 308, ""},
      {"redirect over page at a module path", {.path = "/quorra-vesk"}, 308, ""},
      {"tutorial over page", {.path = "/docs/tutorial/"}, 200, "id=\"live-proof\""},
      {"page over asset", {.path = "/robots.txt"}, 200, "<p>page</p>"},
      {"page at a module path", {.path = "/quorra-vesk/tessel"}, 200, "<p>page</p>"},
      {"go-get over page",
       {.path = "/quorra-vesk/tessel", .query = "go-get=1"},
       200,
       "<p>runtime</p>"},
      {"go-get over redirect",
       {.path = "/quorra-vesk/docs", .query = "go-get=1"},
       200,
       "<p>compiler</p>"},
      {"go-get over tutorial",
       {.path = "/quorra-vesk/docs/tutorial/", .query = "go-get=1"},
       200,
       "<p>compiler</p>"},
      {"go-get over asset",
       {.path = "/quorra-vesk/robots.txt", .query = "go-get=1"},
       200,
       "<p>compiler</p>"},
      {"go-get below a path of no entry",
       {.path = "/quorra-vesk/tessel/a/b", .query = "go-get=1"},
       200,
       "<p>runtime</p>"},
      {"go-get below a page",
       {.path = "/quorra-vesk/docs/x", .query = "go-get=1"},
       200,
       "<p>compiler</p>"},
      {"go-get below empty segments",
       {.path = "/quorra-vesk//tessel", .query = "go-get=1"},
       200,
       "<p>compiler</p>"},
      {"go-get outside the modules", {.path = "/docs", .query = "go-get=1"}, 308, ""},
      {"go-get on a probe", {.path = "/healthz", .query = "go-get=1"}, 200, "ok\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder w = f.serve(tc.req);
    EXPECT_EQ(w.status, tc.status);
    // A tutorial page carries the time and a render number, so just a fixed part of it is looked
    // for. With a go-get query the same path yields the metadata document, which is compared
    // whole.
    if (tc.req.path.ends_with("tutorial/") && tc.req.query.empty()) {
      EXPECT_NE(w.body.find(tc.body), std::string::npos);
    } else {
      EXPECT_EQ(w.body, tc.body);
    }
  }
}

TEST(ServeHTTP, DecodedPathIsMatched) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  platform::Request r = makeRequest({.path = "/docs/"});
  // %64 is the letter d, so the raw path decodes to /docs/. Dispatch has to use the decoded path;
  // by the raw one this would be a 404.
  r.RawPath = "/%64ocs/";
  recorder w;
  f.handler->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<p>docs</p>");
}

// Compares names, values and order of the fields. A HEAD probe announces the 3 bytes of "ok\n"
// that it does not send. The port counts in the host check: "localhost:0" is misdirected although
// localhost is allowed. A redirect copies the query as it came, so %20 stays escaped, and adds no
// question mark when there is no query.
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
       {{"Cache-Control", "no-store"}, {"Location", "/docs/?a=b&c=%20"}, {"Content-Length", "0"}}},
      {"redirect without query",
       {.path = "/quorra-vesk"},
       {{"Cache-Control", "no-store"}, {"Location", "/quorra-vesk/"}, {"Content-Length", "0"}}},
      {"redirect with go-get outside the prefix",
       {.path = "/docs", .query = "go-get=1"},
       {{"Cache-Control", "no-store"}, {"Location", "/docs/?go-get=1"}, {"Content-Length", "0"}}},
      {"redirect of the live tutorial",
       {.method = "HEAD", .path = "/docs/tutorial"},
       {{"Cache-Control", "no-store"}, {"Location", "/docs/tutorial/"}, {"Content-Length", "0"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder w = f.serve(tc.req);
    // Fatal, because begin() + 9 below would be past the end of a shorter list. The nine leading
    // fields are the security headers, which have a test of their own.
    ASSERT_GE(w.sent.size(), 9u);
    EXPECT_EQ(fields(w.sent.begin() + 9, w.sent.end()), tc.want);
  }
}

// Only the exact strong tag of the record gives 304. A weak tag, a list that contains the tag, a
// star and the bare digits all get the full page, which is correct for the client and merely costs
// the body.
TEST(ServeHTTP, ConditionalRequests) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const std::string etag = f.serve({.path = "/docs/"}).field("Etag").value_or("");
  ASSERT_EQ(etag.size(), 66u);
  // These strings are named locals because the cases below hold views of them.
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
    // The 304 keeps the tag and the cache policy but has no Content-Length, as there is no body to
    // measure.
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
                    {"Etag", makeResponse("<p>docs</p>", "", "", false)->etag},
                    {"Content-Length", "11"}}));
  EXPECT_EQ(page.body, "");
  // One static write means that the body went out in a single piece from the record, without a
  // copy for the request.
  EXPECT_EQ(f.serve({.path = "/docs/"}).staticWrites, 1);

  recorder meta = f.serve({.path = "/quorra-vesk", .query = "go-get=1"});
  const std::string metaTag = makeResponse("<p>compiler</p>", "", "", false)->etag;
  EXPECT_EQ(fields(meta.sent.begin() + 9, meta.sent.end()),
            (fields{{"Cache-Control", "no-store"},
                    {"Content-Type", "text/html; charset=utf-8"},
                    {"Etag", metaTag},
                    {"X-Robots-Tag", "noindex, nofollow"},
                    {"Content-Length", "15"}}));

  // The tag was learned at /quorra-vesk and is sent for /quorra-vesk/x. It matches because every
  // path of the module is answered from the same record. The 304 repeats the noindex and no-store
  // fields.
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
  // The order matters as well: the comparison below takes these nine as the first fields of each
  // answer. The policy value is computed from testCSS, the stylesheet that the fixture serves.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Security-Policy", *contentSecurityPolicy(testCSS)},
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
  // One case for each way of answering, since a prepared record, a redirect, a refusal and a
  // rendered page could each miss the headers on its own.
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

// Readiness goes one way within a handler: 200 before the call and 503 after it. Health and pages
// are asked again at the end, because a server that is draining still has to answer the requests
// that reach it.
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
  // "not ready\n" has 10 bytes; the ready answer has 6, so a length left over from it would be
  // caught here.
  EXPECT_EQ(after.field("Content-Length"), "10");
  EXPECT_EQ(after.field("Cache-Control"), "no-store");
  EXPECT_EQ(f.serve({.path = "/healthz"}).status, 200);
  EXPECT_EQ(f.serve({.path = "/docs/"}).body, "<p>docs</p>");
}

// A failed body write cannot change the status, which is already out, so the handler can do no
// more than log it, as a warning with the path and the cause.
TEST(ServeHTTP, BodyWriteFailureIsLogged) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const Error broken = Error::New("connection reset");

  // Built by hand because serve makes its own recorder, and the failure has to be in place before
  // the request starts.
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
  // Still the single entry of the page request, so the probe added none.
  EXPECT_EQ(f.logger->entries.size(), 1u);
}

// The page shows the requested path, escaped, and links back to the landing page of the mount that
// the path belongs to. /quorra-veskx merely begins with the same letters and counts as the root
// mount, while /quorra-vesk// is under the prefix.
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
    // The inline style has to be the stylesheet that the policy pins, or browsers would show the
    // error page unstyled.
    EXPECT_NE(w.body.find(std::string("<style>") + std::string(testCSS)), std::string::npos);
    EXPECT_EQ(w.field("Cache-Control"), "no-store");
    EXPECT_EQ(w.field("Content-Type"), "text/html; charset=utf-8");
    // The tag is recomputed from the bytes received, so it has to cover the whole page, including
    // the part rendered for this request.
    EXPECT_EQ(w.field("Etag"), makeResponse(w.body, "", "", false)->etag);
    EXPECT_EQ(w.field("X-Robots-Tag"), "noindex, nofollow");
    EXPECT_EQ(w.field("Content-Length"), std::to_string(w.body.size()));
  }
}

// A not-found page has a tag, but a matching If-None-Match does not turn it into a 304: the client
// is told again that the path is missing.
TEST(NotFound, IgnoresConditionsAndHonoursHead) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  recorder first = f.serve({.path = "/nope"});
  const std::string etag = first.field("Etag").value_or("");
  ASSERT_EQ(first.status, 404);
  // The path is part of the body, so two missing paths have different tags.
  EXPECT_NE(etag, f.serve({.path = "/nope2"}).field("Etag"));

  recorder again = f.serve({.path = "/nope", .ifNoneMatch = etag});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, first.body);

  // HEAD still has to know the length and tag of the page, so both must equal those of the GET
  // above.
  recorder head = f.serve({.method = "HEAD", .path = "/nope"});
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.field("Content-Length"), std::to_string(first.body.size()));
  EXPECT_EQ(head.field("Etag"), etag);
}

// prerenderedPages are the paths at the root mount of the pages New renders once; each
// is served at both mounts.
std::vector<std::string_view> prerenderedPages() {
  std::vector<std::string_view> out;
  for (const routeEntry& e : routeTable()) {
    // The live tutorial has another kind in the route table and is left out, since it is rendered
    // for each request and has no prepared record.
    if (e.kind == answer::page || e.kind == answer::newsIndex) out.push_back(e.path);
  }
  return out;
}

// pagesOf and assetsOf are the prepared pages and assets of h, by path.
responseMap pagesOf(const Handler& h) { return recordsOf(preparedCatalogue(h), served::page); }
responseMap assetsOf(const Handler& h) { return recordsOf(preparedCatalogue(h), served::asset); }

// A sorted set makes the comparison independent of the order of the hash map and gives readable
// differences when it fails.
std::set<std::string> keysOf(const responseMap& m) {
  std::set<std::string> keys;
  for (const auto& [path, res] : m) keys.insert(path);
  return keys;
}

// origin is the public site origin, as every canonical URL begins.
std::string origin(std::string_view path) {
  return std::string(identity::SiteOrigin) + std::string(path);
}

// siteFixture is the site's own handler, as New builds it, with a logger that records.
struct siteFixture : servedHandler {
  explicit siteFixture(Clock now = nullptr) {
    const std::vector<std::string> hosts = {"localhost"};
    adopt(New(hosts, repository, logger, std::move(now)));
  }
};

// hrefs lists the values of the href attributes in html, in order.
std::vector<std::string> hrefs(std::string_view html) {
  std::vector<std::string> out;
  // The leading space keeps attributes that merely end in href, such as data-href, out of the
  // list.
  for (std::size_t at = html.find(" href=\""); at != std::string_view::npos;
       at = html.find(" href=\"", at + 1)) {
    // The search text is 7 characters long: a space, href, the equals sign and the quote. The
    // value runs to the next quote and is returned as written, with any character references left
    // in place.
    const std::size_t begin = at + 7;
    out.emplace_back(html.substr(begin, html.find('"', begin) - begin));
  }
  return out;
}

// The expected keys come from the route table, and so does the catalogue, so a row lost from the
// table would vanish on both sides. The fixed counts below catch that.
TEST(New, CatalogueKeys) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  std::set<std::string> wantPages, wantAssets;
  for (const routeEntry& e : routeTable()) {
    // Stays null for rows that have neither a page nor an asset record, such as the live tutorial,
    // and those are skipped.
    std::set<std::string>* want = nullptr;
    if (e.kind == answer::page || e.kind == answer::newsIndex) want = &wantPages;
    if (isAsset(e.kind)) want = &wantAssets;
    if (want == nullptr) continue;
    for (std::string_view base : basePaths(e)) want->insert(site::MountPath(base, e.path));
  }
  EXPECT_EQ(keysOf(pagesOf(*s.handler)), wantPages);
  // 14 prerendered pages at two mounts each.
  EXPECT_EQ(wantPages.size(), 28u);
  EXPECT_FALSE(wantPages.contains("/docs/tutorial/"));
  EXPECT_EQ(keysOf(assetsOf(*s.handler)), wantAssets);
  // The stylesheet, the feed, robots.txt, llms.txt and the sitemap at two mounts make 10;
  // security.txt and the icon are served at the root alone and make 12.
  EXPECT_EQ(wantAssets.size(), 12u);
  EXPECT_FALSE(wantAssets.contains("/quorra-vesk/.well-known/security.txt"));
}

TEST(New, RecordAttributes) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  const std::string_view css = *site::ReadAsset("site.css");
  for (const auto& [path, res] : pagesOf(*s.handler)) {
    SCOPED_TRACE(path);
    EXPECT_EQ(res->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(res->cache, "public, max-age=300");
    EXPECT_FALSE(res->noIndex);
    // Searching for both tags around the file proves that nothing was added between them. One
    // extra byte would break the digest in the policy.
    EXPECT_NE(res->body.find("<style>" + std::string(css) + "</style>"), std::string::npos);
  }
  // Kept in a local so that the lookups below do not build the map again. A missing path makes at
  // throw, which fails the test.
  const responseMap assets = assetsOf(*s.handler);
  const struct {
    std::string_view path, file, contentType;
  } files[] = {
      {"/assets/site.css", "site.css", "text/css; charset=utf-8"},
      {"/.well-known/security.txt", "security.txt", "text/plain; charset=utf-8"},
      {"/robots.txt", "robots.txt", "text/plain; charset=utf-8"},
      {"/quorra-vesk/llms.txt", "llms.txt", "text/plain; charset=utf-8"},
      {"/sitemap.xml", "sitemap.xml", "application/xml; charset=utf-8"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const response& res = *assets.at(std::string(f.path));
    EXPECT_EQ(res.body, *site::ReadAsset(f.file));
    EXPECT_EQ(res.contentType, f.contentType);
    EXPECT_EQ(res.cache, "public, max-age=300");
    EXPECT_FALSE(res.noIndex);
  }
  const response& feed = *assets.at("/news/feed.xml");
  EXPECT_EQ(feed.body, *renderNewsFeed(site::NewsEntries()));
  EXPECT_EQ(feed.contentType, "application/atom+xml; charset=utf-8");
  EXPECT_EQ(feed.cache, "public, max-age=300");
}

TEST(New, TwinsShareOneRecord) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  const responseMap assets = assetsOf(*s.handler);
  // Comparing the shared pointers and not the bodies shows that both mounts hold one record, so
  // the bytes are in memory once.
  EXPECT_EQ(assets.at("/news/feed.xml"), assets.at("/quorra-vesk/news/feed.xml"));
  EXPECT_EQ(assets.at("/assets/site.css"), assets.at("/quorra-vesk/assets/site.css"));
  // The text files are read once per path, so their twins are equal records of their own.
  for (std::string_view file : {"robots.txt", "llms.txt", "sitemap.xml"}) {
    SCOPED_TRACE(file);
    const response& root = *assets.at("/" + std::string(file));
    const response& prefixed = *assets.at("/quorra-vesk/" + std::string(file));
    EXPECT_EQ(root.body, prefixed.body);
    EXPECT_EQ(root.etag, prefixed.etag);
  }
}

// A page exists at two addresses but names one canonical URL, the one at the root. Its links must
// stay in the mount it was rendered for: a root page never points under the prefix, and a prefixed
// page never leaves it.
TEST(New, BothMountsShareTheCanonicalURL) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  const responseMap pages = pagesOf(*s.handler);
  for (std::string_view p : prerenderedPages()) {
    SCOPED_TRACE(p);
    const std::string& root = pages.at(std::string(p))->body;
    const std::string& prefixed = pages.at(site::MountPath("/quorra-vesk", p))->body;
    const std::string canonical = "<link rel=\"canonical\" href=\"" + origin(p) + "\">";
    EXPECT_NE(root.find(canonical), std::string::npos);
    EXPECT_NE(prefixed.find(canonical), std::string::npos);
    for (const std::string& href : hrefs(root)) {
      EXPECT_FALSE(href.starts_with("/quorra-vesk")) << href;
    }
    std::size_t internal = 0;
    for (const std::string& href : hrefs(prefixed)) {
      // External links and fragments do not begin with a slash and are passed over. The count of
      // the others guards against a page without links passing unnoticed.
      if (!href.starts_with("/")) continue;
      ++internal;
      EXPECT_TRUE(href.starts_with("/quorra-vesk/")) << href;
    }
    EXPECT_GE(internal, 8u);  // the brand and the seven navigation items at least
  }
}

TEST(New, ModuleMetadataDocuments) {
  const std::vector<std::string> hosts = {"localhost"};
  const struct {
    std::string_view name, repo, escaped;
  } cases[] = {
      {"plain", "https://git.example/owner/repo.git", "https://git.example/owner/repo.git"},
      {"ampersand", "https://git.example/a&b.git", "https://git.example/a&amp;b.git"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto h = New(hosts, tc.repo, nullptr, nullptr);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    const response& compiler = *preparedCatalogue(**h).compilerMeta;
    const response& runtime = *preparedCatalogue(**h).runtimeMeta;
    const std::string compilerPath(identity::CompilerModulePath);
    const std::string runtimePath(identity::RuntimeModulePath);
    const std::string repo(tc.escaped);
    EXPECT_NE(compiler.body.find("<meta name=\"go-import\" content=\"" + compilerPath + " git " +
                                 repo + "\">"),
              std::string::npos);
    EXPECT_NE(runtime.body.find("<meta name=\"go-import\" content=\"" + runtimePath + " git " +
                                repo + " tessel\">"),
              std::string::npos);
    EXPECT_NE(compiler.body.find("<title>" + compilerPath + " — Go module metadata</title>"),
              std::string::npos);
    EXPECT_NE(compiler.body.find("<p>Compiler module metadata for the current public "
                                 "prereleases.</p>"),
              std::string::npos);
    EXPECT_NE(runtime.body.find("<p>Apache-2.0 runtime; releases use tessel/vX.Y.Z tags module "
                                "metadata for the current public prereleases.</p>"),
              std::string::npos);
    EXPECT_NE(runtime.body.find("<a href=\"" + repo + "\">" + repo + "</a>"), std::string::npos);
    // The documents must be fetched afresh and kept out of search results, so they differ from the
    // pages in both the cache policy and noIndex.
    for (const response* res : {&compiler, &runtime}) {
      EXPECT_EQ(res->contentType, "text/html; charset=utf-8");
      EXPECT_EQ(res->cache, "no-store");
      EXPECT_TRUE(res->noIndex);
    }
  }
}

// failingPage fails with err after writing a little, as a component meeting a bad value
// halfway would.
tessel::ComponentFunc failingPage(const Error& err) {
  return tessel::ComponentFunc([err](const tessel::Context*, tessel::Writer* w) -> Error {
    // A real write comes first, so the caller has output in hand that it must not keep. If that
    // write itself fails, its error is returned instead of err.
    if (Error e = w->Write("<p>half").err) return e;
    return err;
  });
}

TEST(New, StartUpFailures) {
  const Error boom = Error::New("boom");
  const std::vector<std::string> hosts = {"localhost"};
  // withFile replaces one embedded file; nothing means the file cannot be read.
  auto withFile = [](std::string_view file, std::optional<std::string_view> bytes) {
    // The lambda is stored in the sources and outlives this call, so it captures by value. All
    // other files are still read from the site.
    return [file, bytes](std::string_view name) -> std::expected<std::string_view, Error> {
      if (name != file) return site::ReadAsset(name);
      if (bytes) return *bytes;
      return std::unexpected(Error::Wrap("open assets/" + std::string(name), site::ErrNotExist));
    };
  };
  auto failVanity = [boom](std::string_view kind) {
    // Matches the start of the kind: "Compiler" selects one document and "Apache" the other, whose
    // kind is a longer text. The document that is not selected renders normally, so the failure
    // can be blamed on one of them.
    return [boom, kind](site::VanityView v) {
      return v.Kind.starts_with(kind) ? failingPage(boom) : site::Vanity(std::move(v));
    };
  };
  // Each case spoils one source, and the message has to name the step and the path or file. Two
  // cases spoil two sources and so fix the order of the steps. The index 14 in the prefixed page
  // case rests on the route order: 13 root pages at 0 to 12, the prefixed landing page at 13, and
  // the prefixed docs page next.
  const struct {
    std::string_view name;
    std::function<void(sources&)> change;
    std::string_view want;
    // Left empty when the message is made by the web package itself and there is no underlying
    // error to find.
    Error cause;
  } cases[] = {
      {"stylesheet unreadable",
       [&](sources& s) { s.readAsset = withFile("site.css", std::nullopt); },
       "web: read embedded site.css: open assets/site.css: file does not exist", site::ErrNotExist},
      {"stylesheet empty", [&](sources& s) { s.readAsset = withFile("site.css", ""); },
       "web: embedded site.css is empty", Error()},
      {"first page",
       [&](sources& s) { s.routes[0].page = [&](site::PageView) { return failingPage(boom); }; },
       "web: render /: boom", boom},
      {"prefixed page",
       [&](sources& s) { s.routes[14].page = [&](site::PageView) { return failingPage(boom); }; },
       "web: render /quorra-vesk/docs/: boom", boom},
      {"news index",
       [&](sources& s) {
         // The index at the root renders normally and the prefixed one fails, which proves that
         // both are rendered and that the message names the full path.
         s.newsIndex = [&](site::NewsIndexView v) {
           return v.BasePath.empty() ? site::NewsIndex(std::move(v)) : failingPage(boom);
         };
       },
       "web: render /quorra-vesk/news/: boom", boom},
      {"text asset unreadable",
       [&](sources& s) { s.readAsset = withFile("sitemap.xml", std::nullopt); },
       "web: read embedded sitemap.xml: open assets/sitemap.xml: file does not exist",
       site::ErrNotExist},
      {"empty llms.txt", [&](sources& s) { s.readAsset = withFile("llms.txt", ""); },
       "web: embedded llms.txt is empty", Error()},
      {"empty security.txt", [&](sources& s) { s.readAsset = withFile("security.txt", ""); },
       "web: embedded security.txt is empty", Error()},
      {"icon unreadable", [&](sources& s) { s.readAsset = withFile("favicon.ico", std::nullopt); },
       "web: read embedded favicon.ico: open assets/favicon.ico: file does not exist",
       site::ErrNotExist},
      {"empty icon", [&](sources& s) { s.readAsset = withFile("favicon.ico", ""); },
       "web: embedded favicon.ico is empty", Error()},
      {"compiler metadata", [&](sources& s) { s.vanity = failVanity("Compiler"); },
       "web: render compiler vanity metadata: boom", boom},
      {"runtime metadata", [&](sources& s) { s.vanity = failVanity("Apache"); },
       "web: render runtime vanity metadata: boom", boom},
      {"pages before assets",
       [&](sources& s) {
         // Both the robots.txt asset and the last page are broken. The page is reported, so all
         // pages are rendered before the text assets are looked at.
         s.readAsset = withFile("robots.txt", "");
         s.routes.back().page = [&](site::PageView) { return failingPage(boom); };
       },
       "web: render /quorra-vesk/news/beta-1-first-public-release/: boom", boom},
      {"assets before metadata",
       [&](sources& s) {
         // Here the asset is reported and not the compiler document, so the assets come before the
         // metadata.
         s.readAsset = withFile("robots.txt", "");
         s.vanity = failVanity("Compiler");
       },
       "web: embedded robots.txt is empty", Error()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh sources for each case, so that one change does not leak into the next.
    sources src = siteSources();
    tc.change(src);
    auto got = newHandler(hosts, repository, nullptr, nullptr, src);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.want);
    if (tc.cause) {
      // The added text must wrap the cause and not just quote it, so that a caller can still
      // recognise the error.
      EXPECT_TRUE(tessel::Is(got.error(), tc.cause));
    }
  }
}

// Every case except the last is wrong in several ways at once, so the message tells which check
// ran first: hosts, then the repository, then the stylesheet. The cheap checks have to stop
// start-up before any work is done.
TEST(New, ValidatesBeforeReadingOrRendering) {
  const std::vector<std::string> hosts = {"localhost"};
  const struct {
    std::string_view name;
    std::vector<std::string> hosts;
    std::string_view repo, css, want;
  } cases[] = {
      {"hosts first", {}, "http://bad", "a</style>", "web: allowed hosts must not be empty"},
      {"repository second", hosts, "http://git.example/r.git", "a</style>",
       "web: source repository must be a plain credential-free HTTPS .git URL"},
      {"stylesheet before pages", hosts, repository, "a</style>",
       "web: embedded site.css could terminate its style element"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> read;
    bool rendered = false;
    sources src = testSources();
    src.readAsset = [&](std::string_view name) -> std::expected<std::string_view, Error> {
      read.emplace_back(name);
      // Whatever file is asked for, the same bytes come back; the name is noted in read, which is
      // what counts here.
      return tc.css;
    };
    src.routes[0].page = [&rendered](site::PageView) {
      rendered = true;
      return fixedPage("");
    };
    auto got = newHandler(tc.hosts, tc.repo, nullptr, nullptr, src);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.want);
    EXPECT_FALSE(rendered);
    // At most the stylesheet may have been read when a check fails, and no page may have been
    // rendered.
    EXPECT_LE(read.size(), 1u);
  }
}

// A prepared body as large as the size from which bodies are sent from the sealed file
// is kept there once, however many paths answer with it; a smaller one is not.
TEST(SealedBodies, LargeBodiesAreKeptOnceInTheFile) {
  // Exactly the limit, 128 KiB, because a body of that size already belongs in the file. One byte
  // less would be sent from memory.
  const std::string large(sendFromFileAt, 'x');
  sources src = testSources();
  for (std::size_t i : {0u, 1u}) {
    // The lambda refers to large, which lives until the end of the test and so outlasts the
    // rendering in newHandler.
    src.routes[i].page = [&large](site::PageView) { return fixedPage(large); };
  }
  const std::vector<std::string> hosts = {"localhost"};
  auto h = newHandler(hosts, repository, nullptr, nullptr, src);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  const responseMap pages = pagesOf(**h);
  const platform::FileRange root = pages.at("/")->heads.ok.Body;
  const platform::FileRange docs = pages.at("/docs/")->heads.ok.Body;
  ASSERT_GE(root.Fd, 0);
  EXPECT_EQ(root.Length, pages.at("/")->body.size());
  // The same descriptor and the same offset mean that the two equal bodies were stored once,
  // although they belong to two pages.
  EXPECT_EQ(docs.Fd, root.Fd);
  EXPECT_EQ(docs.Offset, root.Offset);
  // A descriptor of -1 marks a head whose body is not in the file, as for this small page and for
  // the 304 below, which has no body.
  EXPECT_EQ(pages.at("/quorra-vesk/docs/")->heads.ok.Body.Fd, -1);
  EXPECT_EQ(pages.at("/")->heads.notModified.Body.Fd, -1);

  std::string kept(root.Length, '\0');
  // pread takes an explicit offset and leaves the file position alone, so the check reads exactly
  // the range that an answer would send.
  ASSERT_EQ(::pread(root.Fd, kept.data(), kept.size(), static_cast<off_t>(root.Offset)),
            static_cast<ssize_t>(kept.size()));
  EXPECT_EQ(kept, pages.at("/")->body);
  // Sealed: nothing can write to it any more.
  EXPECT_EQ(::pwrite(root.Fd, "y", 1, 0), -1);
}

// Decompresses every stored form and compares it with the identity body, so a stale or mixed-up
// table cannot pass. The two sets collect which paths have compressed forms and which do not.
TEST(Encodings, EveryCompressedFormDecodesToItsBody) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  std::set<std::string> negotiable, plain;
  for (const responseMap& records : {pagesOf(*s.handler), assetsOf(*s.handler)}) {
    for (const auto& [path, res] : records) {
      SCOPED_TRACE(path);
      if (!res->br || !res->gzip) {
        // Both forms or neither: a record with a single one would break the rule that having them
        // makes a record negotiable.
        EXPECT_FALSE(res->br || res->gzip);
        plain.insert(path);
        continue;
      }
      negotiable.insert(path);
      EXPECT_EQ(testproc::unbrotli(res->br->body), res->body);
      EXPECT_EQ(testproc::gunzip(res->gzip->body), res->body);
      for (const encodedBody* coded : {&*res->br, &*res->gzip}) {
        // Each form has a tag over its own compressed bytes, because a strong tag stands for one
        // exact sequence of bytes.
        EXPECT_EQ(coded->etag, makeResponse(coded->body, "", "", false)->etag);
        EXPECT_EQ(coded->contentLength, std::to_string(coded->body.size()));
        // A form that is not smaller would cost the client decoding and save nothing.
        EXPECT_LT(coded->body.size(), res->body.size());
      }
    }
  }
  // Every page, the feed, the style sheet, llms.txt and the sitemap; not the short text
  // files, nor the icon.
  EXPECT_EQ(negotiable.size(), 28u + 8u);
  EXPECT_TRUE(negotiable.contains("/quorra-vesk/news/feed.xml"));
  EXPECT_TRUE(negotiable.contains("/assets/site.css"));
  EXPECT_TRUE(negotiable.contains("/quorra-vesk/sitemap.xml"));
  EXPECT_TRUE(negotiable.contains("/llms.txt"));
  EXPECT_EQ(plain, (std::set<std::string>{"/.well-known/security.txt", "/robots.txt",
                                          "/quorra-vesk/robots.txt", "/favicon.ico"}));
}

// wireAnswer is what the server sends for r: the head and the body as its Responder makes
// them, without the Date line, which changes every second. prepared tells whether the
// answer came from a prepared head, leaving the header map untouched.
struct wireAnswer {
  std::string bytes;
  bool prepared = false;
};

wireAnswer wireAnswerOf(const Handler& h, const platform::Request& r) {
  platform::Header header;
  std::string head, body;
  platform::Responder rw(header, head, body, r.Method == "HEAD");
  h.ServeHTTP(rw, r);
  // Read before Finish is called, so it reflects what the handler did: with a prepared head the
  // map is still empty, and otherwise it holds at least the security headers.
  const bool prepared = header.Fields().empty();
  platform::DateCache date;
  std::string sent;
  platform::Responder::Segments segments;
  for (const platform::BodySegment& s : rw.Finish(date, true, false, segments)) sent += s.Bytes;
  const std::size_t at = head.find("\r\nDate: ");
  // Erases from the line break before Date up to the next one, which stays. "A: 1\r\nDate: x\r\nB:
  // 2" becomes "A: 1\r\nB: 2". The search starts at + 2 to step over the break that was just
  // found.
  if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
  return {head + sent, prepared};
}

// Every answer sent from a prepared head is byte for byte the answer that setting its
// fields one by one makes: for every page, asset, probe and module metadata document, in
// every form, with and without a matching If-None-Match, to GET and HEAD, and for the
// not-found page, whose head is completed per request.
TEST(PreparedHeads, EqualTheAnswersMadeFieldByField) {
  const std::vector<std::string> hosts = {"localhost"};
  sources src = siteSources();
  // siteSources leaves the table empty, so it is filled in here; without it no record would have
  // compressed forms to compare.
  src.encodings = precompressedBodies();
  sources fieldByField = src;
  fieldByField.prepareHeads = false;
  const auto logger = std::make_shared<recordingLogger>();
  auto prepared = newHandler(hosts, repository, logger, nullptr, src);
  auto plain = newHandler(hosts, repository, logger, nullptr, fieldByField);
  ASSERT_TRUE(prepared.has_value() && plain.has_value());

  std::vector<std::pair<std::string, std::string_view>> targets;  // path and query
  // Taken from the dispatch table itself, so a page or asset added later is compared without a
  // change here. Redirects and the live tutorial are left out.
  for (const auto& [path, d] : preparedCatalogue(**prepared).paths) {
    if (d.by == served::page || d.by == served::asset || d.by == served::health ||
        d.by == served::readiness) {
      targets.emplace_back(path, "");
    }
  }
  // 28 pages, 12 assets and 2 probes. The count keeps the loop from silently covering less.
  EXPECT_EQ(targets.size(), 28u + 12u + 2u);
  for (const char* module : {"/quorra-vesk", "/quorra-vesk/tessel"}) {
    targets.emplace_back(module, "go-get=1");
  }
  // The not-found page's head is prepared as far as its first field that varies.
  for (const char* missing : {"/nope", "/quorra-vesk/nope"}) targets.emplace_back(missing, "");
  auto compare = [&](const requestSpec& sent) {
    const platform::Request r = makeRequest(sent);
    const wireAnswer want = wireAnswerOf(**plain, r);
    const wireAnswer got = wireAnswerOf(**prepared, r);
    // Both handlers have to take the road meant for them. If the two answers were made in the same
    // way, equal bytes would prove nothing.
    EXPECT_FALSE(want.prepared);
    EXPECT_TRUE(got.prepared);
    EXPECT_EQ(got.bytes, want.bytes);
    // The tag comes from the answer made field by field and is empty for the probes, which have
    // none.
    return testproc::parseAnswer(want.bytes).field("Etag").value_or("");
  };
  for (const auto& [path, query] : targets) {
    for (std::string_view method : {"GET", "HEAD"}) {
      for (std::string_view coding : {"", "gzip", "br"}) {
        SCOPED_TRACE(path + " " + std::string(method) + " " + std::string(coding));
        // With 46 targets, two methods and three codings this makes 276 first requests. Each one
        // that yields a tag is repeated with that tag, which gives a 304 for a record and the full
        // 404 again for a missing path.
        requestSpec sent{.method = method, .path = path, .query = query, .acceptEncoding = coding};
        const std::string etag = compare(sent);
        if (etag.empty()) continue;
        sent.ifNoneMatch = etag;
        compare(sent);
      }
    }
  }
  (*prepared)->MarkNotReady();
  (*plain)->MarkNotReady();
  // The answer of a server that is no longer ready has its own prepared head, which the loop could
  // not reach while both handlers were ready.
  compare({.path = "/readyz"});
  EXPECT_TRUE(logger->entries.empty());  // no write failed
}

// For each path, three requests select the identity, br and gzip forms. With equal weights br is
// chosen, even though the client names it last.
TEST(Encodings, EachRepresentationHasItsOwnHeadersAndConditions) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  using fields = std::vector<std::pair<std::string, std::string>>;
  for (std::string_view path : {"/", "/quorra-vesk/docs/", "/news/feed.xml", "/assets/site.css"}) {
    SCOPED_TRACE(path);
    // Points into the catalogue, which s keeps alive for the whole test.
    const response* res = preparedCatalogue(*s.handler).paths.at(std::string(path)).record.get();
    ASSERT_TRUE(res->br && res->gzip);
    const struct {
      std::string_view acceptEncoding, coding, etag, length, body;
    } reps[] = {
        {"", "", res->etag, res->contentLength, res->body},
        {"gzip, deflate, br", "br", res->br->etag, res->br->contentLength, res->br->body},
        {"gzip", "gzip", res->gzip->etag, res->gzip->contentLength, res->gzip->body},
    };
    for (const auto& rep : reps) {
      SCOPED_TRACE(rep.acceptEncoding);
      // Vary is sent with the identity form too: a cache has to know that another client could get
      // other bytes from the same URL. Content-Encoding stands between the tag and the length, and
      // is absent for the identity.
      fields want = {{"Cache-Control", "public, max-age=300"},
                     {"Content-Type", res->contentType},
                     {"Vary", "Accept-Encoding"},
                     {"Etag", std::string(rep.etag)}};
      if (!rep.coding.empty()) want.emplace_back("Content-Encoding", rep.coding);
      want.emplace_back("Content-Length", rep.length);
      for (std::string_view method : {"GET", "HEAD"}) {
        recorder w =
            s.serve({.method = method, .path = path, .acceptEncoding = rep.acceptEncoding});
        EXPECT_EQ(w.status, 200);
        ASSERT_GE(w.sent.size(), 9u);
        EXPECT_EQ(fields(w.sent.begin() + 9, w.sent.end()), want) << method;
        // HEAD announces the compressed length and coding without the bytes.
        EXPECT_EQ(w.body, method == "GET" ? rep.body : "") << method;
      }
      // Its own tag revalidates it; the tag of another representation of the same body
      // does not.
      for (const auto& other : reps) {
        // Nine pairs for each path, of which three match. A tag held for the gzip form must not
        // confirm the br form, since the client would then use the wrong bytes.
        recorder w = s.serve(
            {.path = path, .ifNoneMatch = other.etag, .acceptEncoding = rep.acceptEncoding});
        if (other.etag == rep.etag) {
          EXPECT_EQ(w.status, 304);
          EXPECT_EQ(w.body, "");
          EXPECT_EQ(w.field("Vary"), "Accept-Encoding");
          EXPECT_EQ(w.field("Etag"), rep.etag);
          // The 304 still tells what the answer varies with and which tag it confirms, but leaves
          // out the fields that describe a body.
          EXPECT_FALSE(w.field("Content-Encoding").has_value());
          EXPECT_FALSE(w.field("Content-Length").has_value());
        } else {
          EXPECT_EQ(w.status, 200) << other.acceptEncoding;
          EXPECT_EQ(w.body, rep.body) << other.acceptEncoding;
        }
      }
    }
  }
}

// Several field lines are read as one list, in order. The first mention of a coding decides: br
// stays accepted when a later line refuses it, and stays refused when a later line names it. A
// weight of 2 is out of range and spoils the whole list, so even gzip from the good line is
// ignored and the identity is sent.
TEST(Encodings, AcceptEncodingLinesFormOneList) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  // The map is a temporary, but the catalogue shares ownership of the record, so the reference
  // stays valid as long as the handler.
  const response& page = *pagesOf(*s.handler).at("/docs/");
  const struct {
    std::string_view name;
    std::vector<std::string_view> lines;
    std::string_view etag;
  } cases[] = {
      {"second line names br", {"identity", "br"}, page.br->etag},
      {"second line refuses br", {"br, gzip", "br;q=0"}, page.br->etag},
      {"refusal on the first line", {"br;q=0", "br, gzip"}, page.gzip->etag},
      {"a broken line breaks the list", {"gzip", "br;q=2"}, page.etag},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::Request r = makeRequest({.path = "/docs/"});
    // The lower-case name shows that fields are found whatever the case of their letters.
    // makeRequest added no such field of its own, because acceptEncoding was left empty.
    for (std::string_view line : tc.lines) r.Fields.emplace_back("accept-encoding", line);
    recorder w;
    s.handler->ServeHTTP(w, r);
    EXPECT_EQ(w.field("Etag"), tc.etag);
  }
}

// Vary depends on the record and not on the request: a page has it even when the client refuses
// every coding, and robots.txt lacks it even when the client accepts br.
TEST(Encodings, OnlyNegotiableAnswersVary) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  const struct {
    std::string_view name;
    requestSpec req;
    bool vary;
  } cases[] = {
      {"page", {.path = "/docs/tutorial/application/"}, true},
      {"page refusing codings", {.path = "/news/", .acceptEncoding = "*;q=0"}, true},
      {"sitemap", {.path = "/sitemap.xml", .acceptEncoding = "br"}, true},
      {"robots.txt", {.path = "/robots.txt", .acceptEncoding = "br"}, false},
      {"icon", {.path = "/favicon.ico", .acceptEncoding = "br"}, false},
      {"live tutorial", {.path = "/docs/tutorial/", .acceptEncoding = "br"}, false},
      {"not found", {.path = "/nowhere", .acceptEncoding = "br"}, false},
      {"module metadata", {.path = "/quorra-vesk", .query = "go-get=1"}, false},
      {"redirect", {.path = "/docs", .acceptEncoding = "br"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder w = s.serve(tc.req);
    EXPECT_EQ(w.field("Vary").has_value(), tc.vary);
    // A coding is expected when the answer is negotiable and the request accepts one. The page
    // case sends no Accept-Encoding and therefore gets Vary without Content-Encoding.
    EXPECT_EQ(w.field("Content-Encoding").has_value(),
              tc.vary && !tc.req.acceptEncoding.empty() && tc.req.acceptEncoding != "*;q=0");
  }
}

// With an empty table a request for br is answered with the plain body, and without Vary, as there
// is just one form to send.
TEST(Encodings, StandInSourcesWithoutATableServeIdentity) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  recorder w = f.serve({.path = "/docs/", .acceptEncoding = "br"});
  EXPECT_EQ(w.body, "<p>docs</p>");
  EXPECT_FALSE(w.field("Vary").has_value());
  EXPECT_FALSE(w.field("Content-Encoding").has_value());
}

TEST(Encodings, FormsAttachOnlyToTheBodyTheyEncode) {
  // A table made for another render of the site leaves every body as it is.
  const std::vector<std::string> hosts = {"localhost"};
  sources src = siteSources();
  src.encodings = precompressedBodies();
  // The table is looked up by the tag of the body, so a changed page finds no entry. Its 2000
  // bytes would compress well, which shows that the missing form is due to the tag and not to the
  // size. /docs/ is unchanged and keeps its forms.
  src.routes[0].page = [](site::PageView) { return fixedPage(std::string(2000, 'x')); };
  auto h = newHandler(hosts, repository, nullptr, nullptr, src);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_FALSE(pagesOf(**h).at("/")->br.has_value());
  EXPECT_TRUE(pagesOf(**h).at("/docs/")->br.has_value());
}

TEST(Icon, ServedFromMemoryAtTheRoot) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  const std::string_view icon = *site::ReadAsset("favicon.ico");
  EXPECT_LT(icon.size(), 2048u);
  recorder w = s.serve({.path = "/favicon.ico"});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, icon);
  EXPECT_EQ(w.field("Content-Type"), "image/x-icon");
  // 604800 seconds are seven days, much longer than the 300 seconds of pages and the other assets.
  EXPECT_EQ(w.field("Cache-Control"), "public, max-age=604800");
  EXPECT_EQ(w.field("Etag"), makeResponse(icon, "", "", false)->etag);
  EXPECT_EQ(w.field("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.staticWrites, 1);
  // The tag is a temporary string seen through a view, which is fine because it lives until the
  // end of this whole statement.
  EXPECT_EQ(s.serve({.path = "/favicon.ico", .ifNoneMatch = *w.field("Etag")}).status, 304);
}

// Start-up must replace an absent logger and clock with working ones, so the test uses each of
// them: the logger through a failed write and the clock through the tutorial.
TEST(New, WithoutLoggerOrClock) {
  const std::vector<std::string> hosts = {"localhost"};
  auto h = New(hosts, repository, nullptr, nullptr);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_FALSE(pagesOf(**h).at("/")->body.empty());

  // A failed body write is logged to nowhere; the answer still goes out.
  recorder w;
  w.failWrites = Error::New("closed");
  (*h)->ServeHTTP(w, makeRequest({.path = "/docs/"}));
  EXPECT_EQ(w.status, 200);

  // The tutorial shows the system time.
  const std::string before = platform::readableUTC(std::chrono::system_clock::now());
  recorder t;
  (*h)->ServeHTTP(t, makeRequest({.path = "/docs/tutorial/"}));
  const std::string after = platform::readableUTC(std::chrono::system_clock::now());
  const std::size_t at = t.body.find("<time datetime=\"");
  ASSERT_NE(at, std::string::npos);
  const std::size_t text = t.body.find('>', at) + 1;
  // Readable times have a fixed width and run from year to millisecond, so the length of before
  // fits the shown text, and comparing the strings compares the times.
  const std::string shown = t.body.substr(text, before.size());
  EXPECT_LE(before, shown);
  EXPECT_GE(after, shown);
}

// Builds the expected document by hand, indentation and element order included. The feed's own
// updated time is that of its first entry, which is the newest.
TEST(RenderNewsFeed, SiteEntries) {
  const std::vector<site::NewsEntry> entries = site::NewsEntries();
  ASSERT_EQ(entries.size(), 4u);
  std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
      "  <id>" +
      origin("/news/") +
      "</id>\n"
      "  <title>Quorra Vesk news</title>\n"
      "  <updated>2026-08-24T12:00:00Z</updated>\n"
      "  <link href=\"" +
      origin("/news/feed.xml") +
      "\"></link>\n"
      "  <author>\n"
      "    <name>" +
      std::string(identity::Author) +
      "</name>\n"
      "  </author>\n";
  // The slugs and times are written out here, while titles and summaries come from the entries.
  // Changing a published address, which is also the entry's id for feed readers, therefore fails
  // the test.
  const struct {
    std::string_view slug, published;
  } rows[] = {
      {"v1-rc1-native-macos-and-linux", "2026-08-24T12:00:00Z"},
      {"oskel-helper-moves-to-quorra-vesk", "2026-08-14T12:00:00Z"},
      {"beta-2-language-intelligence", "2026-08-12T12:00:00Z"},
      {"beta-1-first-public-release", "2026-08-12T12:00:00Z"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string url = origin("/news/" + std::string(rows[i].slug) + "/");
    want +=
        "  <entry>\n"
        "    <id>" +
        url +
        "</id>\n"
        "    <title>" +
        entries[i].Title +
        "</title>\n"
        "    <published>" +
        std::string(rows[i].published) +
        "</published>\n"
        "    <updated>" +
        std::string(rows[i].published) +
        "</updated>\n"
        "    <link href=\"" +
        url +
        "\"></link>\n"
        "    <summary>" +
        entries[i].Summary +
        "</summary>\n"
        "  </entry>\n";
  }
  want += "</feed>\n";
  std::expected<std::string, Error> got = renderNewsFeed(entries);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);
}

TEST(RenderNewsFeed, OneEntryEscaped) {
  // The title gathers the hard characters: markup, both quotes, tab, carriage return and line
  // feed, and then a control byte, an invalid byte, U+FFFE and a NUL. The last is appended on its
  // own, since a literal would end there.
  const site::NewsEntry entry{
      "a&b", "2027-01-02", "January 2, 2027",
      std::string("Fish & <chips> \"quoted\" 'single'\t\r\n\x01\xff\xef\xbf\xbe\xf0\x9f\x90\x9f") +
          '\0',
      "caf\xc3\xa9 \xe2\x80\x94 ]]> &amp;"};
  const std::string o(identity::SiteOrigin);
  // Markup and quotes become references, and so do the tab and the two line characters. The four
  // characters that XML does not admit each become U+FFFD, while the four-byte fish passes
  // unchanged. An "&amp;" in the input is plain text and so comes out as "&amp;amp;".
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
      "  <id>" +
      o +
      "/news/</id>\n"
      "  <title>Quorra Vesk news</title>\n"
      "  <updated>2027-01-02T12:00:00Z</updated>\n"
      "  <link href=\"" +
      o +
      "/news/feed.xml\"></link>\n"
      "  <author>\n"
      "    <name>" +
      std::string(identity::Author) +
      "</name>\n"
      "  </author>\n"
      "  <entry>\n"
      "    <id>" +
      o +
      "/news/a&amp;b/</id>\n"
      "    <title>Fish &amp; &lt;chips&gt; &#34;quoted&#34; &#39;single&#39;&#x9;&#xD;&#xA;"
      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x90\x9f\xef\xbf\xbd</title>\n"
      "    <published>2027-01-02T12:00:00Z</published>\n"
      "    <updated>2027-01-02T12:00:00Z</updated>\n"
      "    <link href=\"" +
      o +
      "/news/a&amp;b/\"></link>\n"
      "    <summary>caf\xc3\xa9 \xe2\x80\x94 ]]&gt; &amp;amp;</summary>\n"
      "  </entry>\n"
      "</feed>\n";
  std::expected<std::string, Error> got = renderNewsFeed(std::span(&entry, 1));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);
}

// The feed takes its updated time from an entry, so with none there is no valid feed to write, and
// an error is returned instead.
TEST(RenderNewsFeed, EmptyListFails) {
  std::expected<std::string, Error> got = renderNewsFeed({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "web: news feed requires at least one entry");
}

// Builds an instant from a day and the time since its midnight in UTC. The cast brings the sum to
// the system clock's own precision, which differs between platforms.
std::chrono::system_clock::time_point at(std::chrono::sys_days day,
                                         std::chrono::nanoseconds since) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(day.time_since_epoch() +
                                                                      since));
}

// renderNumber reads the live proof's render number from a tutorial page, or 0.
std::uint64_t renderNumber(std::string_view page) {
  // The marker is 5 characters long, so the digits begin at + 5. from_chars stops at the first
  // character that is no digit and leaves n at 0 if there is none, and 0 is no valid render number
  // because the count starts at 1.
  const std::size_t at = page.find("<dd>#");
  if (at == std::string_view::npos) return 0;
  std::uint64_t n = 0;
  std::from_chars(page.data() + at + 5, page.data() + page.size(), n);
  return n;
}

TEST(Tutorial, FixedClock) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  // 999600 microseconds are 999.6 milliseconds. The page has to show .999: the time is cut off, as
  // rounding would carry it into the next second, 59.000.
  const system_clock::time_point instant = at(2026y / August / 24, 18h + 44min + 58s + 999600us);
  siteFixture s([instant] { return instant; });
  ASSERT_NE(s.handler, nullptr);
  for (std::string_view path : {"/docs/tutorial/", "/quorra-vesk/docs/tutorial/"}) {
    SCOPED_TRACE(path);
    recorder w = s.serve({.path = path});
    EXPECT_EQ(w.status, 200);
    EXPECT_NE(w.body.find("<time datetime=\"2026-08-24T18:44:58.999Z\">2026-08-24 18:44:58.999 "
                          "UTC</time>"),
              std::string::npos);
    EXPECT_NE(w.body.find("<link rel=\"canonical\" href=\"" + origin("/docs/tutorial/") + "\">"),
              std::string::npos);
    const bool prefixed = path.starts_with("/quorra-vesk");
    for (const std::string& href : hrefs(w.body)) {
      if (href.starts_with("/")) {
        // Compares two truths: a link inside the site is under the prefix exactly when the page
        // is.
        EXPECT_EQ(href.starts_with("/quorra-vesk/"), prefixed) << href;
      }
    }
  }
}

TEST(Tutorial, Headers) {
  // A fixed clock keeps the page's length: only the render number changes, within one digit.
  const auto instant = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  siteFixture s([instant] { return instant; });
  ASSERT_NE(s.handler, nullptr);
  // The star would match any existing page, but the tutorial is rendered anew each time and
  // ignores conditions.
  recorder get = s.serve({.path = "/docs/tutorial/", .ifNoneMatch = "*"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(renderNumber(get.body), 1u);
  ASSERT_GE(get.sent.size(), 9u);
  using fields = std::vector<std::pair<std::string, std::string>>;
  fields after(get.sent.begin() + 9, get.sent.end());
  // Four fields and no more: without a tag or Vary, nothing invites a cache to reuse a page that
  // is out of date at once.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  EXPECT_EQ(after[1],
            (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(after[2].first, "Server-Timing");
  EXPECT_TRUE(after[2].second.starts_with("tessel;dur=")) << after[2].second;
  EXPECT_TRUE(after[2].second.ends_with(";desc=\"buffered component render\""));
  // "tessel;dur=" is 11 characters long, so the number starts there and ends at the next
  // semicolon.
  const std::string dur = after[2].second.substr(11, after[2].second.find(';', 11) - 11);
  ASSERT_GE(dur.size(), 5u);
  // The fourth character from the end is the point, so there are three decimals. The shortest such
  // number, like 0.000, has the 5 characters asserted above, which also keeps the index in range.
  EXPECT_EQ(dur[dur.size() - 4], '.') << dur;
  EXPECT_EQ(after[3], (std::pair<std::string, std::string>{"Content-Length",
                                                           std::to_string(get.body.size())}));

  // HEAD takes the same road, numbers included, and sends no body.
  recorder head = s.serve({.method = "HEAD", .path = "/docs/tutorial/"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.field("Content-Length"), std::to_string(get.body.size()));
  EXPECT_FALSE(head.field("Etag").has_value());
  recorder third = s.serve({.path = "/quorra-vesk/docs/tutorial/"});
  // The number is 3 because the HEAD request took 2, and because both mounts count together.
  EXPECT_EQ(renderNumber(third.body), 3u);
}

TEST(Tutorial, ConcurrentRendersGetDistinctNumbers) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  constexpr int threads = 4, perThread = 25;
  // Each thread appends to a vector of its own, so the numbers are collected without a lock and
  // just the handler's counter is contended.
  std::vector<std::vector<std::uint64_t>> seen(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    pool.emplace_back([&s, &seen, t] {
      for (int i = 0; i < perThread; ++i)
        seen[t].push_back(renderNumber(s.serve({.path = "/docs/tutorial/"}).body));
    });
  }
  // All threads are joined before seen is read.
  for (std::thread& t : pool) t.join();
  std::set<std::uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // 100 different numbers with smallest 1 and largest 100 leave no gap: none was lost and none
  // given out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(threads * perThread));
}

TEST(Tutorial, RenderFailureIsA500AndConsumesTheNumber) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  platform::Request r = makeRequest({.path = "/quorra-vesk/docs/tutorial/"});
  // A null context makes the render itself fail, with a message that the log entry below repeats.
  r.Context = nullptr;
  recorder w;
  s.handler->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "internal server error\n");
  EXPECT_EQ(w.field("Cache-Control"), "no-store");
  EXPECT_EQ(w.field("Content-Type"), "text/plain; charset=utf-8");
  // The fields of a successful page must not leak into the error answer, so the outcome has to be
  // known before they are set.
  EXPECT_FALSE(w.field("Server-Timing").has_value());
  ASSERT_EQ(s.logger->entries.size(), 1u);
  EXPECT_EQ(s.logger->entries[0].level, platform::Level::Error);
  EXPECT_EQ(s.logger->entries[0].msg, "render tutorial page");
  EXPECT_EQ(s.logger->entries[0].attrs,
            (std::vector<std::pair<std::string, std::string>>{
                {"path", "/quorra-vesk/docs/tutorial/"}, {"error", "tessel: nil context"}}));
  // The next page shows 2: the failed render had already taken number 1, and it is not given back.
  EXPECT_EQ(renderNumber(s.serve({.path = "/docs/tutorial/"}).body), 2u);
}

// The render succeeded and the write failed, so the status is 200 and the entry is a warning. Its
// message differs from that of prepared pages, so the log tells the two apart.
TEST(Tutorial, BodyWriteFailureIsLogged) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  recorder w;
  w.failWrites = Error::New("connection reset");
  s.handler->ServeHTTP(w, makeRequest({.path = "/docs/tutorial/"}));
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(s.logger->entries.size(), 1u);
  EXPECT_EQ(s.logger->entries[0].level, platform::Level::Warn);
  EXPECT_EQ(s.logger->entries[0].msg, "write tutorial response");
  EXPECT_EQ(s.logger->entries[0].attrs,
            (std::vector<std::pair<std::string, std::string>>{{"path", "/docs/tutorial/"},
                                                              {"error", "connection reset"}}));
}

// escapedText is what WriteText makes of v.
std::string escapedText(std::string_view v) {
  // The buffer is local, so the result is copied out of it before it goes.
  tessel::Buffer b;
  EXPECT_FALSE(tessel::WriteText(&b, v));
  return std::string(b.View());
}

// The not-found page, cut for its mount at start-up and completed for each request, is
// byte for byte and tag for tag the page rendered whole, at both mounts, for paths that
// need escaping or repair and paths near the target limit, to GET and HEAD; and of its
// body only the path is copied, the rest sent where it lies.
TEST(LivePages, NotFoundIsThePageRenderedWhole) {
  siteFixture s;
  ASSERT_NE(s.handler, nullptr);
  // The comparison page has to be rendered with the stylesheet the handler uses, or the two would
  // differ in their style element.
  const tessel::TrustedCSS& css = preparedCatalogue(*s.handler).css;
  const struct {
    std::string_view name;
    // An owned string, because one case contains a NUL and others are built to a length. 4000 "<"
    // signs grow to 16000 bytes of "&lt;".
    std::string path;
  } cases[] = {
      {"root mount", "/nope"},
      {"prefix", "/quorra-vesk/nope"},
      {"prefix, doubled slash", "/quorra-vesk//"},
      {"prefix lookalike", "/quorra-veskx/"},
      {"markup and quotes", "/a<b>&\"'"},
      {"non-ASCII", "/caf\xC3\xA9/\xE2\x80\x94"},
      {"invalid UTF-8", "/\xFF\xFEx\xE2\x80"},
      {"NUL", std::string("/a\0b", 4)},
      {"empty", ""},
      {"near the target limit", "/" + std::string(16 * 1024 - 2, 'x')},
      {"escapes that grow past a block", "/quorra-vesk/" + std::string(4000, '<')},
  };
  for (const auto& tc : cases) {
    // Works out the mount apart from the handler: the prefix itself or anything below it. The
    // slash in the second test keeps /quorra-veskx/ at the root.
    const bool prefixed = tc.path == mountPrefix || tc.path.starts_with("/quorra-vesk/");
    std::expected<response, Error> whole =
        render(site::NotFound({std::string(prefixed ? mountPrefix : ""), tc.path, css}), htmlType,
               "no-store", true);
    ASSERT_TRUE(whole.has_value());
    for (std::string_view method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(tc.name) + " " + std::string(method));
      recorder w = s.serve({.method = method, .path = tc.path});
      EXPECT_EQ(w.status, 404);
      EXPECT_EQ(w.field("Etag"), whole->etag);
      EXPECT_EQ(w.field("Content-Length"), whole->contentLength);
      if (method == "HEAD") {
        EXPECT_EQ(w.body, "");
        continue;
      }
      EXPECT_EQ(w.body, whole->body);
      // What was not written as static bytes was copied, and that has to be the escaped path and
      // nothing else.
      EXPECT_EQ(w.body.size() - w.staticBytes, escapedText(tc.path).size());
    }
  }
}

// The live tutorial, cut for its mount at start-up, with its proof panel rendered for each
// request, is byte for byte the page rendered whole with the same time and number, at both
// mounts and for each render; of its body only the panel is copied.
TEST(LivePages, TutorialIsThePageRenderedWhole) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  const system_clock::time_point instant = at(2026y / August / 24, 18h + 44min + 58s + 500ms);
  siteFixture s([instant] { return instant; });
  ASSERT_NE(s.handler, nullptr);
  const tessel::TrustedCSS& css = preparedCatalogue(*s.handler).css;
  // The machine-readable time for the datetime attribute, with three fractional digits;
  // readableUTC below makes the form for people from the same instant.
  std::string machine;
  platform::appendRFC3339(machine, instant, seconds(0), 3);
  // Follows the handler's own count. It goes up in every pass, HEAD included, so the eight
  // requests have to carry the numbers 1 to 8 in this order.
  std::uint64_t number = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::string_view base : {std::string_view(), mountPrefix}) {
      for (std::string_view method : {"GET", "HEAD"}) {
        const std::string path = site::MountPath(base, "/docs/tutorial/");
        SCOPED_TRACE(path + " " + std::string(method));
        recorder w = s.serve({.method = method, .path = path});
        site::TutorialView view{
            {std::string(base), origin("/docs/tutorial/"), std::string(identity::TolvernURL),
             std::string(identity::Release), css},
            {machine, platform::readableUTC(instant), ++number}};
        std::expected<response, Error> whole =
            render(site::Tutorial(std::move(view)), htmlType, "no-store", false);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.field("Content-Length"), whole->contentLength);
        if (method == "HEAD") {
          EXPECT_EQ(w.body, "");
          continue;
        }
        EXPECT_EQ(w.body, whole->body);
        const std::size_t panel = whole->body.find("<section id=\"live-proof\"");
        ASSERT_NE(panel, std::string::npos);
        // The bound is the panel's length and a little slack: "</section>" has 10 characters, so
        // adding 20 allows fewer than 10 bytes beyond its end. Copying any larger part of the page
        // for each request would exceed it.
        EXPECT_LT(w.body.size() - w.staticBytes,
                  whole->body.find("</section>", panel) + 20 - panel);
      }
    }
  }
}

// Every answer is filed under the kind that the server's counts show, with a status that
// kind declares: refusals of the host or method, probes, module metadata, redirects, the
// live tutorial, pages, assets and the not-found page.
TEST(ServeHTTP, FilesEachAnswerUnderItsKind) {
  fixture f;
  ASSERT_NE(f.handler, nullptr);
  const struct {
    std::string_view name;
    requestSpec req;
    RequestKind want;
  } cases[] = {
      {"foreign host", {.path = "/docs/", .host = "example.test"}, RequestKind::refused},
      {"post", {.method = "POST", .path = "/docs/"}, RequestKind::refused},
      {"health", {.path = "/healthz"}, RequestKind::probe},
      {"readiness", {.path = "/readyz"}, RequestKind::probe},
      {"compiler module", {.path = "/quorra-vesk", .query = "go-get=1"}, RequestKind::goGet},
      {"runtime module", {.path = "/quorra-vesk/tessel", .query = "go-get=1"}, RequestKind::goGet},
      {"redirect", {.path = "/docs"}, RequestKind::redirect},
      {"tutorial", {.path = "/docs/tutorial/"}, RequestKind::tutorial},
      {"tutorial head",
       {.method = "HEAD", .path = "/quorra-vesk/docs/tutorial/"},
       RequestKind::tutorial},
      {"page", {.path = "/docs/"}, RequestKind::page},
      {"page not modified", {.path = "/", .ifNoneMatch = "\"0000\""}, RequestKind::page},
      {"asset", {.path = "/robots.txt"}, RequestKind::asset},
      {"not found", {.path = "/nowhere"}, RequestKind::notFound},
      {"module path without go-get", {.path = "/quorra-vesk/tessel"}, RequestKind::notFound},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const recorder got = f.serve(tc.req);
    // Compares the names instead of the numbers, so that a failure reads "page" or "asset".
    EXPECT_EQ(RequestKindNames[got.Kind()], RequestKindNames[static_cast<std::size_t>(tc.want)]);
    // The metrics show the series of each kind's statuses from the start: none is missing.
    EXPECT_NE(std::ranges::find(RequestKindCodes[got.Kind()], got.status),
              RequestKindCodes[got.Kind()].end())
        << got.status;
  }
  // Both tutorial requests above rendered the page.
  EXPECT_EQ(f.handler->TutorialRenders(), 2u);
}

}  // namespace
}  // namespace web
