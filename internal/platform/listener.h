#ifndef INTERNAL_PLATFORM_LISTENER_H_
#define INTERNAL_PLATFORM_LISTENER_H_

// The TCP listener: a bound, listening socket that a Server takes over.

#include <expected>
#include <string>
#include <string_view>

#include "tessel/error.h"

namespace platform {

// Listener is a bound, listening TCP socket. It owns the socket until Serve takes it;
// destroying or closing it closes the socket.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Addr is the bound local address in host:port form, IPv6 hosts in brackets
  // ("127.0.0.1:8092", "[::1]:8092").
  const std::string& Addr() const { return addr; }
  bool Open() const { return fd >= 0; }
  // Close closes the socket; closing a closed or moved-from listener does nothing.
  void Close();

 private:
  friend std::expected<Listener, tessel::Error> Listen(std::string_view address);
  friend class Server;
  int fd = -1;
  bool v6 = false;
  std::string addr;
};

// Listen opens a TCP listener on address, an IP literal and a port ("127.0.0.1:8092",
// "[::1]:0"). Port 0 picks a free port; Addr tells which. An IPv4-mapped IPv6 host
// listens on IPv4. Causes read like "bind: address already in use".
std::expected<Listener, tessel::Error> Listen(std::string_view address);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_LISTENER_H_
