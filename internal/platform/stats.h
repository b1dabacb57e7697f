#ifndef INTERNAL_PLATFORM_STATS_H_
#define INTERNAL_PLATFORM_STATS_H_

// What a server counts while it serves: its answers by kind and status, how long they
// took, and its connections. Each serving thread keeps counts of its own, which only that
// thread writes, so counting takes no lock and no shared read-modify-write; a reader sums
// the threads' counts when asked.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/platform/http.h"

namespace platform {

// DurationBounds are the upper bounds of the buckets of the request durations, from well
// below what a prepared answer takes to far above what any answer should. A last bucket
// holds what exceeds them all.
inline constexpr std::array<std::chrono::nanoseconds, 14> DurationBounds = {
    std::chrono::microseconds(25),   std::chrono::microseconds(50),  std::chrono::microseconds(100),
    std::chrono::microseconds(250),  std::chrono::microseconds(500), std::chrono::milliseconds(1),
    std::chrono::microseconds(2500), std::chrono::milliseconds(5),   std::chrono::milliseconds(10),
    std::chrono::milliseconds(25),   std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(250),  std::chrono::seconds(1),
};
inline constexpr std::size_t DurationBuckets = DurationBounds.size() + 1;

// Statuses are counted from FirstStatus to FirstStatus + StatusCodes - 1, every status an
// answer can have.
inline constexpr int FirstStatus = 100;
inline constexpr std::size_t StatusCodes = 900;

// ServerStats are a server's counts at one moment.
struct ServerStats {
  // Requests[kind][status - FirstStatus] counts the answers of each kind and status,
  // refusals included.
  std::vector<std::array<std::uint64_t, StatusCodes>> Requests =
      std::vector<std::array<std::uint64_t, StatusCodes>>(RequestKinds);
  // Durations[kind][b] counts the answers of a kind that the handler gave within
  // DurationBounds[b] and above the bound before it, from the end of the request's header
  // block to the answer's handing to the socket; the last bucket counts the rest.
  // DurationSum is what they took together. The server's own refusals are not timed.
  std::array<std::array<std::uint64_t, DurationBuckets>, RequestKinds> Durations{};
  std::array<std::chrono::nanoseconds, RequestKinds> DurationSum{};
  std::uint64_t OpenConnections = 0;
  // ParkedConnections wait, kept alive, for their next request.
  std::uint64_t ParkedConnections = 0;
  std::uint64_t AcceptedConnections = 0;
  // AcceptFailures counts the accepts that failed and were retried, for want of
  // descriptors or memory.
  std::uint64_t AcceptFailures = 0;
  // HeadBudgetUsed is what connections hold of the head budget of HeadBudgetLimit bytes.
  std::size_t HeadBudgetUsed = 0;
  std::size_t HeadBudgetLimit = 0;
};

// counter is a count that one thread writes and any thread may read. The writer adds
// with a load and a store rather than a read-modify-write, which no other writer needs,
// and the relaxed atomic makes the concurrent read well defined at the price of a plain
// memory access.
class counter {
 public:
  void Add(std::uint64_t n = 1) { v.store(v.load(relaxed) + n, relaxed); }
  void Sub(std::uint64_t n = 1) { v.store(v.load(relaxed) - n, relaxed); }
  std::uint64_t Load() const { return v.load(relaxed); }

 private:
  static constexpr auto relaxed = std::memory_order_relaxed;
  std::atomic<std::uint64_t> v{0};
};

// threadStats are the counts of one serving thread; only that thread writes them.
struct threadStats {
  // Answered counts an answer of the handler that took d. kind is below RequestKinds
  // (ResponseWriter::SetKind sees to it) and status between 100 and 999 (the Responder's
  // rule).
  void Answered(std::uint8_t kind, int status, std::chrono::nanoseconds d) {
    requests[kind][static_cast<std::size_t>(status - FirstStatus)].Add();
    std::size_t b = 0;
    while (b < DurationBounds.size() && d > DurationBounds[b]) ++b;
    durations[kind][b].Add();
    durationNanos[kind].Add(static_cast<std::uint64_t>(d.count()));
  }
  // Refused counts a request the server refused by itself with status.
  void Refused(int status) {
    requests[RefusedKind][static_cast<std::size_t>(status - FirstStatus)].Add();
  }
  // AddTo adds these counts to s.
  void AddTo(ServerStats& s) const;

  counter requests[RequestKinds][StatusCodes];
  counter durations[RequestKinds][DurationBuckets];
  counter durationNanos[RequestKinds];
  counter parked;
};

}  // namespace platform

#endif  // INTERNAL_PLATFORM_STATS_H_
