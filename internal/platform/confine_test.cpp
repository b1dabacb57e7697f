#include "internal/platform/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {
namespace {

// walls are what a confined process tries, each reported as 0 for success or the errno
// value of its failure.
struct walls {
  int openExisting = -1;
  int createFile = -1;
  int connectLoopback = -1;
  int newSocket = -1;
  int forkProcess = -1;
  int signalParent = -1;
  int startThread = -1;
  int pipeIO = -1;
  int acceptAndAnswer = -1;
  int executeProgram = -1;
};

// openedBefore is what a child opens before it confines itself: a file that exists, a
// directory it may write to, a listener with a client already queued on it, an
// unconnected socket and a pipe.
struct openedBefore {
  std::string file, dir;
  int listener = -1, queued = -1, unconnected = -1;
  sockaddr_in listening{};
  int pipe[2] = {-1, -1};
};

int result(bool ok) { return ok ? 0 : errno; }

// tryWalls runs every attempt in a confined process. The program is run last: if it
// starts, it replaces the child and the attempt's result never comes.
walls tryWalls(const openedBefore& o, int out) {
  walls w;
  w.openExisting = result(::open(o.file.c_str(), O_RDONLY | O_CLOEXEC) >= 0);
  w.createFile =
      result(::open((o.dir + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0);
  w.connectLoopback =
      result(::connect(o.unconnected, reinterpret_cast<const sockaddr*>(&o.listening),
                       sizeof o.listening) == 0);
  w.newSocket = result(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  w.forkProcess = result(child > 0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  w.signalParent = result(::kill(::getppid(), 0) == 0);
  {
    bool ran = false;
    std::thread t([&ran] { ran = true; });
    t.join();
    w.startThread = ran ? 0 : ECHILD;
  }
  {
    char c = 'x';
    w.pipeIO = result(::write(o.pipe[1], &c, 1) == 1 && ::read(o.pipe[0], &c, 1) == 1);
  }
  {
    const int conn = ::accept4(o.listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4] = {};
    w.acceptAndAnswer =
        result(conn >= 0 && ::recv(conn, buf, 4, MSG_WAITALL) == 4 &&
               std::string_view(buf, 4) == "ping" && ::send(conn, "pong", 4, MSG_NOSIGNAL) == 4);
    if (conn >= 0) ::close(conn);
  }
  // Everything but the program's result goes out first.
  (void)::write(out, &w, sizeof w);
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ::execve("/bin/true", argv, environ);
  w.executeProgram = errno;
  (void)::write(out, &w.executeProgram, sizeof w.executeProgram);
  return w;
}

long noLandlock(const void*, std::size_t, std::uint32_t) {
  errno = ENOSYS;
  return -1;
}
long noSeccomp(unsigned, const void*) {
  errno = EINVAL;
  return -1;
}
long realLandlock(const void* attr, std::size_t size, std::uint32_t flags) {
  return ::syscall(__NR_landlock_create_ruleset, attr, size, flags);
}
long realSeccomp(unsigned flags, const void* program) {
  return ::syscall(__NR_seccomp, 1 /* SECCOMP_SET_MODE_FILTER */, flags, program);
}

// confinedRun is what a child confined through kernel reported: what Confine said, and the
// walls.
struct confinedRun {
  Confinement said;
  std::string missing;
  walls got;
  bool complete = false;
  // ranProgram holds when the program started: its result then never came.
  bool ranProgram = false;
};

confinedRun runConfined(const confineKernel& kernel, const openedBefore& o) {
  int report[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const Confinement c = confineWith(kernel);
    const int head[2] = {c.LandlockABI, c.Seccomp ? 1 : 0};
    const std::string missing(c.Missing.Message());
    const std::size_t n = missing.size();
    (void)::write(report[1], head, sizeof head);
    (void)::write(report[1], &n, sizeof n);
    (void)::write(report[1], missing.data(), n);
    (void)tryWalls(o, report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  confinedRun r;
  auto readAll = [fd = report[0]](void* to, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd, static_cast<char*>(to) + done, size - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  int head[2] = {};
  std::size_t n = 0;
  if (readAll(head, sizeof head) && readAll(&n, sizeof n) && n < 4096) {
    r.said.LandlockABI = head[0];
    r.said.Seccomp = head[1] == 1;
    r.missing.resize(n);
    r.complete = readAll(r.missing.data(), n) && readAll(&r.got, sizeof r.got);
    r.ranProgram = r.complete && !readAll(&r.got.executeProgram, sizeof r.got.executeProgram);
  }
  ::close(report[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return r;
}

// fixture opens what a child is to find open, with a client that has already sent "ping"
// to the listener, and closes all of it at the end.
class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/confine_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    o.dir = dir;
    o.file = o.dir + "/existing";
    std::FILE* f = std::fopen(o.file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("data", f);
    std::fclose(f);

    o.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    o.listening.sin_family = AF_INET;
    o.listening.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof o.listening;
    ASSERT_EQ(::bind(o.listener, reinterpret_cast<sockaddr*>(&o.listening), len), 0);
    ASSERT_EQ(::listen(o.listener, 8), 0);
    ASSERT_EQ(::getsockname(o.listener, reinterpret_cast<sockaddr*>(&o.listening), &len), 0);
    o.queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(o.queued, reinterpret_cast<sockaddr*>(&o.listening), len), 0);
    ASSERT_EQ(::send(o.queued, "ping", 4, MSG_NOSIGNAL), 4);
    o.unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(o.unconnected, 0);
    ASSERT_EQ(::pipe2(o.pipe, O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int fd : {o.listener, o.queued, o.unconnected, o.pipe[0], o.pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    ::unlink((o.dir + "/new").c_str());
    ::unlink(o.file.c_str());
    ::rmdir(o.dir.c_str());
  }

  // answered reports whether the queued client got "pong".
  bool answered() const {
    char buf[4] = {};
    return ::recv(o.queued, buf, 4, MSG_WAITALL) == 4 && std::string_view(buf, 4) == "pong";
  }

  openedBefore o;
};

// A confined child cannot open or create a file, connect out, make a socket, start a
// process, signal its parent or run a program, while it still starts threads and reads,
// writes and accepts on what it opened before. Each wall holds on its own: Landlock's
// refuse with EACCES (signals with EPERM), the filter's with EPERM, so the cases without
// one of them show which refuses what.
TEST_F(ConfineTest, RefusesNewFilesAddressesAndPrograms) {
#ifdef QV_SANITIZED
  // The sanitizers' runtime needs files, pipes and the tracing of threads, which a
  // confined process is refused; their builds run the server unconfined.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  const int abi = landlockABI();
  const struct {
    std::string_view name;
    confineKernel kernel;
    bool landlock, seccomp;
    std::string_view missing;
  } cases[] = {
      {"both", {realLandlock, realSeccomp}, abi > 0, true, ""},
      {"landlock alone",
       {realLandlock, noSeccomp},
       abi > 0,
       false,
       "seccomp: install filter: invalid argument"},
      {"seccomp alone",
       {noLandlock, realSeccomp},
       false,
       true,
       "landlock: not offered by this kernel: function not implemented"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const confinedRun r = runConfined(tc.kernel, o);
    ASSERT_TRUE(r.complete) << "the confined child's report ended early";
    EXPECT_EQ(r.ranProgram, !tc.seccomp && !tc.landlock);
    EXPECT_EQ(r.said.LandlockABI, tc.landlock ? abi : 0);
    EXPECT_EQ(r.said.Seccomp, tc.seccomp);
    if (abi == 0 && tc.name == "both") {
      EXPECT_EQ(r.missing, "landlock: not offered by this kernel: function not implemented");
    } else {
      EXPECT_EQ(r.missing, tc.missing);
    }

    // What the filter refuses, it refuses first, with EPERM; without the filter, Landlock
    // refuses what it handles.
    const int fileWall = tc.seccomp ? EPERM : tc.landlock ? EACCES : 0;
    const int netWall = tc.seccomp ? EPERM : tc.landlock && abi >= 4 ? EACCES : 0;
    const int signalWall = tc.seccomp || (tc.landlock && abi >= 6) ? EPERM : 0;
    const int procWall = tc.seccomp ? EPERM : 0;
    if (tc.seccomp || tc.landlock) {
      EXPECT_EQ(r.got.openExisting, fileWall);
      EXPECT_EQ(r.got.createFile, fileWall);
      EXPECT_EQ(r.got.executeProgram, fileWall);
    }
    if (netWall != 0) {
      EXPECT_EQ(r.got.connectLoopback, netWall);
    }
    if (signalWall != 0) {
      EXPECT_EQ(r.got.signalParent, signalWall);
    }
    EXPECT_EQ(r.got.newSocket, procWall);
    EXPECT_EQ(r.got.forkProcess, procWall);

    EXPECT_EQ(r.got.startThread, 0);
    EXPECT_EQ(r.got.pipeIO, 0);
    EXPECT_EQ(r.got.acceptAndAnswer, 0);
    EXPECT_TRUE(answered());
    // The next case's child finds a client queued again.
    ::close(o.queued);
    o.queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(o.queued, reinterpret_cast<sockaddr*>(&o.listening), sizeof o.listening),
              0);
    ASSERT_EQ(::send(o.queued, "ping", 4, MSG_NOSIGNAL), 4);
  }
}

// Without either wall a child still starts, says what is missing, and runs unconfined.
TEST_F(ConfineTest, KernelWithoutEitherStartsUnconfined) {
  const confinedRun r = runConfined({noLandlock, noSeccomp}, o);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.said.LandlockABI, 0);
  EXPECT_FALSE(r.said.Seccomp);
  EXPECT_EQ(r.missing,
            "landlock: not offered by this kernel: function not implemented; "
            "seccomp: install filter: invalid argument");
  EXPECT_EQ(r.got.openExisting, 0);
  EXPECT_EQ(r.got.newSocket, 0);
  EXPECT_TRUE(r.ranProgram);
  EXPECT_EQ(r.got.acceptAndAnswer, 0);
  EXPECT_TRUE(answered());
}

}  // namespace
}  // namespace platform
