#include "internal/platform/urlpath.h"

#include "tessel/text.h"

namespace platform {
namespace {

// keepsInPath reports whether canonical path encoding writes the byte c as it is.
bool keepsInPath(unsigned char c) {
  if (tessel::isASCIIAlpha(static_cast<char>(c)) || tessel::isASCIIDigit(static_cast<char>(c))) {
    return true;
  }
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string escapePath(std::string_view decoded) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size());
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepsInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace platform
