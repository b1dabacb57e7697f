/*
 * Adds one thread's counts into a caller's totals, kind by kind; it adds rather than assigns, so
 * calling it per thread sums them.
 */
#include "internal/platform/stats.h"

namespace platform {

void threadStats::AddTo(ServerStats& s) const {
  for (std::size_t k = 0; k < RequestKinds; ++k) {
    for (std::size_t i = 0; i < StatusCodes; ++i) s.Requests[k][i] += requests[k][i].Load();
    for (std::size_t b = 0; b < DurationBuckets; ++b) s.Durations[k][b] += durations[k][b].Load();
    s.DurationSum[k] += std::chrono::nanoseconds(durationNanos[k].Load());
  }
  s.ParkedConnections += parked.Load();
}

}  // namespace platform
