#ifndef INTERNAL_METRICS_PROCESS_H_
#define INTERNAL_METRICS_PROCESS_H_

// What the kernel tells a process about itself, as the standard process metrics show it:
// processor time, resident memory and descriptors.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace metrics {

// ProcessFigures are the process's own figures at one moment. A figure the kernel did
// not give is absent.
struct ProcessFigures {
  // CPUTime is the processor time spent, in user and system mode together.
  std::optional<std::chrono::nanoseconds> CPUTime;
  std::optional<std::uint64_t> ResidentBytes;
  std::optional<std::uint64_t> OpenDescriptors;
  // MaxDescriptors is the soft limit on open descriptors.
  std::optional<std::uint64_t> MaxDescriptors;
};

// ProcessProbe reads ProcessFigures. It opens what it reads once, when it is made (the
// process's memory counts and its descriptor directory under /proc/self), so that a
// reading opens no file and works however the process confines itself later; a reading
// costs a few system calls and no memory of its own. One reading runs at a time.
class ProcessProbe {
 public:
  ProcessProbe();
  ProcessProbe(const ProcessProbe&) = delete;
  ProcessProbe& operator=(const ProcessProbe&) = delete;
  ~ProcessProbe();

  ProcessFigures Read() const;

 private:
  int statm = -1;
  int fdDir = -1;
  long pageSize = 0;
  mutable std::mutex mu;  // the directory's read position is shared by readings
};

}  // namespace metrics

#endif  // INTERNAL_METRICS_PROCESS_H_
