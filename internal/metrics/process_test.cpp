#include "internal/metrics/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace metrics {
namespace {

// The figures follow what the process does: descriptors it opens and closes, memory it
// touches, time it spends; the limit is its soft limit.
TEST(ProcessProbe, FollowsTheProcess) {
  const ProcessProbe probe;
  const ProcessFigures before = probe.Read();
  ASSERT_TRUE(before.CPUTime && before.ResidentBytes && before.OpenDescriptors &&
              before.MaxDescriptors);

  std::vector<int> opened;
  for (int i = 0; i < 5; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // 64 MiB, every page written, so that it is resident.
  std::vector<char> touched(64 << 20, 1);
  // 30 ms of processor time, however long a busy machine takes to give it.
  timespec spent{};
  volatile unsigned sum = 0;
  while (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent) == 0 &&
         std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec) <
             *before.CPUTime + std::chrono::milliseconds(30)) {
    sum = sum + 1;
  }

  const ProcessFigures during = probe.Read();
  EXPECT_EQ(*during.OpenDescriptors, *before.OpenDescriptors + 5);
  EXPECT_GE(*during.ResidentBytes, *before.ResidentBytes + (60u << 20));
  EXPECT_GE(*during.CPUTime - *before.CPUTime, std::chrono::milliseconds(20));
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(*during.MaxDescriptors, lim.rlim_cur);

  for (const int fd : opened) ::close(fd);
  EXPECT_EQ(*probe.Read().OpenDescriptors, *before.OpenDescriptors);
  EXPECT_EQ(touched[touched.size() - 1], 1);
}

}  // namespace
}  // namespace metrics
