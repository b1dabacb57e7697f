// site_answers prints, in a fixed order, every answer a site executable gives to a fixed
// set of requests: every path of the route table at both mounts, with and without its
// final slash, and a few that nothing serves, crossed with GET and HEAD, several queries
// (module metadata queries among them), content codings and If-None-Match conditions,
// then host and method refusals and connection variants. Two builds of the server answer
// alike when their outputs are equal:
//
//   site_answers OLD_BINARY >old.txt; site_answers NEW_BINARY >new.txt; diff old.txt new.txt
//
// Each answer is printed as received, head field by field, except what changes from run
// to run: the values of Date and Server-Timing, and the render time that the live
// tutorial shows, with its Content-Length, which follows the time's length (the length of
// an answer to GET is checked against the body instead). A body is printed when short
// and plain, else as its length and SHA-256 digest. What the site logs follows, with the
// times masked. The site listens on a loopback port for the run and is stopped with
// SIGTERM; every wait is bounded.

#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/site/views.h"
#include "internal/web/routes.h"
#include "tessel/text.h"
#include "tests/http_client.h"
#include "tests/process.h"

namespace {

using testproc::Clock;

// sitePaths are the paths to ask for: each path of the route table at both mounts (at
// the prefix even when only the root serves it), each of them with its final slash taken
// away or added, and paths near the served ones that nothing serves.
std::vector<std::string> sitePaths() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string p) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  };
  for (const web::routeEntry& e : web::routeTable()) {
    for (std::string_view base : {std::string_view(), web::mountPrefix}) {
      const std::string p = site::MountPath(base, e.path);
      add(p);
      if (p == "/") continue;
      add(p.ends_with('/') ? p.substr(0, p.size() - 1) : p + "/");
    }
  }
  for (std::string_view p :
       {"/Docs/", "//docs/", "/docs//", "/docs/index.html", "/%64ocs/", "/docs/%2F", "/nope",
        "/quorra-vesk/nope", "/quorra-vesk/tesselx", "/quorra-vesk/tessel/sub",
        "/quorra-vesk/any/sub/path", "/quorra-veskx", "/docs/tutorial/x", "/docs/tutorial//",
        "/quorra-vesk/quorra-vesk/", "/healthz/x", "/%3Cb%3E", "/caf%C3%A9/", "/%FF"}) {
    add(std::string(p));
  }
  return out;
}

// The queries every path is asked with; the first two also with every coding and
// condition.
constexpr std::string_view fullQueries[] = {"", "?go-get=1"};
constexpr std::string_view plainQueries[] = {"?",          "?go-get=1&x=2", "?go-get=0",
                                             "?go-get",    "?go-get=1;x",   "?go%2Dget=%31",
                                             "?go-get=1&", "?a=b&c=%20",    "?go-get=1&go-get=1"};

// The Accept-Encoding fields, the last one malformed.
constexpr std::string_view codings[] = {"",      "identity", "gzip", "br", "gzip;q=0.5, br;q=0.9",
                                        "br;q=x"};

// requestOf is a request line and header block asking for target.
std::string requestOf(std::string_view method, std::string_view target,
                      std::string_view fields = "", std::string_view host = "localhost") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\n";
  r += fields;
  r += "\r\n";
  return r;
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) tessel::appendHex(out, md[i], 2);
  return out;
}

// printable reports whether body is short text worth printing as it is.
bool printable(std::string_view body) {
  if (body.size() > 160) return false;
  for (char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && c != '\n') return false;
    if (b >= 0x7f) return false;
  }
  return true;
}

// maskRenderTime replaces the render time the live tutorial shows by "*", and reports
// whether there was one.
bool maskRenderTime(std::string& body) {
  constexpr std::string_view open = "<time datetime=\"";
  const std::size_t at = body.find(open);
  if (at == std::string::npos) return false;
  const std::size_t valueEnd = body.find("\">", at + open.size());
  const std::size_t textEnd = body.find("</time>", valueEnd);
  if (valueEnd == std::string::npos || textEnd == std::string::npos) return false;
  body.replace(valueEnd + 2, textEnd - valueEnd - 2, "*");
  body.replace(at + open.size(), valueEnd - at - open.size(), "*");
  return true;
}

// client is one kept-alive connection to the site, opened again whenever the site closed
// the last one.
class client {
 public:
  explicit client(unsigned short p) : port(p) {}

  // Exchange sends request and returns the raw answer: the head and as many body bytes
  // as the answer has for a request of this method. closed tells whether the site ended
  // the connection after it.
  std::string Exchange(std::string_view request, bool head, bool& closed) {
    if (!conn) conn.emplace(port);
    conn->Send(request);
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!conn->ReadSome(pending)) return finish(closed, "");
    }
    std::string out = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    const testproc::answer a = testproc::parseAnswer(out);
    const std::optional<std::string> lengthField = a.field("Content-Length");
    std::size_t length = 0;
    const bool bodyless = head || a.status == 304 || a.status == 204 || a.status < 200;
    if (!bodyless && lengthField) {
      std::from_chars(lengthField->data(), lengthField->data() + lengthField->size(), length);
    }
    while (pending.size() < length) {
      if (!conn->ReadSome(pending)) return finish(closed, std::move(out));
    }
    out += pending.substr(0, length);
    pending.erase(0, length);
    if (a.field("Connection") == "close") return finish(closed, std::move(out));
    closed = false;
    return out;
  }

 private:
  // finish ends the connection after out; anything the site sent after the answer it was
  // reading is kept in out, so that it shows.
  std::string finish(bool& closed, std::string out) {
    while (conn->ReadSome(pending)) {
    }
    out += pending;
    closed = true;
    conn.reset();
    pending.clear();
    return out;
  }

  unsigned short port;
  std::optional<testproc::connection> conn;
  std::string pending;
};

// fieldValue returns the value of the named field in a raw head, if present.
std::optional<std::string> fieldValue(const std::string& raw, std::string_view name) {
  return testproc::parseAnswer(raw).field(name);
}

// print writes one answer as the lines of the output, masking what changes per run.
void print(std::string_view label, const std::string& raw, bool closed) {
  std::cout << "=== " << label << "\n";
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    std::cout << "incomplete answer: " << tessel::quote(raw) << "\n";
    return;
  }
  std::string body = raw.substr(headEnd + 4);
  // The live tutorial is the answer with a Server-Timing field; its length follows the
  // render time it shows, also in answers to HEAD.
  const bool live = fieldValue(raw, "Server-Timing").has_value();
  const bool masked = maskRenderTime(body) || live;
  std::size_t at = 0;
  while (at < headEnd) {
    std::size_t end = raw.find("\r\n", at);
    std::string_view line(raw.data() + at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (tessel::asciiEqualFold(name, "Date") || tessel::asciiEqualFold(name, "Server-Timing")) {
      std::cout << name << ": *\n";
    } else if (masked && tessel::asciiEqualFold(name, "Content-Length")) {
      const std::string received = " " + std::to_string(raw.size() - headEnd - 4);
      std::cout << name
                << (body.empty() || line.substr(colon + 1) == received ? ": *\n"
                                                                       : ": * (not the body's)\n");
    } else {
      std::cout << line << "\n";
    }
  }
  if (printable(body)) {
    std::cout << "body: " << tessel::quote(body) << "\n";
  } else {
    std::cout << "body: " << body.size() << " bytes, sha256 " << sha256Hex(body) << "\n";
  }
  if (closed) std::cout << "(connection closed)\n";
}

void askEverything(client& c) {
  bool closed = false;
  auto ask = [&](const std::string& label, std::string_view request, bool head) {
    std::string raw = c.Exchange(request, head, closed);
    print(label, raw, closed);
    return raw;
  };
  for (const std::string& path : sitePaths()) {
    for (std::string_view method : {"GET", "HEAD"}) {
      const bool head = method == "HEAD";
      for (std::string_view query : fullQueries) {
        const std::string target = path + std::string(query);
        for (std::string_view coding : codings) {
          const std::string accept =
              coding.empty() ? "" : "Accept-Encoding: " + std::string(coding) + "\r\n";
          const std::string label =
              std::string(method) + " " + target + " [" + std::string(coding) + "]";
          const std::string raw = ask(label, requestOf(method, target, accept), head);
          const std::optional<std::string> tag = fieldValue(raw, "ETag");
          const std::string other = "If-None-Match: \"0123\"\r\n";
          ask(label + " other tag", requestOf(method, target, accept + other), head);
          if (!tag) continue;
          for (std::string_view form : {"", "W/", "*, "}) {
            const std::string cond = "If-None-Match: " + std::string(form) + *tag + "\r\n";
            ask(label + " tag " + std::string(form) + "<own>",
                requestOf(method, target, accept + cond), head);
          }
        }
      }
      for (std::string_view query : plainQueries) {
        const std::string target = path + std::string(query);
        ask(std::string(method) + " " + target, requestOf(method, target), head);
      }
    }
  }

  // Hosts: the allow-list, its letter case, ports, IP literals and what must never match.
  for (std::string_view host : {"localhost",
                                "LOCALHOST",
                                "LocalHost:8092",
                                "localhost:0",
                                "localhost:65535",
                                "localhost:65536",
                                "localhost:",
                                "localhost:x",
                                "localhost.",
                                "[::1]",
                                "[::1]:80",
                                "::1",
                                "[::1",
                                "127.0.0.1",
                                "127.0.0.1:1",
                                "quorravesk.example",
                                "WWW.QUORRAVESK.EXAMPLE",
                                "evil.example",
                                "",
                                "localhost/x",
                                "user@localhost",
                                "local\\host",
                                "local*host",
                                "localhost?",
                                "localhost#",
                                "[localhost]",
                                "[]",
                                ":80",
                                "localhost:80:80"}) {
    for (std::string_view path : {"/healthz", "/docs/"}) {
      std::string r = "GET " + std::string(path) + " HTTP/1.1\r\n";
      if (!host.empty()) r += "Host: " + std::string(host) + "\r\n";
      r += "\r\n";
      ask("host " + tessel::quote(host) + " " + std::string(path), r, false);
    }
  }
  for (std::string_view target :
       {"http://localhost/docs/", "http://evil.example/docs/", "http://LOCALHOST:8092/healthz",
        "http://[::1]/docs/?go-get=1", "http://user@localhost/docs/"}) {
    ask("absolute " + std::string(target), requestOf("GET", target, "", "evil.example"), false);
  }
  ask("foreign host POST", requestOf("POST", "/healthz", "Content-Length: 0\r\n", "evil.example"),
      false);

  // Methods other than GET and HEAD, on every kind of path.
  for (std::string_view method : {"POST", "PUT", "OPTIONS", "DELETE", "get", "head", "PATCH"}) {
    for (std::string_view path : {"/healthz", "/readyz", "/docs/", "/docs", "/docs/tutorial/",
                                  "/quorra-vesk?go-get=1", "/nope"}) {
      ask(std::string(method) + " " + std::string(path),
          requestOf(method, path, "Content-Length: 0\r\n"), false);
    }
  }

  // The connection's own fields: HTTP/1.0, with and without keep-alive, and close.
  for (std::string_view path : {"/healthz", "/docs/", "/docs/tutorial/", "/nope", "/docs"}) {
    for (std::string_view variant :
         {"HTTP/1.0", "HTTP/1.0 keep-alive", "HTTP/1.1 close", "HTTP/1.0 HEAD"}) {
      const bool headReq = variant.ends_with("HEAD");
      std::string r = std::string(headReq ? "HEAD " : "GET ") + std::string(path) + " " +
                      std::string(variant.substr(0, 8)) + "\r\nHost: localhost\r\n";
      if (variant.ends_with("keep-alive")) r += "Connection: keep-alive\r\n";
      if (variant.ends_with("close")) r += "Connection: close\r\n";
      r += "\r\n";
      ask(std::string(variant) + " " + std::string(path), r, headReq);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : testproc::siteBinary;
  const unsigned short port = testproc::freePort();
  testproc::siteProcess site(binary, {testproc::listenArg(port)}, {"TZ=UTC"});
  const std::optional<std::string> line = site.StderrLine(testproc::startWait);
  if (!site.Started() || !line || line->find("\"site started\"") == std::string::npos) {
    std::cerr << "site_answers: " << binary << " did not start: " << line.value_or("") << "\n";
    return 1;
  }
  client c(port);
  askEverything(c);
  std::cout.flush();
  site.Signal(SIGTERM);
  const int status = site.Wait(testproc::exitWait);
  // The log lines after "site started", each with its time masked.
  std::string log = site.RestOfStderr();
  for (std::size_t at = log.find("\"time\":\""); at != std::string::npos;
       at = log.find("\"time\":\"", at + 1)) {
    const std::size_t value = at + 8;
    log.replace(value, log.find('"', value) - value, "*");
  }
  std::cout << "=== log\n" << log;
  if (status != 0) {
    std::cerr << "site_answers: the site exited with " << status << "\n";
    return 1;
  }
  return std::cout.good() ? 0 : 1;
}
