/*
 * Gathers a process's CPU time, resident memory and descriptor counts from system calls and two
 * /proc/self descriptors held for the probe's life. A source that fails leaves only its own figure
 * empty. The descriptor count comes last, so its early returns still carry the figures gathered
 * before it.
 */
#include "internal/metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <string_view>

namespace metrics {
namespace {

std::chrono::nanoseconds fromTimeval(const timeval& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

// residentPages reads the second field of a statm text, the resident set in pages.
std::optional<std::uint64_t> residentPages(std::string_view statm) {
  const std::size_t sp = statm.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  // "100 25 7" becomes "25 7", and from_chars stops at the next space, giving 25.
  statm.remove_prefix(sp + 1);
  std::uint64_t pages = 0;
  const auto [end, ec] = std::from_chars(statm.data(), statm.data() + statm.size(), pages);
  if (ec != std::errc() || end == statm.data()) return std::nullopt;
  return pages;
}

}  // namespace

ProcessProbe::ProcessProbe()
    : statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)),
      fdDir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      pageSize(::sysconf(_SC_PAGESIZE)) {}

ProcessProbe::~ProcessProbe() {
  if (statm >= 0) ::close(statm);
  if (fdDir >= 0) ::close(fdDir);
}

ProcessFigures ProcessProbe::Read() const {
  ProcessFigures f;
  rusage use{};
  if (::getrusage(RUSAGE_SELF, &use) == 0) {
    f.CPUTime = fromTimeval(use.ru_utime) + fromTimeval(use.ru_stime);
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) f.MaxDescriptors = lim.rlim_cur;

  std::array<char, 256> text;
  if (statm >= 0 && pageSize > 0) {
    // Reading at offset 0 gets current text without moving a shared position, so this part needs
    // no lock.
    const ssize_t n = ::pread(statm, text.data(), text.size(), 0);
    if (n > 0) {
      if (const auto pages = residentPages({text.data(), static_cast<std::size_t>(n)})) {
        f.ResidentBytes = *pages * static_cast<std::uint64_t>(pageSize);
      }
    }
  }

  if (fdDir < 0) return f;
  // Held from the rewind to the last entry, since two readings moving one position would each miss
  // entries.
  const std::lock_guard lock(mu);
  if (::lseek(fdDir, 0, SEEK_SET) != 0) return f;
  alignas(dirent64) std::array<char, 8192> buf;
  std::uint64_t open = 0;
  for (;;) {
    const ssize_t n = ::getdents64(fdDir, buf.data(), buf.size());
    // A count cut short is dropped, not reported as the total.
    if (n < 0) return f;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf.data() + at);
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") ++open;
      // Entries vary in length, so each one gives the step to the next.
      at += d->d_reclen;
    }
  }
  // The directory's own descriptor is open too, and counted: it is one of the process's.
  f.OpenDescriptors = open;
  return f;
}

}  // namespace metrics
