// Tests of what the built executable takes from its host: the files it opens at start,
// and whether a host's crypto configuration can change its answers. Every wait is
// bounded, and a process still running when a test ends is killed.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "tests/http_client.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;
using testproc::connection;
using testproc::exitWait;
using testproc::freePort;
using testproc::listenArg;
using testproc::siteBinary;
using testproc::siteProcess;
using testproc::started;
using testproc::statusLine;

// tempDir is a directory of the test's own, removed with everything in it at the end.
struct tempDir {
  tempDir() {
    char name[] = "/tmp/qv-host-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~tempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// sha256Tag is the entity tag the site gives body: its SHA-256 digest in hexadecimal,
// quoted.
std::string sha256Tag(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (EVP_Digest(body.data(), body.size(), md.data(), &n, EVP_sha256(), nullptr) != 1) return "";
  std::string tag = "\"";
  for (unsigned int i = 0; i < n; ++i) {
    constexpr std::string_view hex = "0123456789abcdef";
    tag += hex[md[i] >> 4];
    tag += hex[md[i] & 15];
  }
  return tag + "\"";
}

// The site opens no file at start but the C library's own: the dynamic loader's cache and
// libraries, and the time zone. Standard error, when it is a pipe, is opened again
// through /proc as a descriptor of the site's own, to write to it without blocking.
TEST(Host, OpensOnlyTheCLibrarysFiles) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime reads files of its own";
#endif
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string trace = dir.path + "/trace";
  siteProcess p("/usr/bin/strace",
                {"-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o", trace, siteBinary,
                 listenArg(freePort())},
                {"TZ=UTC"});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());
  connection c(*port);
  c.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(c.ReadAll()), "HTTP/1.1 200 OK");

  // The first line of the trace names the site's own process, which the signal is for.
  const std::string lines = readFile(trace);
  pid_t site = 0;
  std::from_chars(lines.data(), lines.data() + lines.size(), site);
  ASSERT_GT(site, 0) << lines;
  ::kill(site, SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);

  std::set<std::string> opened;
  std::istringstream in(readFile(trace));
  for (std::string line; std::getline(in, line);) {
    const std::size_t open = line.find('"');
    if (open == std::string::npos) continue;
    opened.insert(line.substr(open + 1, line.find('"', open + 1) - open - 1));
  }
  ASSERT_FALSE(opened.empty());
  for (const std::string& path : opened) {
    const bool cLibrary = path == "/etc/ld.so.cache" || path == "/etc/localtime" ||
                          path.starts_with("/usr/share/zoneinfo/") ||
                          path.starts_with("/usr/lib/locale/") ||
                          ((path.starts_with("/lib/") || path.starts_with("/usr/lib/")) &&
                           path.find(".so") != std::string::npos);
    EXPECT_TRUE(cLibrary || path == "/proc/self/fd/2") << "opened " << path;
  }
}

// A crypto configuration of the host's that activates only the legacy provider leaves no
// SHA-256 to a program that reads it. The site reads none, so its entity tags are still
// the digests of its bodies.
TEST(Host, CryptoConfigurationIsNotRead) {
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string conf = dir.path + "/legacy.cnf";
  std::ofstream(conf) << "openssl_conf = openssl_init\n\n[openssl_init]\nproviders = providers\n\n"
                         "[providers]\nlegacy = legacy\n\n[legacy]\nactivate = 1\n";
  siteProcess p(siteBinary, {listenArg(freePort())}, {"TZ=UTC", "OPENSSL_CONF=" + conf});
  ASSERT_TRUE(p.Started());
  const auto port = started(p);
  ASSERT_TRUE(port.has_value());

  connection c(*port);
  c.Send("GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string got = c.ReadAll();
  const std::string body = testproc::bodyOf(got);
  ASSERT_EQ(statusLine(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("\r\nEtag: " + sha256Tag(body) + "\r\n"), std::string::npos) << got;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(exitWait), 0);
}

}  // namespace
