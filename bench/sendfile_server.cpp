// sendfile_server serves bodies of several sizes in the two ways the server can send a
// prepared body: /copy/N hands the socket N bytes from memory in one write with the head,
// /file/N writes the head and then sends N bytes from a sealed memory file by page
// reference. bench/sendfile.sh measures both, to place the size from which the site sends
// its prepared bodies from the file.
//
//   sendfile_server ADDRESS SIZE...      e.g. sendfile_server 127.0.0.1:18095 8192 65536
//
// It serves on one thread until SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/response.h"
#include "internal/platform/sealed_file.h"
#include "internal/platform/server.h"

namespace {

using namespace platform;

// sized is one size's body and the heads that send it from memory and from the file.
struct sized {
  std::string body;
  PreparedHead fromMemory, fromFile;
};

class bodies final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, const Request& r) const override {
    const bool fromFile = r.Path.starts_with("/file/");
    if (!fromFile && !r.Path.starts_with("/copy/")) {
      w.WriteHeader(404);
      return;
    }
    const auto it = sizes.find(r.Path.substr(6));
    if (it == sizes.end()) {
      w.WriteHeader(404);
      return;
    }
    const sized& s = it->second;
    (void)w.WritePrepared(fromFile ? s.fromFile : s.fromMemory, s.body);
  }

  std::map<std::string, sized, std::less<>> sizes;
  SealedFile file{"bench-bodies"};
};

int fail(std::string_view what, const tessel::Error& err) {
  const std::string_view m = err.Message();
  std::fprintf(stderr, "sendfile_server: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(m.size()), m.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: sendfile_server ADDRESS SIZE...\n");
    return 2;
  }
  bodies h;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size() || n == 0) {
      std::fprintf(stderr, "sendfile_server: bad size %s\n", argv[i]);
      return 2;
    }
    sized s;
    for (std::size_t j = 0; j < n; ++j) s.body += static_cast<char>('a' + j % 26);
    s.fromMemory = PrepareHead(200, [&](Header& f) {
      f.SetStatic("Content-Type", "text/plain");
      f.Set("Content-Length", std::to_string(n));
    });
    s.fromFile = s.fromMemory;
    std::expected<FileRange, tessel::Error> at = h.file.Append(s.body);
    if (!at) return fail("fill the file", at.error());
    s.fromFile.Body = *at;
    h.sizes.emplace(std::string(arg), std::move(s));
  }
  if (tessel::Error err = h.file.Seal()) return fail("seal the file", err);

  // The signals are taken by a thread of their own, which closes the server.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
    std::fprintf(stderr, "sendfile_server: block signals\n");
    return 1;
  }
  std::expected<Listener, tessel::Error> l = Listen(argv[1]);
  if (!l) return fail("listen", l.error());
  ServerOptions opt;
  opt.Threads = 1;
  Server server(h, opt);
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    server.Close();
  });
  const tessel::Error err = server.Serve(std::move(*l));
  if (signals.joinable()) {
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
  }
  return err && err != ErrServerClosed ? fail("serve", err) : 0;
}
