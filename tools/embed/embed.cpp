// embed writes the C++ source that holds the site's embedded files.
//
//     embed OUTPUT DIR NAME...
//
// Each NAME is read from DIR and stored under "assets/NAME", after every placeholder
// @Name@ has been replaced by the deployment identity constant of that name. The origin,
// contacts and code host thus live only in internal/identity/identity.h, and the files
// stay plain text that reads like what the site serves. An unknown placeholder, an
// unreadable file or an unwritable output fails with one line on standard error and exit
// status 1, and removes OUTPUT, so that no build can compile stale or partial data.
//
// The generated source defines site::lookupEmbedded, which ReadAsset (internal/site/assets.cpp)
// declares and calls.

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/site/release.h"
#include "tessel/error.h"

namespace {

using tessel::Error;

struct placeholder {
  std::string_view name;
  std::string_view value;
};

// The placeholders a file may use, each named after its constant.
constexpr placeholder placeholders[] = {
    {"SiteOrigin", identity::SiteOrigin},
    {"SiteHost", identity::SiteHost},
    {"TolvernURL", identity::TolvernURL},
    {"TolvernHost", identity::TolvernHost},
    {"CodeHost", identity::CodeHost},
    {"CompilerModulePath", identity::CompilerModulePath},
    {"RuntimeModulePath", identity::RuntimeModulePath},
    {"CompilerCommandPath", identity::CompilerCommandPath},
    {"SourceRepository", identity::SourceRepository},
    {"SourceBrowseURL", identity::SourceBrowseURL},
    {"ToolingRepository", identity::ToolingRepository},
    {"TutorialStarterURL", identity::TutorialStarterURL},
    {"SecurityContact", identity::SecurityContact},
    {"Release", identity::Release},
    {"Author", identity::Author},
    {"SkillTag", site::release::SkillTag},
    {"EditorTag", site::release::EditorTag},
};

struct embeddedFile {
  std::string name;   // as given on the command line: "site.css"
  std::string bytes;  // after substitution
};

bool isASCIIAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIAlnum(char c) { return isASCIIAlpha(c) || (c >= '0' && c <= '9'); }

std::expected<std::string, Error> readFile(const std::filesystem::path& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return std::unexpected(Error::New("open " + path.string() + ": cannot read"));
  std::string bytes;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return std::unexpected(Error::New("read " + path.string() + ": I/O error"));
  return bytes;
}

// placeholderAt returns the length of the placeholder name that starts after the '@' at
// text[at], or 0 when none does. A name is a letter followed by letters and digits and is
// closed by a second '@'; anything else ("@media", "user@host") is ordinary text.
std::size_t placeholderAt(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  if (end >= text.size() || !isASCIIAlpha(text[end])) return 0;
  while (end < text.size() && isASCIIAlnum(text[end])) ++end;
  if (end >= text.size() || text[end] != '@') return 0;
  return end - at - 1;
}

// lineOf returns the 1-based line number of text[at].
std::size_t lineOf(std::string_view text, std::size_t at) {
  std::string_view before = text.substr(0, at);
  return static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
}

// fill replaces every placeholder of text. Replacement values are not scanned again.
std::expected<std::string, Error> fill(std::string_view text, std::string_view file) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = text[i] == '@' ? placeholderAt(text, i) : 0;
    if (length == 0) {
      out += text[i++];
      continue;
    }
    std::string_view name = text.substr(i + 1, length);
    const placeholder* found = nullptr;
    for (const placeholder& p : placeholders) {
      if (p.name == name) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(Error::New(std::string(file) + ":" + std::to_string(lineOf(text, i)) +
                                        ": unknown placeholder @" + std::string(name) + "@"));
    }
    out += found->value;
    i += length + 2;
  }
  return out;
}

// appendLiteral appends bytes as one C++ string literal per line of the file. Bytes that
// are not printable ASCII become three-digit octal escapes, which cannot run into the next
// character the way a hexadecimal escape would.
void appendLiteral(std::string& out, std::string_view bytes) {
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

std::string generate(std::span<const embeddedFile> files) {
  std::string out = "// Code generated by embed from";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += files[i].name;
  }
  out += ". DO NOT EDIT.\n\n#include <optional>\n#include <string_view>\n\nnamespace site {\n";
  out += "namespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "// assets/" + files[i].name + "\n";
    out += "constexpr char file" + std::to_string(i) + "[] =\n";
    appendLiteral(out, files[i].bytes);
    out += ";\n\n";
  }
  out += "struct embeddedFile {\n  std::string_view path;\n  std::string_view bytes;\n};\n\n";
  out += "// The length comes from the array, so a NUL byte in a file is kept.\n";
  out += "constexpr embeddedFile files[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string array = "file" + std::to_string(i);
    out += "    {\"assets/" + files[i].name + "\", std::string_view(" + array + ", sizeof " +
           array + " - 1)},\n";
  }
  out += "};\n\n}  // namespace\n\n";
  out += "std::optional<std::string_view> lookupEmbedded(std::string_view path);\n\n";
  out += "std::optional<std::string_view> lookupEmbedded(std::string_view path) {\n";
  out += "  for (const embeddedFile& f : files) {\n";
  out += "    if (f.path == path) return f.bytes;\n";
  out += "  }\n  return std::nullopt;\n}\n\n}  // namespace site\n";
  return out;
}

// writeFile replaces path with bytes through a temporary file, so that a failed run never
// leaves a half-written source for the next build to compile.
Error writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return Error::New("write " + temporary.string() + ": cannot write");
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return Error::New("rename " + temporary.string() + ": " + ec.message());
  }
  return Error();
}

Error run(std::span<char* const> args) {
  if (args.size() < 3) return Error::New("usage: embed OUTPUT DIR NAME...");
  const std::filesystem::path output = args[0];
  const std::filesystem::path dir = args[1];
  std::vector<embeddedFile> files;
  for (const char* arg : args.subspan(2)) {
    std::string name = arg;
    std::expected<std::string, Error> raw = readFile(dir / name);
    if (!raw) return raw.error();
    std::expected<std::string, Error> filled = fill(*raw, "assets/" + name);
    if (!filled) return filled.error();
    files.push_back({std::move(name), std::move(*filled)});
  }
  return writeFile(output, generate(files));
}

}  // namespace

int main(int argc, char** argv) {
  std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (Error err = run(args.empty() ? args : args.subspan(1))) {
    if (args.size() > 1) {
      std::error_code ignored;
      std::filesystem::remove(args[1], ignored);
    }
    std::fprintf(stderr, "embed: %.*s\n", static_cast<int>(err.Message().size()),
                 err.Message().data());
    return 1;
  }
  return 0;
}
