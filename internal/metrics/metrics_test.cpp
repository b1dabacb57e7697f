/*
 * Pins the exposition text and the handler's answers to exact expected values. sample supplies one
 * fixed snapshot, and lines splits the text so that tests can compare samples or walk the format
 * line by line. The Exposition tests cover a filled snapshot, an empty one, declared statuses and
 * label escaping. The Handler test goes through serve, which runs a request against a
 * platform::Responder and returns the header block and body, and it counts snapshots to show when
 * one is taken.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/platform/response.h"
#include "internal/version/version.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

// Positions match the first index of Requests and Durations: 0 is refused, 1 is page. The names k2
// to k7 fill the remaining places, and later tests use k2 as a kind that declares no statuses.
const KindNames kinds = {"refused", "page", "k2", "k3", "k4", "k5", "k6", "k7"};

// Gives the same figures on each call, so a text built from one call can be compared with the
// handler's answer built from another.
Snapshot sample() {
  Snapshot s;
  platform::ServerStats& v = s.Server;
  // The columns of Requests start at FirstStatus, so subtracting it turns a status code into its
  // index.
  v.Requests[0][400 - platform::FirstStatus] = 1;
  v.Requests[0][503 - platform::FirstStatus] = 2;
  v.Requests[1][200 - platform::FirstStatus] = 3;
  v.Requests[1][304 - platform::FirstStatus] = 1;
  v.Durations[1][0] = 2;                              // up to 25 µs
  v.Durations[1][5] = 1;                              // up to 1 ms
  v.Durations[1][platform::DurationBuckets - 1] = 1;  // over 1 s
  // Set apart from the buckets above, since the exposition copies this sum and does not work it
  // out from them; it prints as 1.234567891.
  v.DurationSum[1] = 1'234'567'891ns;
  v.OpenConnections = 5;
  v.ParkedConnections = 2;
  v.AcceptedConnections = 9;
  v.AcceptFailures = 1;
  v.HeadBudgetUsed = 4096;
  // 32 MiB, which must print as 33554432.
  v.HeadBudgetLimit = 32 << 20;
  s.LogLinesDropped = 7;
  s.TutorialRenders = 4;
  s.Ready = true;
  // The half second shows that a fraction survives: the text must say 1767225600.5.
  s.Started = std::chrono::system_clock::time_point(1'767'225'600'500ms);
  s.Process = {.CPUTime = 2'500'000'000ns,
               .ResidentBytes = 12 << 20,
               .OpenDescriptors = 11,
               .MaxDescriptors = 65536};
  return s;
}

// Splits text into lines without their line feeds. A last line that lacks its line feed fails the
// test and is left out of the result; empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated last line";
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The samples, in order: request counts by kind then status, only those above zero; the
// histogram of a kind that was timed, cumulative; then one sample per gauge and counter.
TEST(Exposition, Samples) {
  std::vector<std::string> samples;
  for (const std::string& line : lines(Exposition(sample(), kinds))) {
    if (!line.starts_with('#')) samples.push_back(line);
  }
  const std::string d = "quorra_vesk_site_http_request_duration_seconds";
  // The bucket lines follow from the three filled buckets: 2 from the first bound, 3 from 0.001
  // on, and 4 at +Inf, where the duration over one second joins. The build_info labels are taken
  // from the version and identity headers, so a change there needs no edit here.
  const std::vector<std::string> want = {
      R"(quorra_vesk_site_http_requests_total{kind="refused",code="400"} 1)",
      R"(quorra_vesk_site_http_requests_total{kind="refused",code="503"} 2)",
      R"(quorra_vesk_site_http_requests_total{kind="page",code="200"} 3)",
      R"(quorra_vesk_site_http_requests_total{kind="page",code="304"} 1)",
      d + R"(_bucket{kind="page",le="0.000025"} 2)",
      d + R"(_bucket{kind="page",le="0.00005"} 2)",
      d + R"(_bucket{kind="page",le="0.0001"} 2)",
      d + R"(_bucket{kind="page",le="0.00025"} 2)",
      d + R"(_bucket{kind="page",le="0.0005"} 2)",
      d + R"(_bucket{kind="page",le="0.001"} 3)",
      d + R"(_bucket{kind="page",le="0.0025"} 3)",
      d + R"(_bucket{kind="page",le="0.005"} 3)",
      d + R"(_bucket{kind="page",le="0.01"} 3)",
      d + R"(_bucket{kind="page",le="0.025"} 3)",
      d + R"(_bucket{kind="page",le="0.05"} 3)",
      d + R"(_bucket{kind="page",le="0.1"} 3)",
      d + R"(_bucket{kind="page",le="0.25"} 3)",
      d + R"(_bucket{kind="page",le="1"} 3)",
      d + R"(_bucket{kind="page",le="+Inf"} 4)",
      d + R"(_sum{kind="page"} 1.234567891)",
      d + R"(_count{kind="page"} 4)",
      "quorra_vesk_site_open_connections 5",
      "quorra_vesk_site_parked_connections 2",
      "quorra_vesk_site_connections_accepted_total 9",
      "quorra_vesk_site_accept_failures_total 1",
      "quorra_vesk_site_head_budget_used_bytes 4096",
      "quorra_vesk_site_head_budget_limit_bytes 33554432",
      "quorra_vesk_site_log_lines_dropped_total 7",
      "quorra_vesk_site_tutorial_renders_total 4",
      "quorra_vesk_site_ready 1",
      "quorra_vesk_site_build_info{version=\"" + std::string(version::Version) + "\",commit=\"" +
          std::string(version::Commit) + "\",release=\"" + std::string(identity::Release) + "\"} 1",
      "process_start_time_seconds 1767225600.5",
      "process_cpu_seconds_total 2.5",
      "process_resident_memory_bytes 12582912",
      "process_open_fds 11",
      "process_max_fds 65536",
  };
  EXPECT_EQ(samples, want);
}

// Every metric has one HELP line, then its TYPE line, then its samples and nothing else;
// counters end in _total, and the type matches the samples' names.
TEST(Exposition, EachMetricIsDescribedOnceBeforeItsSamples) {
  const std::vector<std::string> all = lines(Exposition(sample(), kinds));
  std::map<std::string, std::string> types;
  std::string current, type;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& line = all[i];
    SCOPED_TRACE(line);
    if (line.starts_with("# HELP ")) {
      // The name starts after the seven characters of "# HELP " and ends at the next space.
      current = line.substr(7, line.find(' ', 7) - 7);
      ASSERT_LT(i + 1, all.size());
      // The trailing space keeps a longer name that merely begins with current from matching.
      const std::string typeLine = "# TYPE " + current + " ";
      ASSERT_TRUE(all[i + 1].starts_with(typeLine)) << all[i + 1];
      type = all[i + 1].substr(typeLine.size());
      EXPECT_TRUE(types.emplace(current, type).second) << "described twice";
      // Steps over the TYPE line just checked; the loop's own increment then moves on to the line
      // after it.
      ++i;
      continue;
    }
    ASSERT_FALSE(line.starts_with('#'));
    ASSERT_FALSE(current.empty()) << "a sample before any HELP line";
    // A sample's name ends at its labels or, without any, at the space before the value.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    if (type == "histogram") {
      EXPECT_TRUE(name == current + "_bucket" || name == current + "_sum" ||
                  name == current + "_count");
    } else {
      EXPECT_EQ(name, current);
    }
    // Checked both ways: a counter must end in _total, and a sample of another type must not.
    EXPECT_EQ(type == "counter", name.ends_with("_total"));
  }
  // Two request metrics, ten more for the site, the process start time and the four process
  // figures that sample fills in. A metric added to Exposition changes this number.
  EXPECT_EQ(types.size(), 17u);
}

// An empty snapshot still describes every metric, and shows no request series.
TEST(Exposition, NothingCountedYet) {
  Snapshot s;
  // With no codes passed, the default declares no status, so zero counts stay hidden.
  const std::string text = Exposition(s, kinds);
  EXPECT_EQ(text.find("quorra_vesk_site_http_requests_total{"), std::string::npos);
  EXPECT_EQ(text.find("_bucket{"), std::string::npos);
  EXPECT_NE(text.find("\n# TYPE quorra_vesk_site_http_request_duration_seconds histogram\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nquorra_vesk_site_open_connections 0\n"), std::string::npos);
  // A default Started is the epoch of the clock, hence 0.
  EXPECT_NE(text.find("\nprocess_start_time_seconds 0\n"), std::string::npos);
}

// The counts of the statuses each kind declares are there from the start, at 0, with the
// durations of those kinds; a count that is not declared shows once it moves, and a
// process figure the kernel did not give is left out.
TEST(Exposition, DeclaredSeriesStartAtZero) {
  // KindCodes holds spans, which do not own their elements, so these arrays must stay alive while
  // codes is used.
  const int refusedCodes[] = {400, 503};
  const int pageCodes[] = {200, 304};
  // Kinds not assigned below keep an empty span, which declares nothing.
  KindCodes codes{};
  codes[0] = refusedCodes;
  codes[1] = pageCodes;
  Snapshot s;
  // k2 declares nothing, so its count shows only because it is above zero. It has no timed
  // requests either, and so adds no histogram lines.
  s.Server.Requests[2][200 - platform::FirstStatus] = 4;
  std::vector<std::string> samples;
  for (const std::string& line : lines(Exposition(s, kinds, codes))) {
    // This prefix takes in both request metrics, the counts and the durations.
    if (line.starts_with("quorra_vesk_site_http_request")) samples.push_back(line);
  }
  const std::string d = "quorra_vesk_site_http_request_duration_seconds";
  // Guards the iterator arithmetic below, which needs at least five samples. The counts come first
  // because Exposition writes them before the durations.
  ASSERT_GE(samples.size(), 5u);
  const std::vector<std::string> counts(samples.begin(), samples.begin() + 5);
  const std::vector<std::string> wantCounts = {
      R"(quorra_vesk_site_http_requests_total{kind="refused",code="400"} 0)",
      R"(quorra_vesk_site_http_requests_total{kind="refused",code="503"} 0)",
      R"(quorra_vesk_site_http_requests_total{kind="page",code="200"} 0)",
      R"(quorra_vesk_site_http_requests_total{kind="page",code="304"} 0)",
      R"(quorra_vesk_site_http_requests_total{kind="k2",code="200"} 4)",
  };
  EXPECT_EQ(counts, wantCounts);
  // Two kinds with declared statuses, each with every bucket, its sum and its count.
  EXPECT_EQ(samples.size(), 5 + 2 * (platform::DurationBuckets + 2));
  EXPECT_NE(std::ranges::find(samples, d + R"(_count{kind="page"} 0)"), samples.end());
  EXPECT_NE(std::ranges::find(samples, d + R"(_bucket{kind="refused",le="+Inf"} 0)"),
            samples.end());
  const std::string text = Exposition(s, kinds, codes);
  EXPECT_EQ(text.find("process_cpu_seconds_total"), std::string::npos);
  EXPECT_EQ(text.find("process_open_fds"), std::string::npos);
}

// Uses a kind name with a double quote, a backslash and a line feed. The line feed must come out
// as a backslash and the letter n, or it would split the sample across two lines.
TEST(Exposition, LabelValuesAreEscaped) {
  Snapshot s;
  s.Server.Requests[2][200 - platform::FirstStatus] = 1;
  KindNames odd = kinds;
  odd[2] = "a\"b\\c\nd";
  EXPECT_NE(
      Exposition(s, odd).find(
          "\nquorra_vesk_site_http_requests_total{kind=\"a\\\"b\\\\c\\nd\",code=\"200\"} 1\n"),
      std::string::npos);
}

// answer is the whole answer of the handler to one request, as the server sends it.
struct answer {
  std::string head, body;
};

// Runs h on one request and gathers the answer. The Responder is told about HEAD separately from
// the request's own method, so both are set from the same argument. Finish comes after ServeHTTP,
// and the returned body is joined from the segments it gives.
answer serve(const Handler& h, std::string_view method, std::string_view path) {
  platform::Header header;
  std::string head, body;
  platform::Responder w(header, head, body, method == "HEAD");
  platform::Request r;
  r.Method = method;
  r.Path = std::string(path);
  r.RawPath = path;
  h.ServeHTTP(w, r);
  platform::DateCache date;
  std::string sent;
  platform::Responder::Segments segments;
  for (const platform::BodySegment& s : w.Finish(date, true, false, segments)) sent += s.Bytes;
  // The Date field is the only one that changes from one answer to the next.
  const std::size_t at = head.find("Date: ");
  // Skips the six characters of "Date: " and puts D in place of the 29 characters of an HTTP date,
  // so whole header blocks can be compared.
  if (at != std::string::npos) head.replace(at + 6, 29, "D");
  return {head, sent};
}

TEST(Handler, AnswersOnlyGetAndHeadOfMetrics) {
  int scrapes = 0;
  // scrapes is captured by reference, so the loop below can reset the counter for each case while
  // one handler serves them all.
  const Handler h(
      [&scrapes] {
        ++scrapes;
        return sample();
      },
      kinds);
  const std::string exposition = Exposition(sample(), kinds);
  const std::string length = std::to_string(exposition.size());
  const std::string plain =
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n";
  // The expected lengths include the line feed: 10 for "not found" and 19 for "method not
  // allowed". The HEAD case expects the length of the full exposition with an empty body.
  const struct {
    std::string_view name, method, path;
    std::string head, body;
    int scrapes;
  } cases[] = {
      {"get", "GET", "/metrics",
       "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
           length + "\r\nDate: D\r\n\r\n",
       exposition, 1},
      {"head", "HEAD", "/metrics",
       "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
           length + "\r\nDate: D\r\n\r\n",
       "", 1},
      {"post", "POST", "/metrics",
       "HTTP/1.1 405 Method Not Allowed\r\nCache-Control: no-store\r\n"
       "X-Content-Type-Options: nosniff\r\nAllow: GET, HEAD\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\nDate: D\r\n\r\n",
       "method not allowed\n", 0},
      {"root", "GET", "/",
       "HTTP/1.1 404 Not Found\r\n" + plain + "Content-Length: 10\r\nDate: D\r\n\r\n",
       "not found\n", 0},
      {"trailing slash", "GET", "/metrics/",
       "HTTP/1.1 404 Not Found\r\n" + plain + "Content-Length: 10\r\nDate: D\r\n\r\n",
       "not found\n", 0},
      {"a public page", "GET", "/docs/",
       "HTTP/1.1 404 Not Found\r\n" + plain + "Content-Length: 10\r\nDate: D\r\n\r\n",
       "not found\n", 0},
      {"post elsewhere", "POST", "/healthz",
       "HTTP/1.1 404 Not Found\r\n" + plain + "Content-Length: 10\r\nDate: D\r\n\r\n",
       "not found\n", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    scrapes = 0;
    const answer got = serve(h, tc.method, tc.path);
    EXPECT_EQ(got.head, tc.head);
    EXPECT_EQ(got.body, tc.body);
    // Shows that refused requests take no snapshot, and that HEAD takes one just as GET does.
    EXPECT_EQ(scrapes, tc.scrapes);
  }
}

}  // namespace
}  // namespace metrics
