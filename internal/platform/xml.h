#ifndef INTERNAL_PLATFORM_XML_H_
#define INTERNAL_PLATFORM_XML_H_

// An XML encoder for small indented documents: escaping of character data and attribute
// values, and a writer of elements one line each.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/component.h"
#include "tessel/error.h"

namespace platform {

// inXMLRange reports whether an XML document may hold the character r.
bool inXMLRange(char32_t r);

// escapeXML makes s safe as XML character data and as a double-quoted attribute value.
// Tab, line feed and carriage return are written as references so that no parser
// normalises them away; an invalid byte or a character XML cannot hold becomes U+FFFD.
std::string escapeXML(std::string_view s);

// xmlEncoder writes an indented XML document to a Writer: every element on a line of its
// own, two spaces deeper than its parent; an element holding only text on one line; an
// element holding nothing as its start tag and its end tag, never self-closing. Text and
// attribute values go through escapeXML; names and raw text are written as given. After a
// failed write it writes nothing more and keeps that first error.
class xmlEncoder {
 public:
  using attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  explicit xmlEncoder(tessel::Writer* w) : out(w) {}

  // raw writes s unchanged where the document stands, such as its XML declaration.
  void raw(std::string_view s) { put(s); }
  // open starts element name on a new line; what follows goes one level deeper.
  void open(std::string_view name, attrs as = {});
  // close ends element name on a line of its own, at the depth of its start tag.
  void close(std::string_view name);
  // leaf writes element name holding only text, on one line.
  void leaf(std::string_view name, std::string_view text);
  // empty writes element name with attributes and nothing inside.
  void empty(std::string_view name, attrs as);
  // err is the first failed write's error, or success.
  tessel::Error err() const { return failed; }

 private:
  void newline();
  void startTag(std::string_view name, attrs as);
  void endTag(std::string_view name);
  void put(std::string_view s);

  tessel::Writer* out;
  std::size_t depth = 0;
  tessel::Error failed;
};

}  // namespace platform

#endif  // INTERNAL_PLATFORM_XML_H_
