// tesselgen compiles .tessel templates into C++ components.
//
//   tesselgen FILE.tessel...           write name_tessel.h and name_tessel.cpp beside each
//   tesselgen --check FILE.tessel...   write nothing; exit 1 naming every stale file
//
// Diagnostics go to standard error as "file:line:column: message"; any of them, or any
// stale file, makes the exit status 1.

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tesselgen/generate.h"

namespace {

void complain(std::string_view line) {
  std::fputs("tesselgen: ", stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return data.str();
}

bool writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

// emit writes one generated file, or in check mode compares it with the file on disk. A
// file that already holds the right bytes is not touched, so the build does not redo work.
bool emit(const std::string& path, std::string_view want, bool check) {
  std::optional<std::string> have = readFile(path);
  if (have && *have == want) return true;
  if (check) {
    complain(std::string(have ? "stale generated file: " : "missing generated file: ") + path);
    return false;
  }
  if (!writeFile(path, want)) {
    complain("cannot write " + path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--check" || arg == "-check") {
      check = true;
    } else if (arg.starts_with("-")) {
      complain("unknown flag " + std::string(arg));
      complain("usage: tesselgen [--check] FILE.tessel...");
      return 2;
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    complain("usage: tesselgen [--check] FILE.tessel...");
    return 2;
  }
  bool ok = true;
  for (const std::string& file : files) {
    std::optional<std::string> src = readFile(file);
    if (!src) {
      complain("cannot read " + file);
      ok = false;
      continue;
    }
    std::expected<tesselgen::Generated, tesselgen::Diagnostic> g = tesselgen::Generate(file, *src);
    if (!g) {
      std::string line = g.error().String() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      ok = false;
      continue;
    }
    std::size_t slash = file.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
    ok = emit(dir + g->HeaderName, g->Header, check) && ok;
    ok = emit(dir + g->SourceName, g->Source, check) && ok;
  }
  return ok ? 0 : 1;
}
