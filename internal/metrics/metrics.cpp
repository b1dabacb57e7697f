/*
 * Turns a snapshot of the server's and the process's counts into the text a metrics scraper reads,
 * and answers HTTP requests for it. Handler::ServeHTTP settles path and method first, then takes a
 * snapshot and passes it to Exposition, which appends one metric after another to a single string.
 * The family lines of a metric go out before its samples, as the format expects. Integer counts
 * and nanosecond durations go to two overloads of sample, and the second writes its value in
 * seconds.
 */
#include "internal/metrics/metrics.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "internal/identity/identity.h"
#include "internal/platform/timefmt.h"
#include "internal/version/version.h"

namespace metrics {
namespace {

using platform::DurationBounds;
using platform::DurationBuckets;

constexpr std::string_view requestsTotal = "quorra_vesk_site_http_requests_total";
constexpr std::string_view requestDuration = "quorra_vesk_site_http_request_duration_seconds";

// Holds views, so the strings behind name and value must stay alive until the sample is written.
struct label {
  std::string_view name, value;
};

// appendEscaped writes s with a backslash before each backslash and, when quoted, each
// double quote, and a line feed as "\n": the escaping of label values (quoted) and of
// HELP texts.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  for (const char c : s) {
    if (c == '\\' || (quoted && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// family writes the HELP and TYPE lines of the metric name.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// sampleName writes the name of a sample and its labels, up to the value.
void sampleName(std::string& out, std::string_view name, std::initializer_list<label> labels) {
  out += name;
  if (labels.size() != 0) {
    // The separator starts as the opening brace and becomes a comma after the first label, so kind
    // and le give {kind="page",le="1"}.
    char sep = '{';
    for (const label& l : labels) {
      out += sep;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
      sep = ',';
    }
    out += '}';
  }
  out += ' ';
}

void sample(std::string& out, std::string_view name, std::initializer_list<label> labels,
            std::uint64_t value) {
  sampleName(out, name, labels);
  out += std::to_string(value);
  out += '\n';
}

// The type of the value picks this overload for durations, so 2500000000 ns is written as 2.5.
void sample(std::string& out, std::string_view name, std::initializer_list<label> labels,
            std::chrono::nanoseconds seconds) {
  sampleName(out, name, labels);
  platform::appendSeconds(out, seconds);
  out += '\n';
}

// scalar writes a metric of one unlabelled sample.
void scalar(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::uint64_t value) {
  family(out, name, type, help);
  sample(out, name, {}, value);
}

void requests(std::string& out, const platform::ServerStats& s, const KindNames& kinds,
              const KindCodes& codes) {
  family(out, requestsTotal, "counter",
         "Requests by kind of answer and status code; kind \"refused\" holds what the "
         "server refused by itself (400, 414, 431, 503 for a spent head budget) and the "
         "handler's 421 and 405.");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (std::size_t i = 0; i < platform::StatusCodes; ++i) {
      const int status = platform::FirstStatus + static_cast<int>(i);
      // A zero count is written only when codes[k] declares its status. With 200 and 304 declared
      // and three 200 answers counted, 200 shows 3, 304 shows 0 and an unused 500 has no line.
      if (s.Requests[k][i] == 0 && std::ranges::find(codes[k], status) == codes[k].end()) {
        continue;
      }
      const std::string code = std::to_string(status);
      sample(out, requestsTotal, {{"kind", kinds[k]}, {"code", code}}, s.Requests[k][i]);
    }
  }
}

void durations(std::string& out, const platform::ServerStats& s, const KindNames& kinds,
               const KindCodes& codes) {
  family(out, requestDuration, "histogram",
         "Time from the end of a request's header block to its answer's handing to the "
         "socket, by kind; the server's own refusals are not timed.");
  const std::string bucket = std::string(requestDuration) + "_bucket";
  const std::string sum = std::string(requestDuration) + "_sum";
  const std::string count = std::string(requestDuration) + "_count";
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::uint64_t seen = 0;
    // The total is needed before the first bucket line: it decides whether the kind is shown at
    // all, and it is the _count value below.
    for (std::size_t b = 0; b < DurationBuckets; ++b) seen += s.Durations[k][b];
    if (seen == 0 && codes[k].empty()) continue;
    std::uint64_t within = 0;
    for (std::size_t b = 0; b < DurationBuckets; ++b) {
      // The stored buckets count separate ranges, while the format wants each to include the
      // smaller ones: stored 2, 0, 1 are written as 2, 2, 3. The last bucket line therefore equals
      // _count, as both add up the same buckets.
      within += s.Durations[k][b];
      // Past the last bound the label stays +Inf, the bucket for durations above every bound.
      std::string le = "+Inf";
      if (b < DurationBounds.size()) {
        le.clear();
        platform::appendSeconds(le, DurationBounds[b]);
      }
      sample(out, bucket, {{"kind", kinds[k]}, {"le", le}}, within);
    }
    sample(out, sum, {{"kind", kinds[k]}}, s.DurationSum[k]);
    sample(out, count, {{"kind", kinds[k]}}, seen);
  }
}

// process writes the standard process metrics that the snapshot holds.
void process(std::string& out, const ProcessFigures& p) {
  // Each figure is optional, and its description is left out together with its sample. CPU time is
  // written in two steps because scalar takes an integer, which would not reach the overload for
  // seconds.
  if (p.CPUTime) {
    family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
    sample(out, "process_cpu_seconds_total", {}, *p.CPUTime);
  }
  if (p.ResidentBytes) {
    scalar(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           *p.ResidentBytes);
  }
  if (p.OpenDescriptors) {
    scalar(out, "process_open_fds", "gauge", "Number of open file descriptors.",
           *p.OpenDescriptors);
  }
  if (p.MaxDescriptors) {
    scalar(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           *p.MaxDescriptors);
  }
}

}  // namespace

std::string Exposition(const Snapshot& s, const KindNames& kinds, const KindCodes& codes) {
  const platform::ServerStats& srv = s.Server;
  std::string out;
  // Room to save reallocations while the text grows, not a limit on its length.
  out.reserve(16384);
  requests(out, srv, kinds, codes);
  durations(out, srv, kinds, codes);
  scalar(out, "quorra_vesk_site_open_connections", "gauge", "Client connections open.",
         srv.OpenConnections);
  scalar(out, "quorra_vesk_site_parked_connections", "gauge",
         "Kept-alive connections waiting for their next request.", srv.ParkedConnections);
  scalar(out, "quorra_vesk_site_connections_accepted_total", "counter", "Connections accepted.",
         srv.AcceptedConnections);
  scalar(out, "quorra_vesk_site_accept_failures_total", "counter",
         "Accepts that failed for want of descriptors or memory, and were retried.",
         srv.AcceptFailures);
  scalar(out, "quorra_vesk_site_head_budget_used_bytes", "gauge",
         "Memory held for large request heads, beyond each connection's first block.",
         srv.HeadBudgetUsed);
  scalar(out, "quorra_vesk_site_head_budget_limit_bytes", "gauge",
         "The memory for large request heads past which requests are refused with 503.",
         srv.HeadBudgetLimit);
  scalar(out, "quorra_vesk_site_log_lines_dropped_total", "counter",
         "Log lines lost because the reader of standard error had no room for them.",
         s.LogLinesDropped);
  scalar(out, "quorra_vesk_site_tutorial_renders_total", "counter", "Live tutorial renders.",
         s.TutorialRenders);
  scalar(out, "quorra_vesk_site_ready", "gauge",
         "1 while the site is ready to serve, 0 once it drains: what /readyz answers.",
         s.Ready ? 1 : 0);
  family(out, "quorra_vesk_site_build_info", "gauge",
         "The site's version and commit, and the engine release its pages present.");
  // The information is in the labels; the value is a constant 1.
  sample(
      out, "quorra_vesk_site_build_info",
      {{"version", version::Version}, {"commit", version::Commit}, {"release", identity::Release}},
      1);
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch in seconds.");
  // The cast gives nanoseconds whatever the tick of the system clock, and so selects the overload
  // that writes seconds: 1767225600500 ms after the epoch becomes 1767225600.5.
  sample(out, "process_start_time_seconds", {},
         std::chrono::duration_cast<std::chrono::nanoseconds>(s.Started.time_since_epoch()));
  process(out, s.Process);
  return out;
}

// The path is checked before the method, so a POST to another path gets 404, not 405. take is
// called only once both checks have passed, so a refused request costs no snapshot.
void Handler::ServeHTTP(platform::ResponseWriter& w, const platform::Request& r) const {
  platform::Header& h = w.Headers();
  h.SetStatic("Cache-Control", "no-store");
  h.SetStatic("X-Content-Type-Options", "nosniff");
  // Sends a short plain answer. Its callers pass string literals, which last for the whole
  // program, so the body can go through WriteStatic. HEAD gets the same status and Content-Length
  // as other methods, but no body.
  const auto text = [&](int status, std::string_view body) {
    h.SetStatic("Content-Type", "text/plain; charset=utf-8");
    h.Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    if (r.Method != "HEAD") (void)w.WriteStatic(body);  // the answer is decided already
  };
  if (r.Path != Path) {
    text(404, "not found\n");
    return;
  }
  if (r.Method != "GET" && r.Method != "HEAD") {
    // HTTP requires a 405 answer to name the permitted methods in Allow.
    h.SetStatic("Allow", "GET, HEAD");
    text(405, "method not allowed\n");
    return;
  }
  // HEAD builds the full text as well, because its Content-Length is the length of that text.
  const std::string body = Exposition(take(), names, known);
  h.SetStatic("Content-Type", ContentType);
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(body);  // copied: body ends with this call
}

}  // namespace metrics
