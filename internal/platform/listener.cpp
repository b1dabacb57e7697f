#include "internal/platform/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <charconv>
#include <utility>

#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"
#include "tessel/text.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tessel::Error;

namespace {

Error sysError(std::string_view op, int e) {
  return Error::New(std::string(op) + ": " + sysMessage(e));
}

}  // namespace

Listener::Listener(Listener&& other) noexcept
    : fd(std::exchange(other.fd, -1)), v6(other.v6), addr(std::move(other.addr)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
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
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

std::expected<Listener, Error> Listen(std::string_view address) {
  const std::expected<hostPort, Error> split = splitHostPort(address);
  if (!split) return std::unexpected(Error::Wrap("address " + std::string(address), split.error()));
  const std::string_view host = split->host, portText = split->port;
  unsigned port = 0;
  if (portText.empty() || portText.size() > 5 ||
      std::from_chars(portText.data(), portText.data() + portText.size(), port).ptr !=
          portText.data() + portText.size() ||
      port > 65535) {
    return std::unexpected(Error::New("invalid port " + tessel::quote(portText)));
  }
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::unexpected(Error::New("invalid IP address " + tessel::quote(host)));
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));

  Listener l;
  l.v6 = ip.is_v6();
  l.fd = ::socket(l.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return std::unexpected(sysError("socket", errno));
  const int one = 1;
  if (::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(sysError("setsockopt", errno));
  }
  if (l.v6 && ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return std::unexpected(sysError("setsockopt", errno));
  }
  if (::bind(l.fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    return std::unexpected(sysError("bind", errno));
  }
  if (::listen(l.fd, 4096) != 0) return std::unexpected(sysError("listen", errno));

  tcp::endpoint bound;
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(l.fd, bound.data(), &len) != 0) {
    return std::unexpected(sysError("getsockname", errno));
  }
  bound.resize(len);
  const std::string boundHost = bound.address().to_string();
  l.addr = (l.v6 ? "[" + boundHost + "]" : boundHost) + ":" + std::to_string(bound.port());
  return l;
}
}  // namespace platform
