#ifndef TOOLS_EMBED_SOURCE_H_
#define TOOLS_EMBED_SOURCE_H_

// What the build tools that turn data into C++ sources share: the string literal form of
// arbitrary bytes, and a write that never leaves a partial source behind.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "tessel/error.h"

namespace embed {

// appendLiteral appends bytes as one C++ string literal per line of the file. Bytes that
// are not printable ASCII become three-digit octal escapes, which cannot run into the next
// character the way a hexadecimal escape would.
inline void appendLiteral(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "01234567";
  if (bytes.empty()) {
    out += "    \"\"";
    return;
  }
  bool open = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (!open) {
      out += "    \"";
      open = true;
    }
    if (c == '\n') {
      out += "\\n\"";
      open = false;
      if (i + 1 < bytes.size()) out += '\n';
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '?' && i > 0 && bytes[i - 1] == '?') {
      out += "\\077";  // never form a trigraph
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += digits[(c >> 6) & 7];
      out += digits[(c >> 3) & 7];
      out += digits[c & 7];
    }
  }
  if (open) out += '"';
}

// writeFile replaces path with bytes through a temporary file, so that a failed run never
// leaves a half-written source for the next build to compile.
inline tessel::Error writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return tessel::Error::New("write " + temporary.string() + ": cannot write");
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return tessel::Error::New("rename " + temporary.string() + ": " + ec.message());
  }
  return tessel::Error();
}

// runTool is the main function of a generating tool named name: it calls run with the
// arguments after the program's name, the first of which is the file to write. On failure
// it removes that file, so that no stale source survives a failed run, prints one line on
// standard error and returns 1.
inline int runTool(std::string_view name, int argc, char** argv,
                   tessel::Error (*run)(std::span<char* const> args)) {
  std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (tessel::Error err = run(args.empty() ? args : args.subspan(1))) {
    if (args.size() > 1) {
      std::error_code ignored;
      std::filesystem::remove(args[1], ignored);
    }
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(err.Message().size()), err.Message().data());
    return 1;
  }
  return 0;
}

}  // namespace embed

#endif  // TOOLS_EMBED_SOURCE_H_
