/*
 * Turns a textual address into a listening TCP socket and keeps that descriptor under a single
 * owner. Listen checks the text first, so malformed input fails before any socket exists, then
 * sets options, binds, listens and reads back the address the kernel assigned. A descriptor of -1
 * means nothing is owned, and moving, closing and destruction all rely on that.
 */
#include "internal/platform/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"
#include "tessel/text.h"

namespace platform {

using tessel::Error;

namespace {

// setOption sets the integer socket option name at level to 1.
bool setOption(int fd, int level, int name) {
  const int one = 1;
  return ::setsockopt(fd, level, name, &one, sizeof one) == 0;
}

}  // namespace

// Leaves other at -1, so its destructor cannot close the descriptor that now belongs here.
Listener::Listener(Listener&& other) noexcept
    : fd(std::exchange(other.fd, -1)), v6(other.v6), addr(std::move(other.addr)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check, a self-move would close the very socket it is meant to keep.
  if (this != &other) {
    Close();
    fd = std::exchange(other.fd, -1);
    v6 = other.v6;
    addr = std::move(other.addr);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  // fd becomes -1 before the close call runs, so a repeated Close finds nothing to do.
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

std::expected<Listener, Error> Listen(std::string_view address) {
  const std::expected<hostPort, Error> split = splitHostPort(address);
  if (!split) return std::unexpected(Error::Wrap("address " + std::string(address), split.error()));
  const std::string_view host = split->host, portText = split->port;
  unsigned port = 0;
  // Five characters cap the value at 99999, so parsing cannot overflow; "65536" then fails the
  // range check, and "80a" fails because parsing stops before the end.
  if (portText.empty() || portText.size() > 5 ||
      std::from_chars(portText.data(), portText.data() + portText.size(), port).ptr !=
          portText.data() + portText.size() ||
      port > 65535) {
    return std::unexpected(Error::New("invalid port " + tessel::quote(portText)));
  }
  const std::optional<ipLiteral> parsed = parseIPLiteral(host);
  if (!parsed) return std::unexpected(Error::New("invalid IP address " + tessel::quote(host)));
  const ipLiteral ip = unmapped(*parsed);

  sockaddr_storage ss{};
  socklen_t sslen = 0;
  if (ip.v4) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&a.sin_addr, ip.bytes, 4);
    sslen = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&a.sin6_addr, ip.bytes, 16);
    sslen = sizeof a;
  }

  // From the socket call on, l owns the descriptor, so every early return closes it; the error is
  // built from errno before that close can change it.
  Listener l;
  l.v6 = !ip.v4;
  l.fd = ::socket(l.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l.fd < 0) return std::unexpected(sysError("socket", errno));
  if (!setOption(l.fd, SOL_SOCKET, SO_REUSEADDR)) {
    return std::unexpected(sysError("setsockopt", errno));
  }
  // Set before bind, so that a listener on "[::]" leaves IPv4 connections to others.
  if (l.v6 && !setOption(l.fd, IPPROTO_IPV6, IPV6_V6ONLY)) {
    return std::unexpected(sysError("setsockopt", errno));
  }
  // Accepted sockets take these over: answers leave without waiting for more output, and
  // an urgent byte stays in the input where the peer put it.
  if (!setOption(l.fd, IPPROTO_TCP, TCP_NODELAY) || !setOption(l.fd, SOL_SOCKET, SO_OOBINLINE)) {
    return std::unexpected(sysError("setsockopt", errno));
  }
  if (::bind(l.fd, reinterpret_cast<const sockaddr*>(&ss), sslen) != 0) {
    return std::unexpected(sysError("bind", errno));
  }
  if (::listen(l.fd, 4096) != 0) return std::unexpected(sysError("listen", errno));

  // The address is asked of the kernel because a requested port 0 is replaced by a real one during
  // bind.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return std::unexpected(sysError("getsockname", errno));
  }
  char text[INET6_ADDRSTRLEN] = {};
  unsigned short boundPort = 0;
  const void* addr = nullptr;
  if (bound.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(bound);
    addr = &a.sin6_addr;
    boundPort = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(bound);
    addr = &a.sin_addr;
    boundPort = ntohs(a.sin_port);
  }
  if (::inet_ntop(bound.ss_family, addr, text, sizeof text) == nullptr) {
    return std::unexpected(sysError("inet_ntop", errno));
  }
  const std::string boundHost = text;
  l.addr = (l.v6 ? "[" + boundHost + "]" : boundHost) + ":" + std::to_string(boundPort);
  // The descriptor moves into the result, so destroying l closes nothing.
  return l;
}

}  // namespace platform
