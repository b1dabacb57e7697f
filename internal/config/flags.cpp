/*
 * Matches arguments against registered flags and writes the converted values through the pointers
 * given at registration, so those variables must outlive parse. parse stores the argument span in
 * rest, and parseOne shortens it from the front until it reports done or an error; what is left is
 * what remaining returns. rest only views the caller's strings, which must stay alive while it is
 * used.
 */
#include "internal/config/flags.h"

#include "internal/config/duration.h"
#include "tessel/text.h"

namespace config {

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

void flagSet::text(std::string_view name, std::string* value) {
  flags.push_back({std::string(name), value});
}

void flagSet::duration(std::string_view name, std::chrono::nanoseconds* value) {
  flags.push_back({std::string(name), value});
}

void flagSet::boolean(std::string_view name, bool* value) {
  flags.push_back({std::string(name), value});
}

// Searches in registration order, so the first of two flags with the same name wins. The pointer
// is into flags and may dangle after another registration.
const flagSet::flag* flagSet::find(std::string_view name) const {
  for (const flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

tessel::Error flagSet::parse(std::span<const std::string> args) {
  rest = args;
  for (;;) {
    bool done = false;
    // An error converts to true; each pass that neither fails nor finishes consumes an argument,
    // so the loop ends.
    if (tessel::Error err = parseOne(done)) return err;
    if (done) return {};
  }
}

tessel::Error flagSet::parseOne(bool& done) {
  if (rest.empty()) {
    done = true;
    return {};
  }
  const std::string_view arg = rest.front();
  if (arg.size() < 2 || arg[0] != '-') {
    done = true;
    return {};
  }
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      rest = rest.subspan(1);
      done = true;
      return {};
    }
  }
  std::string_view name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return tessel::Error::New("bad flag syntax: " + std::string(arg));
  }
  rest = rest.subspan(1);

  std::optional<std::string_view> attached;
  // Splits at the first '=': "-name=a=b" gives "a=b", and "-name=" gives an empty value, which
  // still counts as attached.
  if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
    attached = name.substr(eq + 1);
    name = name.substr(0, eq);
  }

  const flag* f = find(name);
  if (f == nullptr) {
    if (name == "h" || name == "help") return ErrHelp;
    return tessel::Error::New("flag provided but not defined: -" + std::string(name));
  }

  if (bool* const* b = std::get_if<bool*>(&f->value)) {
    // A boolean never takes the next argument: "-v false" sets true, then parsing stops at
    // "false".
    if (!attached) {
      **b = true;
      return {};
    }
    const std::optional<bool> v = parseBool(*attached);
    if (!v) {
      return tessel::Error::New("invalid boolean value " + tessel::quote(*attached) + " for -" +
                                std::string(name) + ": parse error");
    }
    **b = *v;
    return {};
  }

  std::string_view value;
  if (attached) {
    value = *attached;
  } else if (!rest.empty()) {
    // The next argument is taken even if it starts with a dash, so "-wait -5s" can pass a negative
    // duration.
    value = rest.front();
    rest = rest.subspan(1);
  } else {
    return tessel::Error::New("flag needs an argument: -" + std::string(name));
  }

  if (std::string* const* t = std::get_if<std::string*>(&f->value)) {
    **t = std::string(value);
    return {};
  }
  // Only the duration alternative is left here; a new variant type needs its own branch above.
  const auto d = parseDuration(value);
  if (!d) {
    return tessel::Error::New("invalid value " + tessel::quote(value) + " for flag -" +
                              std::string(name) + ": parse error");
  }
  *std::get<std::chrono::nanoseconds*>(f->value) = *d;
  return {};
}

}  // namespace config
