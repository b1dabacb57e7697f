// confine_bench measures what the process's confinement adds to a system call: the time
// of a few calls of the request path, each made many times over, unconfined and then in
// a confined child, on the same core and the same sockets.
//
//   confine_bench [CALLS]     (default 2,000,000 calls of each kind)
//
// The calls: a read of an empty socket (recvfrom, answered EAGAIN), which the filter lets
// through without looking at its arguments, so the kernel may remember the answer; a read
// of the descriptor limit (prlimit64), whose arguments the filter checks on every call;
// and getppid, which the
// filter refuses after testing every entry of its table, the longest way through it.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "internal/platform/confine.h"

namespace {

struct timings {
  double recvfromNs, limitNs, refusedNs;
};

template <class F>
double nsPerCall(long calls, F call) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) call();
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(calls);
}

timings measure(long calls, int fd) {
  char buf[16];
  rlimit lim{};
  return {
      nsPerCall(calls,
                [&] { (void)::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr); }),
      nsPerCall(calls, [&] { (void)::getrlimit(RLIMIT_NOFILE, &lim); }),
      nsPerCall(calls, [] { (void)::getppid(); }),
  };
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 2'000'000;
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (std::from_chars(arg.data(), arg.data() + arg.size(), calls).ec != std::errc() ||
        calls <= 0) {
      std::fprintf(stderr, "usage: confine_bench [CALLS]\n");
      return 2;
    }
  }
  int pair[2];
  int report[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe(report) != 0) {
    std::perror("confine_bench");
    return 1;
  }
  const timings open = measure(calls, pair[0]);
  const pid_t child = ::fork();
  if (child == 0) {
    const platform::Confinement c = platform::Confine();
    timings confined{};
    if (c.Seccomp) confined = measure(calls, pair[0]);
    (void)::write(report[1], &confined, sizeof confined);
    ::_exit(c.Seccomp ? 0 : 1);
  }
  timings confined{};
  const bool got = ::read(report[0], &confined, sizeof confined) == sizeof confined;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "confine_bench: the child could not confine itself\n");
    return 1;
  }
  std::printf("%-34s %12s %12s %12s\n", "ns per call", "unconfined", "confined", "added");
  const struct {
    const char* name;
    double before, after;
  } rows[] = {
      {"recvfrom (admitted as it is)", open.recvfromNs, confined.recvfromNs},
      {"prlimit64, read (argument tested)", open.limitNs, confined.limitNs},
      {"getppid (refused, whole table)", open.refusedNs, confined.refusedNs},
  };
  for (const auto& r : rows) {
    std::printf("%-34s %12.1f %12.1f %12.1f\n", r.name, r.before, r.after, r.after - r.before);
  }
  return 0;
}
