/*
 * Escapes text for XML and writes elements through one private function, put, which every piece of
 * output passes. Indentation follows a depth counter that open raises and close lowers, so calls
 * must be paired; names are not checked against each other.
 */
#include "internal/platform/xml.h"

#include "tessel/text.h"

namespace platform {

// The gaps leave out most control characters, the surrogates, U+FFFE and U+FFFF.
bool inXMLRange(char32_t r) {
  return r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

std::string escapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const tessel::decodedRune d = tessel::decodeRune(s);
    switch (d.rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (!d.valid || !inXMLRange(d.rune)) {
          out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
          out.append(s.substr(0, d.size));
        }
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// The depth grows only after the tag is written, so the tag itself stands at its parent's inner
// level.
void xmlEncoder::open(std::string_view name, attrs as) {
  startTag(name, as);
  ++depth;
}

// Needs an earlier open that is still unclosed, as depth is unsigned. It is lowered before the
// newline so that the end tag lines up with its start tag.
void xmlEncoder::close(std::string_view name) {
  --depth;
  newline();
  endTag(name);
}

// No newline comes before the end tag, since it would become part of the text.
void xmlEncoder::leaf(std::string_view name, std::string_view text) {
  startTag(name, {});
  put(escapeXML(text));
  endTag(name);
}

void xmlEncoder::empty(std::string_view name, attrs as) {
  startTag(name, as);
  endTag(name);
}

void xmlEncoder::newline() {
  put("\n");
  put(std::string(2 * depth, ' '));
}

void xmlEncoder::startTag(std::string_view name, attrs as) {
  newline();
  put("<");
  put(name);
  for (const auto& [key, value] : as) {
    put(" ");
    put(key);
    put("=\"");
    put(escapeXML(value));
    put("\"");
  }
  put(">");
}

void xmlEncoder::endTag(std::string_view name) {
  put("</");
  put(name);
  put(">");
}

// Once failed is set the Writer is not called again, which keeps the first error. Accepting fewer
// bytes without an error counts as a failure too.
void xmlEncoder::put(std::string_view s) {
  if (failed) return;
  tessel::WriteResult res = out->Write(s);
  if (res.err) {
    failed = res.err;
  } else if (res.n != s.size()) {
    failed = tessel::ErrShortWrite;
  }
}

}  // namespace platform
