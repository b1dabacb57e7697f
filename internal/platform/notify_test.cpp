/*
 * Tests the notifier against a real datagram socket that plays the service manager. managerSocket
 * binds the address, OpenNotifier connects to it, and the test reads back what Send delivered. The
 * other tests need no such peer: they cover the empty address and the addresses that are refused
 * or cannot be connected.
 */
#include "internal/platform/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace platform {
namespace {

// managerSocket is the service manager's end: a datagram socket bound to name, a path or
// "@" and an abstract name, from which the test reads what was sent.
class managerSocket {
 public:
  // The name must not be empty and must fit in sun_path. The zeroed sockaddr_un supplies the NUL
  // that ends a path.
  explicit managerSocket(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name.data(), name.size());
    if (name.front() == '@') sa.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (name.front() == '@' ? 0 : 1));
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0;
    // With the timeout a lost datagram becomes a failed comparison instead of a test that hangs.
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~managerSocket() { ::close(fd); }
  managerSocket(const managerSocket&) = delete;
  managerSocket& operator=(const managerSocket&) = delete;

  bool bound = false;
  // Next is the next datagram, or "" after two seconds without one.
  std::string Next() const {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd = -1;
};

TEST(Notifier, SendsEachStateAsOneDatagram) {
  // mkdtemp writes the generated name over the X's, so this must be a writable array.
  char dir[] = "/tmp/notify_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  // The process id in the abstract name keeps test runs going on at the same time from binding the
  // same one.
  const struct {
    std::string name, address;
  } cases[] = {
      {"path", path},
      {"abstract", "@quorra-vesk-site-notify-test-" + std::to_string(::getpid())},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The manager must be bound before OpenNotifier runs, because connect needs an existing socket
    // at the address.
    const managerSocket manager(tc.address);
    ASSERT_TRUE(manager.bound);
    auto n = OpenNotifier(tc.address);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_TRUE(n->Enabled());
    // An Error that converts to false means success. Both states are sent before either is read,
    // so the two reads below also check that they stay separate and in order.
    EXPECT_FALSE(n->Send("READY=1"));
    EXPECT_FALSE(n->Send("STOPPING=1"));
    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_EQ(manager.Next(), "STOPPING=1");
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(Notifier, NoAddressSendsNothing) {
  auto n = OpenNotifier("");
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->Enabled());
  EXPECT_FALSE(n->Send("READY=1"));
}

// The long names are one byte over Linux's 108-byte sun_path: the path has 108 bytes and needs a
// NUL, the abstract name has 109 with its "@". The last row passes the checks on the address and
// fails only in connect.
TEST(Notifier, RefusedAddresses) {
  const struct {
    std::string_view name;
    std::string address;
    std::string_view message;
  } cases[] = {
      {"relative path", "run/notify", ErrNotifyAddress.Message()},
      {"other scheme", "vsock:2:1234", ErrNotifyAddress.Message()},
      {"lone at", "@", ErrNotifyAddress.Message()},
      {"lone slash", "/", ErrNotifyAddress.Message()},
      {"nul inside", std::string("/run/a\0b", 8), ErrNotifyAddress.Message()},
      {"path too long", "/" + std::string(107, 'a'),
       "notification socket: name longer than a socket address holds"},
      {"abstract too long", "@" + std::string(108, 'a'),
       "notification socket: name longer than a socket address holds"},
      {"nobody listening", "/nonexistent/notify",
       "connect /nonexistent/notify: no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto n = OpenNotifier(tc.address);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Message(), tc.message);
  }
}

}  // namespace
}  // namespace platform
