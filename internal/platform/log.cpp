#include "internal/platform/log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "internal/platform/timefmt.h"
#include "tessel/text.h"

namespace platform {

// jsonClock returns the time of an event. Tests substitute a fixed one through
// newJSONLoggerWithClock, which is deliberately not in log.h.
using jsonClock = std::function<std::chrono::system_clock::time_point()>;

std::shared_ptr<Logger> newJSONLoggerWithClock(int fd, jsonClock now);

namespace {

// appendTime writes t in RFC 3339 form in the process's local time zone, with up to nine
// fractional digits.
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  const time_t whole =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm local {};
  long offset = 0;  // east of UTC, in seconds; UTC when the zone cannot be read
  if (localtime_r(&whole, &local) != nullptr) offset = local.tm_gmtoff;
  appendRFC3339(out, t, std::chrono::seconds(offset), 9);
}

// appendJSONString writes s as a JSON string. Bytes that are not valid UTF-8 become
// U+FFFD, so every line is valid JSON whatever the attributes hold; U+2028 and U+2029
// are escaped because JavaScript source does not allow them raw in strings.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c >= 0x80) {
      const tessel::decodedRune d = tessel::decodeRune(s);
      if (!d.valid) {
        out += "\\ufffd";
      } else if (d.rune == 0x2028) {
        out += "\\u2028";
      } else if (d.rune == 0x2029) {
        out += "\\u2029";
      } else {
        out += s.substr(0, d.size);
      }
      s.remove_prefix(d.size);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          tessel::appendHex(out, c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
    s.remove_prefix(1);
  }
  out += '"';
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// lineSink writes whole lines to a descriptor without ever waiting for its reader. A
// reader that stalls (a full pipe, a journal that fell behind) must not stop serving,
// start-up or shutdown, so a line that cannot go out at once is refused, and the caller
// counts it. A line that went out only in part is finished before any other, so lines
// never interleave or break.
class lineSink {
 public:
  explicit lineSink(int fd) : target(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;  // closed: every write fails, harmlessly
    if (S_ISSOCK(st.st_mode)) {
      mode = how::send;
    } else if (S_ISREG(st.st_mode)) {
      mode = how::plain;  // a file has no reader to wait for; keep its position and flags
    } else {
      // A pipe or terminal is shared with other processes, so its flags are not ours to
      // change; a descriptor of our own for the same object can be non-blocking.
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (own >= 0) {
        target = own;
        owned = true;
        mode = how::plain;
      } else {
        mode = how::polled;
      }
    }
  }
  // A line begun must end, or the reader is left with a broken one: at the end, wait a
  // little for room to finish it, though never long.
  ~lineSink() {
    for (int tries = 0; tries < 10 && !pending.empty() && !flushPending(); ++tries) {
      pollfd p{target, POLLOUT, 0};
      (void)::poll(&p, 1, 50);
    }
    if (owned) ::close(target);
  }
  lineSink(const lineSink&) = delete;
  lineSink& operator=(const lineSink&) = delete;

  // Write reports whether line was accepted: written, or begun with its rest kept to go
  // out first next time.
  bool Write(std::string_view line) {
    if (!pending.empty() && !flushPending()) return false;
    const ssize_t n = writeSome(line);
    if (n <= 0) return false;
    pending.assign(line.substr(static_cast<std::size_t>(n)));
    return true;
  }

 private:
  enum class how { plain, send, polled };

  bool flushPending() {
    const ssize_t n = writeSome(pending);
    if (n <= 0) return false;
    pending.erase(0, static_cast<std::size_t>(n));
    return pending.empty();
  }

  // writeSome writes as much of s as the descriptor takes now: the count, or -1 when it
  // takes nothing.
  ssize_t writeSome(std::string_view s) {
    std::size_t done = 0;
    while (done < s.size()) {
      if (mode == how::polled) {
        // Without a descriptor of our own, write only when the reader has made room; a
        // line longer than that room may still wait.
        pollfd p{target, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) break;
      }
      const std::string_view rest = s.substr(done);
      const ssize_t n = mode == how::send
                            ? ::send(target, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                            : ::write(target, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done == 0 ? -1 : static_cast<ssize_t>(done);
  }

  int target;
  bool owned = false;
  how mode = how::plain;
  std::string pending;
};

class jsonLogger final : public Logger {
 public:
  jsonLogger(int out, jsonClock clock) : sink(out), now(std::move(clock)) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) override {
    std::string line = R"({"time":")";
    appendTime(line, now());
    line += R"(","level":")";
    line += levelName(level);
    line += R"(","msg":)";
    appendJSONString(line, msg);
    for (const Attr& a : attrs) {
      line += ',';
      appendJSONString(line, a.key);
      line += ':';
      appendJSONString(line, a.value);
    }
    write(std::move(line));
  }

  std::uint64_t Dropped() const override { return droppedTotal.load(std::memory_order_relaxed); }

 private:
  // write sends the line under the lock, so lines from different threads never
  // interleave. A line the sink refuses is dropped and counted; the next line that goes
  // out says how many were lost before it, as "dropped".
  void write(std::string line) {
    std::lock_guard lock(mu);
    if (dropped > 0) {
      line += R"(,"dropped":")";
      line += std::to_string(dropped);
      line += '"';
    }
    line += "}\n";
    if (sink.Write(line)) {
      dropped = 0;
    } else {
      ++dropped;
      // Written under the lock only, read by anyone.
      droppedTotal.store(droppedTotal.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    }
  }

  std::mutex mu;
  lineSink sink;
  std::uint64_t dropped = 0;
  std::atomic<std::uint64_t> droppedTotal{0};
  const jsonClock now;
};

class discardLogger final : public Logger {
 public:
  void Log(Level, std::string_view, std::initializer_list<Attr>) override {}
};

}  // namespace

std::shared_ptr<Logger> newJSONLoggerWithClock(int fd, jsonClock now) {
  return std::make_shared<jsonLogger>(fd, std::move(now));
}

std::shared_ptr<Logger> NewJSONLogger(int fd) {
  return newJSONLoggerWithClock(fd, [] { return std::chrono::system_clock::now(); });
}

std::shared_ptr<Logger> NewDiscardLogger() { return std::make_shared<discardLogger>(); }

}  // namespace platform
