#include "internal/platform/log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// Defined in log.cpp: NewJSONLogger with the event clock replaced.
std::shared_ptr<Logger> newJSONLoggerWithClock(
    int fd, std::function<std::chrono::system_clock::time_point()> now);

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-08-24T18:44:58Z
constexpr system_clock::time_point fixedTime{std::chrono::seconds(1787597098)};

// scopedTimeZone sets TZ for one test and restores it afterwards.
class scopedTimeZone {
 public:
  explicit scopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~scopedTimeZone() {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved;
};

// captureFile is an unnamed temporary file whose content a test reads back.
class captureFile {
 public:
  captureFile() : file(std::tmpfile()) {}
  ~captureFile() {
    if (file != nullptr) std::fclose(file);
  }
  int fd() const { return fileno(file); }
  std::string contents() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd(), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* file;
};

std::string logOnce(system_clock::time_point t, const std::function<void(Logger&)>& event) {
  captureFile out;
  EXPECT_NE(out.fd(), -1);
  const auto logger = newJSONLoggerWithClock(out.fd(), [t] { return t; });
  event(*logger);
  return out.contents();
}

TEST(JSONLogger, Line) {
  scopedTimeZone utc("UTC0");
  const tessel::Error err = tessel::Error::New("write: broken pipe");
  const struct {
    std::string_view name;
    std::function<void(Logger&)> event;
    std::string_view want;
  } cases[] = {
      {"info with attributes in order",
       [](Logger& l) {
         l.Info("site started", {{"listen", "127.0.0.1:8092"}, {"version", "v1"}});
       },
       R"({"time":"2026-08-24T18:44:58Z","level":"INFO","msg":"site started",)"
       R"("listen":"127.0.0.1:8092","version":"v1"})"
       "\n"},
      {"no attributes", [](Logger& l) { l.Info("site stopped"); },
       R"({"time":"2026-08-24T18:44:58Z","level":"INFO","msg":"site stopped"})"
       "\n"},
      {"warn with an error attribute",
       [&](Logger& l) {
         l.Warn("write response", {{"path", "/docs/"}, {"error", err}});
       },
       R"({"time":"2026-08-24T18:44:58Z","level":"WARN","msg":"write response",)"
       R"("path":"/docs/","error":"write: broken pipe"})"
       "\n"},
      {"error",
       [](Logger& l) {
         l.Error("render not-found page", {{"error", "x"}});
       },
       R"({"time":"2026-08-24T18:44:58Z","level":"ERROR","msg":"render not-found page","error":"x"})"
       "\n"},
      {"repeated keys kept",
       [](Logger& l) {
         l.Log(Level::Info, "m", {{"k", "1"}, {"k", "2"}});
       },
       R"({"time":"2026-08-24T18:44:58Z","level":"INFO","msg":"m","k":"1","k":"2"})"
       "\n"},
      {"escaping",
       [](Logger& l) {
         l.Info("a\"b\\c", {{"path", std::string_view("/\n\r\t\b\f\x01\x1f\x7f\0", 10)}});
       },
       R"({"time":"2026-08-24T18:44:58Z","level":"INFO","msg":"a\"b\\c",)"
       R"("path":"/\n\r\t\b\f\u0001\u001f)"
       "\x7f"
       R"(\u0000"})"
       "\n"},
      {"UTF-8 kept, separators escaped",
       [](Logger& l) {
         l.Info("\u00E9\U0001F600", {{"k\u2028", "\u2029<&>"}});
       },
       "{\"time\":\"2026-08-24T18:44:58Z\",\"level\":\"INFO\",\"msg\":\"\u00E9\U0001F600\","
       R"("k\u2028":"\u2029<&>"})"
       "\n"},
      {"invalid UTF-8 replaced",
       [](Logger& l) {
         l.Info("m", {{"path", "/\xff\xC3(\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82"}});
       },
       R"({"time":"2026-08-24T18:44:58Z","level":"INFO","msg":"m",)"
       R"("path":"/\ufffd\ufffd(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"})"
       "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(logOnce(fixedTime, tc.event), tc.want);
  }
}

TEST(JSONLogger, Time) {
  const struct {
    std::string_view name;
    const char* tz;
    system_clock::time_point t;
    std::string_view want;
  } cases[] = {
      {"UTC", "UTC0", fixedTime, "2026-08-24T18:44:58Z"},
      {"nanoseconds", "UTC0", fixedTime + 123456789ns, "2026-08-24T18:44:58.123456789Z"},
      {"trailing zeros dropped", "UTC0", fixedTime + 120ms, "2026-08-24T18:44:58.12Z"},
      {"one nanosecond", "UTC0", fixedTime + 1ns, "2026-08-24T18:44:58.000000001Z"},
      {"east of UTC", "<+0130>-1:30", fixedTime + 5ms, "2026-08-24T20:14:58.005+01:30"},
      {"west of UTC across midnight", "<-07>7",
       system_clock::time_point(std::chrono::seconds(1767229200)), "2025-12-31T18:00:00-07:00"},
      {"before 1970", "UTC0", system_clock::time_point(-1500ms), "1969-12-31T23:59:58.5Z"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    scopedTimeZone zone(tc.tz);
    const std::string line = logOnce(tc.t, [](Logger& l) { l.Info("m"); });
    const std::string want =
        R"({"time":")" + std::string(tc.want) + R"(","level":"INFO","msg":"m"})" + "\n";
    EXPECT_EQ(line, want);
  }
}

TEST(JSONLogger, SystemClock) {
  captureFile out;
  NewJSONLogger(out.fd())->Info("m");
  const std::string line = out.contents();
  ASSERT_TRUE(line.starts_with(R"({"time":")")) << line;
  EXPECT_TRUE(line.ends_with(R"(","level":"INFO","msg":"m"})"
                             "\n"))
      << line;
}

// Concurrent events come out as whole lines, each exactly as one event would write it.
// Each line is longer than a pipe holds, so the kernel splits its writes and only the
// logger's own serialisation keeps lines apart. The reader is slower than the writers,
// so some lines are dropped; every loss is counted on a later line, and none is
// reported that did not happen.
TEST(JSONLogger, ConcurrentEventsDoNotInterleave) {
  scopedTimeZone utc("UTC0");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string all;
  std::thread reader([&all, in = fds[0]] {
    char buf[65536];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) != 0;) {
      if (n > 0) all.append(buf, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    close(in);
  });

  constexpr int threads = 6;
  constexpr int events = 20;
  constexpr int closing = 3;
  const std::string filler(100'000, 'x');
  std::uint64_t dropped = 0;
  {
    const auto logger = newJSONLoggerWithClock(fds[1], [] { return fixedTime; });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::string id = std::to_string(t);
        for (int i = 0; i < events; ++i) {
          logger->Warn("event", {{"thread", id}, {"filler", filler}});
        }
      });
    }
    for (std::thread& w : workers) w.join();
    // Closing events, once the reader has caught up, carry the count of the rest. The
    // first may still find part of a long line waiting to go out.
    for (int i = 0; i < closing; ++i) {
      std::this_thread::sleep_for(100ms);
      logger->Warn("last");
    }
    dropped = logger->Dropped();
  }
  close(fds[1]);  // the reader sees the end of the stream
  reader.join();

  const std::string prefix = R"({"time":"2026-08-24T18:44:58Z","level":"WARN","msg":)";
  int written = 0, closed = 0;
  long reported = 0;
  std::string lastLine;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string line = all.substr(start, end - start);
    start = end + 1;
    if (const std::size_t d = line.find(R"(,"dropped":")"); d != std::string::npos) {
      ASSERT_EQ(line.substr(line.size() - 2), "\"}");
      reported += std::stol(line.substr(d + 12, line.size() - d - 14));
      line = line.substr(0, d) + "}";
    }
    lastLine = line;
    if (line == prefix + R"("last"})") {
      ++closed;
      continue;
    }
    ++written;
    bool matched = false;
    for (int t = 0; t < threads && !matched; ++t) {
      matched = line == prefix + R"("event","thread":")" + std::to_string(t) + R"(","filler":")" +
                            filler + R"("})";
    }
    ASSERT_TRUE(matched) << "a broken line of " << line.size() << " bytes";
  }
  EXPECT_EQ(lastLine, prefix + R"("last"})");
  EXPECT_GT(written, 0);
  EXPECT_EQ(written + closed + reported, threads * events + closing);
  EXPECT_EQ(static_cast<std::uint64_t>(reported), dropped);  // the running total agrees
}

// A reader that stops reading must not hold up the events: with the pipe or socket
// full, events return at once and are dropped, and the first line that goes out once
// the reader drains says how many were lost.
TEST(JSONLogger, StalledReaderDropsAndCounts) {
  scopedTimeZone utc("UTC0");
  const struct {
    std::string_view name;
    bool socket;
  } cases[] = {{"pipe", false}, {"socket", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fds[2];
    ASSERT_EQ(tc.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    const int in = fds[0];
    const int out = fds[1];
    // Fill the stream until it takes no more.
    const int flags = fcntl(out, F_GETFL);
    ASSERT_EQ(fcntl(out, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string chunk(4096, 'f');
    while (write(out, chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(fcntl(out, F_SETFL, flags), 0);

    const auto logger = newJSONLoggerWithClock(out, [] { return fixedTime; });
    for (int i = 0; i < 3; ++i) logger->Warn("stalled");
    EXPECT_EQ(logger->Dropped(), 3u);

    ASSERT_EQ(fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK), 0);
    char buf[65536];
    while (read(in, buf, sizeof buf) > 0) {
    }
    logger->Info("drained");
    std::string got;
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) got.append(buf, n);
    EXPECT_EQ(got, R"({"time":"2026-08-24T18:44:58Z","level":"INFO","msg":"drained","dropped":"3"})"
                   "\n");
    EXPECT_EQ(logger->Dropped(), 3u);  // a total: the line that reports the loss resets nothing
    close(in);
    close(out);
  }
}

// Events sent to a closed descriptor are dropped, and nothing else happens.
TEST(JSONLogger, ClosedDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  const auto logger = newJSONLoggerWithClock(fds[1], [] { return fixedTime; });
  logger->Error("nowhere to go");
  logger->Info("still nowhere");
  EXPECT_EQ(logger->Dropped(), 2u);
}

// The discard logger stands in where no log is wanted, so it must not fall back to a
// standard stream: events of every level leave both empty.
TEST(DiscardLogger, WritesNothing) {
  captureFile out, err;
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  ASSERT_GE(savedOut, 0);
  ASSERT_GE(savedErr, 0);
  dup2(out.fd(), STDOUT_FILENO);
  dup2(err.fd(), STDERR_FILENO);
  const auto logger = NewDiscardLogger();
  logger->Info("site started", {{"addr", "127.0.0.1:8080"}});
  logger->Warn("descriptor limit not raised");
  logger->Error("render tutorial page", {{"path", "/docs/tutorial/"}, {"error", "x"}});
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  EXPECT_EQ(out.contents(), "");
  EXPECT_EQ(err.contents(), "");
}

}  // namespace
}  // namespace platform
