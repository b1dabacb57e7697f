#ifndef INTERNAL_CONFIG_FLAGS_H_
#define INTERNAL_CONFIG_FLAGS_H_

// A command-line flag parser that returns its failures instead of printing them or ending
// the process.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/error.h"

namespace config {

// ErrHelp is returned when -h or -help is given and no such flag is defined.
inline const tessel::Error ErrHelp = tessel::Error::New("flag: help requested");

// parseBool reads a boolean as a boolean flag's value is written: 1, t, T, true, TRUE,
// True, or 0, f, F, false, FALSE, False.
std::optional<bool> parseBool(std::string_view s);

// flagSet parses flags into variables the caller owns; each variable's value before
// parse is the flag's default. A flag is written after one or two dashes; a text or
// duration flag takes "-name=value" or "-name value"; a boolean flag takes "-name" or
// "-name=value". Parsing stops at the first argument that is not a flag, at a lone "-",
// or after "--", which is consumed. A flag given twice keeps the last value.
class flagSet {
 public:
  void text(std::string_view name, std::string* value);
  void duration(std::string_view name, std::chrono::nanoseconds* value);
  void boolean(std::string_view name, bool* value);

  // parse reads args; on failure the variables may already hold some of the new values.
  tessel::Error parse(std::span<const std::string> args);
  // remaining returns the arguments after the flags.
  std::span<const std::string> remaining() const { return rest; }

 private:
  struct flag {
    std::string name;
    std::variant<std::string*, std::chrono::nanoseconds*, bool*> value;
  };
  const flag* find(std::string_view name) const;
  // parseOne consumes one flag from the front of rest; done is set when none is left.
  tessel::Error parseOne(bool& done);

  std::vector<flag> flags;
  std::span<const std::string> rest;
};

}  // namespace config

#endif  // INTERNAL_CONFIG_FLAGS_H_
