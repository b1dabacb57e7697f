#ifndef TESTS_HTTP_CLIENT_H_
#define TESTS_HTTP_CLIENT_H_

// A raw HTTP/1.1 client over loopback TCP for tests that talk to a server byte for byte,
// and small readers of the responses it collects. Header-only, so a unit test can use it
// without linking anything; nothing here starts a process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tessel/text.h"

namespace testproc {

// freePort returns a loopback port that was free a moment ago, for a server that must be
// told its port before it starts.
inline unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// connection is a raw TCP client of a loopback port; each read or send gives up after
// wait, so no test hangs on a server that stays silent.
class connection {
 public:
  explicit connection(unsigned short port, std::chrono::seconds wait = std::chrono::seconds(10)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() { ::close(fd); }

  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // ReadAll reads until the server closes the connection (or the wait runs out).
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // ReadSome appends to out what arrives next, at most 64 KiB; false at the end of the
  // stream or when the wait runs out.
  bool ReadSome(std::string& out) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // ReadResponse reads one answer, its body as long as its Content-Length says;
  // bodyless is for answers to HEAD and 304s.
  std::string ReadResponse(bool bodyless = false) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1) return out;
      out += c;
    }
    std::size_t length = 0;
    const std::size_t at = out.find("Content-Length: ");
    if (at != std::string::npos && !bodyless) {
      std::from_chars(out.data() + at + 16, out.data() + out.size(), length);
    }
    while (length > 0) {
      if (::recv(fd, &c, 1, 0) != 1) return out;
      out += c;
      --length;
    }
    return out;
  }

  // WaitServerRead waits, at most five seconds, until the server has read everything
  // sent on this connection: the kernel's TCP table then shows an empty receive queue
  // on the server's side.
  bool WaitServerRead() const {
    sockaddr_in self{}, peer{};
    socklen_t len = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char key[32];
    std::snprintf(key, sizeof key, "%08X:%04X %08X:%04X", peer.sin_addr.s_addr,
                  ntohs(peer.sin_port), self.sin_addr.s_addr, ntohs(self.sin_port));
    for (int i = 0; i < 500; ++i) {
      std::ifstream table("/proc/net/tcp");
      for (std::string line; std::getline(table, line);) {
        const std::size_t at = line.find(key);
        if (at == std::string::npos) continue;
        // After the two addresses: the state, then tx_queue:rx_queue in hexadecimal.
        const std::size_t colon = line.find(':', at + std::strlen(key) + 4);
        if (colon == std::string::npos) continue;
        const char* rx = line.data() + colon + 1;
        unsigned long queued = 1;
        const auto [end, ec] =
            std::from_chars(rx, line.data() + std::min(line.size(), colon + 9), queued, 16);
        if (ec == std::errc() && end != rx && queued == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // SendUrgent sends one byte as TCP urgent data.
  void SendUrgent(char c) { (void)::send(fd, &c, 1, MSG_OOB | MSG_NOSIGNAL); }

  // CloseWrite ends what this side sends; the server reads the end of its input, and may
  // still answer.
  void CloseWrite() { ::shutdown(fd, SHUT_WR); }

  // Reset ends the connection with a reset instead of an orderly close.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    fd = -1;
  }

  bool ok = false;

 private:
  int fd = -1;
};

// statusLine returns a response's first line without its line end.
inline std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// bodyOf returns what follows a response's header block, or nothing if the block never
// ended.
inline std::string bodyOf(const std::string& response) {
  const std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// answer is one parsed HTTP response.
struct answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // field returns the first value of the named header (case-insensitive), if sent.
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (tessel::asciiEqualFold(n, name)) return v;
    }
    return std::nullopt;
  }
};

// parseAnswer splits a whole response read to the end of the connection; an answer
// whose header block never ended has status 0.
inline answer parseAnswer(const std::string& raw) {
  answer a;
  const std::size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos || raw.size() < 12) return a;
  std::from_chars(raw.data() + 9, raw.data() + 12, a.status);
  std::size_t at = raw.find("\r\n") + 2;
  while (at < head) {
    const std::size_t end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    const std::size_t colon = line.find(':');
    std::size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    a.fields.emplace_back(line.substr(0, colon), line.substr(value));
    at = end + 2;
  }
  a.body = bodyOf(raw);
  return a;
}

}  // namespace testproc

#endif  // TESTS_HTTP_CLIENT_H_
