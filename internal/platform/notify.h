#ifndef INTERNAL_PLATFORM_NOTIFY_H_
#define INTERNAL_PLATFORM_NOTIFY_H_

// The readiness protocol of the service manager: a process it starts with NOTIFY_SOCKET
// in the environment tells it, in one datagram per change, when it is ready to serve and
// when it begins to stop.

#include <expected>
#include <string_view>

#include "tessel/error.h"

namespace platform {

// Notifier sends state changes to the service manager's notification socket. The socket
// is opened and connected once, by OpenNotifier, so that sending needs neither a path
// lookup nor a new descriptor later on. A Notifier opened for no address sends nothing.
class Notifier {
 public:
  Notifier() = default;
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&& other) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Enabled is true when there is a socket to send to.
  bool Enabled() const { return fd >= 0; }

  // Send sends state ("READY=1", "STOPPING=1") as one datagram. It never waits: a
  // manager that has no room for it makes it fail.
  tessel::Error Send(std::string_view state) const;

 private:
  friend std::expected<Notifier, tessel::Error> OpenNotifier(std::string_view address);
  int fd = -1;
};

// OpenNotifier connects a datagram socket to address, the value of NOTIFY_SOCKET: an
// absolute path, or an abstract socket name after "@". An empty address gives a Notifier
// that sends nothing. Any other form, or a name longer than a socket address holds, is
// refused before anything is opened.
std::expected<Notifier, tessel::Error> OpenNotifier(std::string_view address);

// ErrNotifyAddress is the cause of a refused NOTIFY_SOCKET value.
inline const tessel::Error ErrNotifyAddress =
    tessel::Error::New("notification socket must be an absolute path or start with @");

}  // namespace platform

#endif  // INTERNAL_PLATFORM_NOTIFY_H_
