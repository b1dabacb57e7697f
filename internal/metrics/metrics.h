#ifndef INTERNAL_METRICS_METRICS_H_
#define INTERNAL_METRICS_METRICS_H_

// The operator's view of a running site: its counts in the text exposition format that
// metric scrapers read (version 0.0.4), served on a listener of its own.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/metrics/process.h"
#include "internal/platform/http.h"
#include "internal/platform/stats.h"

namespace metrics {

// ContentType is the media type of the exposition.
inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";

// Path is the one path the metrics listener answers.
inline constexpr std::string_view Path = "/metrics";

// KindNames names the request kinds of platform::ServerStats by index.
using KindNames = std::array<std::string_view, platform::RequestKinds>;

// KindCodes lists, for each request kind by index, the statuses it can answer with.
using KindCodes = std::array<std::span<const int>, platform::RequestKinds>;

// Snapshot is what one scrape shows: the public server's counts and the process's own.
struct Snapshot {
  platform::ServerStats Server;
  std::uint64_t LogLinesDropped = 0;
  std::uint64_t TutorialRenders = 0;
  std::chrono::system_clock::time_point Started{};
  // Ready is what /readyz answers: true until the drain begins.
  bool Ready = false;
  ProcessFigures Process;
};

// Exposition writes s in the text exposition format, each metric with its HELP and TYPE
// lines. The request count of each kind and status in codes, and the durations of each
// kind with a status there, are shown from the start, at 0, so that a rate or an increase
// over them sees their first event; any other count or kind's durations appear once above
// zero. A process figure that is absent is left out.
std::string Exposition(const Snapshot& s, const KindNames& kinds, const KindCodes& codes = {});

// Handler answers GET and HEAD of Path with the exposition of a snapshot taken for each
// request, other methods there with 405, and any other path with 404.
class Handler final : public platform::Handler {
 public:
  // snapshot is called from the metrics listener's thread, once per scrape.
  Handler(std::function<Snapshot()> snapshot, const KindNames& kinds, const KindCodes& codes = {})
      : take(std::move(snapshot)), names(kinds), known(codes) {}
  void ServeHTTP(platform::ResponseWriter& w, const platform::Request& r) const override;

 private:
  std::function<Snapshot()> take;
  KindNames names;
  KindCodes known;
};

}  // namespace metrics

#endif  // INTERNAL_METRICS_METRICS_H_
