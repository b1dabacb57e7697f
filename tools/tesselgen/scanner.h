#ifndef TOOLS_TESSELGEN_SCANNER_H_
#define TOOLS_TESSELGEN_SCANNER_H_

// The scanner reads a .tessel template into its header and a list of items, and decides for
// every value which runtime writer makes it safe where it stands in the HTML. Whatever it
// cannot make safe it refuses with a Diagnostic; it never guesses.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tesselgen {

// Diagnostic is a refusal at a place in a template. Line and Column count from 1; Column
// counts characters, not bytes.
struct Diagnostic {
  std::string File;
  int Line = 0;
  int Column = 0;
  std::string Message;

  // String is "file:line:column: message".
  std::string String() const;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Pos is a place in a template.
struct Pos {
  int Line = 1;
  int Column = 1;
};

// Sink names the runtime writer a value goes through.
enum class Sink { Text, RCDATA, Attr, URL, CSS };

enum class ItemKind {
  Literal,    // markup written as it is
  Value,      // <?= expression ?>, through Sink
  Render,     // <?~ expression ?>, a nested component
  Statement,  // <? statements ?>, copied into the render function
};

struct Item {
  ItemKind Kind = ItemKind::Literal;
  std::string Text;  // the literal bytes, or the C++ code without surrounding space
  Pos At;            // where the item starts in the template
  Sink Writer = Sink::Text;
  // Varies marks a value or nested component that reads a part of the parameters that
  // the header declares varying.
  bool Varies = false;
};

// Param is one parameter of the component: Decl is the declaration without its default
// argument, Default the default argument or empty, Name the declared name.
struct Param {
  std::string Decl;
  std::string Default;
  std::string Name;
};

struct Header {
  std::string Namespace;              // "a::b"
  std::vector<std::string> Includes;  // as written: "\"path\"" or "<path>"
  std::string Component;              // the constructor's name
  std::vector<Param> Params;
  // Vary lists the parts of the parameters that change from one render to the next, as
  // declared ("view.Path"); the component then also has a split form.
  std::vector<std::string> Vary;
};

struct Template {
  Header Head;
  std::vector<Item> Items;   // adjacent literals are merged; comments are gone
  bool UsesContext = false;  // some item renders a component or names ctx
};

// Scan reads src, the text of the template named file (the name is used in diagnostics).
std::expected<Template, Diagnostic> Scan(std::string_view file, std::string_view src);

}  // namespace tesselgen

#endif  // TOOLS_TESSELGEN_SCANNER_H_
