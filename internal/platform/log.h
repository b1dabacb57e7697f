#ifndef INTERNAL_PLATFORM_LOG_H_
#define INTERNAL_PLATFORM_LOG_H_

// A structured logger: one line per event, minimum level INFO.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/error.h"

namespace platform {

enum class Level { Info, Warn, Error };

// Attr is one attribute of an event, written as a JSON string.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const tessel::Error& err) : key(k), value(err.Message()) {}
  std::string_view key;
  std::string_view value;
};

// Logger writes events; it serialises its own writes, so any number of threads may log.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) = 0;
  // Dropped is the number of lines lost so far because their reader had no room for
  // them; any thread may ask.
  virtual std::uint64_t Dropped() const { return 0; }

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Error, msg, attrs);
  }
};

// NewJSONLogger writes one JSON object per line to the file descriptor fd: "time"
// (RFC 3339, local zone, up to nine fractional digits), "level", "msg", then the
// attributes in order. It never waits for a slow reader: a line that fd does not take at
// once is dropped, and the next line that goes out ends with "dropped", the number lost
// since the last one that did.
std::shared_ptr<Logger> NewJSONLogger(int fd);
// NewDiscardLogger accepts every event and writes nothing.
std::shared_ptr<Logger> NewDiscardLogger();

}  // namespace platform

#endif  // INTERNAL_PLATFORM_LOG_H_
