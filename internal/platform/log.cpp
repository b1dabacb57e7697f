#include "internal/platform/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "internal/platform/text.h"

namespace platform {

// jsonClock returns the time of an event. Tests substitute a fixed one through
// newJSONLoggerWithClock, which is deliberately not in log.h.
using jsonClock = std::function<std::chrono::system_clock::time_point()>;

std::shared_ptr<Logger> newJSONLoggerWithClock(int fd, jsonClock now);

namespace {

void appendDigits(std::string& out, long value, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) out += digits[--n];
}

// appendTime writes t in RFC 3339 form in the process's local time zone: the fraction of
// a second with trailing zeros dropped (none when it is zero), and "Z" for UTC.
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t whole = static_cast<time_t>(secs);
  struct tm local {};
  if (localtime_r(&whole, &local) == nullptr) {
    gmtime_r(&whole, &local);
    local.tm_gmtoff = 0;
  }
  appendDigits(out, local.tm_year + 1900L, 4);
  out += '-';
  appendDigits(out, local.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, local.tm_mday, 2);
  out += 'T';
  appendDigits(out, local.tm_hour, 2);
  out += ':';
  appendDigits(out, local.tm_min, 2);
  out += ':';
  appendDigits(out, local.tm_sec, 2);
  if (frac != 0) {
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out += '.';
    appendDigits(out, static_cast<long>(frac), digits);
  }
  long offset = local.tm_gmtoff / 60;  // whole minutes, as RFC 3339 writes it
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  appendDigits(out, offset / 60, 2);
  out += ':';
  appendDigits(out, offset % 60, 2);
}

// appendJSONString writes s as a JSON string. Bytes that are not valid UTF-8 become
// U+FFFD, so every line is valid JSON whatever the attributes hold; U+2028 and U+2029
// are escaped because JavaScript source does not allow them raw in strings.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c >= 0x80) {
      const decodedRune d = decodeRune(s);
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
          out += hex[c >> 4];
          out += hex[c & 0xF];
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

class jsonLogger final : public Logger {
 public:
  jsonLogger(int out, jsonClock clock) : fd(out), now(std::move(clock)) {}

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
    line += "}\n";
    write(line);
  }

 private:
  // write sends the whole line while holding the lock, so lines from different threads
  // never interleave. A failed write is dropped: logging must not stop serving.
  void write(std::string_view line) {
    std::lock_guard lock(mu);
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const int fd;
  const jsonClock now;
  std::mutex mu;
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
