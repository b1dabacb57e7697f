/*
 * Sends state strings as datagrams over a Unix socket that is connected once. OpenNotifier checks
 * the address, then opens and connects the socket; the Notifier it returns owns the descriptor,
 * and Send uses it until the destructor closes it. A descriptor of -1 means there is nothing to
 * send to, and Send then succeeds without doing anything.
 */
#include "internal/platform/notify.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "internal/platform/text.h"

namespace platform {

using tessel::Error;

// Leaving -1 behind keeps two objects from closing the same descriptor.
Notifier::Notifier(Notifier&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

Notifier::~Notifier() {
  if (fd >= 0) ::close(fd);
}

Error Notifier::Send(std::string_view state) const {
  if (fd < 0) return Error();
  for (;;) {
    // MSG_NOSIGNAL turns a SIGPIPE into an error return, and MSG_DONTWAIT makes a full queue fail
    // at once. Only an interrupted call is repeated.
    const ssize_t n = ::send(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return Error();
    if (errno != EINTR) return sysError("notify", errno);
  }
}

std::expected<Notifier, Error> OpenNotifier(std::string_view address) {
  Notifier n;
  if (address.empty()) return n;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path needs its terminating NUL inside sun_path; an abstract name is counted by the
  // address length and has a NUL in place of its "@".
  const bool abstract = address.front() == '@';
  // The size test refuses a lone "/" or "@".
  if ((!abstract && address.front() != '/') || address.size() < 2 ||
      address.find('\0') != std::string_view::npos) {
    return std::unexpected(ErrNotifyAddress);
  }
  if (address.size() + (abstract ? 0 : 1) > sizeof sa.sun_path) {
    return std::unexpected(
        Error::Wrap("notification socket", Error::New("name longer than a socket address holds")));
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  if (abstract) sa.sun_path[0] = '\0';
  // An abstract name takes no final NUL, which would count as part of the name: "@ab" adds 3
  // bytes, "/ab" adds 4.
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  n.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (n.fd < 0) return std::unexpected(sysError("notification socket", errno));
  if (::connect(n.fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    // On this return n's destructor closes the socket.
    return std::unexpected(sysError("connect " + std::string(address), errno));
  }
  return n;
}

}  // namespace platform
