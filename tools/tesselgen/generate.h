#ifndef TOOLS_TESSELGEN_GENERATE_H_
#define TOOLS_TESSELGEN_GENERATE_H_

// Generate turns a .tessel template into the C++ source of its component. The output is a
// function of the template's text and file name alone, so the committed files can be
// checked by generating them again.

#include <expected>
#include <string>
#include <string_view>

#include "tools/tesselgen/scanner.h"

namespace tesselgen {

// Generated is the pair of files made from one template.
struct Generated {
  std::string HeaderName;  // "name_tessel.h"
  std::string SourceName;  // "name_tessel.cpp"
  std::string Header;
  std::string Source;
};

// Generate compiles src, the text of the template at path. The path names the template in
// diagnostics; its base name, which must end in ".tessel", names the generated files.
std::expected<Generated, Diagnostic> Generate(std::string_view path, std::string_view src);

}  // namespace tesselgen

#endif  // TOOLS_TESSELGEN_GENERATE_H_
