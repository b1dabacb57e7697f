#ifndef INTERNAL_SITE_TESTUTIL_HTML_H_
#define INTERNAL_SITE_TESTUTIL_HTML_H_

// A tiny HTML tokenizer for tests of the site's own pages. It knows as much HTML as our
// templates write: a doctype, comments, start and end tags with double-quoted, single-quoted
// or bare attribute values, text, and the raw text of style and script elements. Character
// references in text and attribute values are decoded. It is not a browser's parser: it
// never repairs markup and never builds a tree, so structure is checked, not guessed.
//
//   testutil::Document doc = testutil::Parse(html);
//   ASSERT_EQ(doc.Error, "");                      // tokenized without complaint
//   EXPECT_EQ(testutil::CheckBalanced(doc), "");   // every element closed in order
//   const testutil::Token* main = testutil::FindByID(doc, "main");
//   std::optional<std::string> cls = testutil::Attr(*main, "class");
//   std::string text = testutil::InnerText(doc, main);   // decoded text inside it
//   std::vector<std::string> links = testutil::Hrefs(doc);  // every a href, in order
//   std::vector<const testutil::Token*> navLinks = testutil::FindAll(doc, "a");
//
// API:
//   Token                 one token: Kind, Name (tags, lower-cased), Attrs (decoded),
//                         Data (decoded text, raw style/script text, comment text), Offset.
//   Document              Tokens, plus Error: "" or the first complaint with its offset.
//   Parse(html)           tokenizes a whole document.
//   Attr(token, name)     the decoded value of an attribute, or nullopt.
//   HasAttr(token, name)  whether the attribute is present.
//   FindByID(doc, id)     the first start tag whose id is id, or nullptr.
//   FindByAttr(doc, name, attr, value)  the first start tag named name whose attr is value.
//   FindAll(doc, name)    every start tag with that name, in document order.
//   Hrefs(doc)            the href of every a element that has one, in document order.
//   HrefOf(t)             the href; "<no href>" when t has none, "<missing>" for nullptr.
//   InnerText(doc, start) the decoded text between a start tag and its matching end tag.
//   TextOf(doc, t)        InnerText, but "<missing>" when t is nullptr.
//   CheckBalanced(doc)    "" when every non-void element is closed in order, else a message.
//   DecodeEntities(s)     decodes character references (numeric and a few named ones).
//
// Inside one element (start is a start tag of doc, not nullptr):
//   Closing(doc, start)   the end tag matching start, or one past the last token.
//   StartTags(doc, start) every start tag inside the element, in document order.
//   FindAllIn(doc, start, name)  those of them named name.
//   Children(doc, start)  the start tags directly inside the element, in document order.
//   FirstChild(doc, start)  the first of them, or nullptr.
//   HrefsIn(doc, start)   HrefOf every a element inside the element, in document order.
//
//   const testutil::Token* nav = testutil::FindByAttr(doc, "nav", "class", "docs-nav");
//   std::vector<std::string> anchors = testutil::HrefsIn(doc, nav);  // "#model", ...
//   const testutil::Token* list = testutil::FirstChild(doc, nav);     // its ol
//   std::vector<const testutil::Token*> items = testutil::Children(doc, list);  // the li

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/text.h"

namespace testutil {

enum class TokenKind { Doctype, StartTag, EndTag, Text, Comment };

struct HTMLAttr {
  std::string Name;   // lower-cased
  std::string Value;  // decoded
};

struct Token {
  TokenKind Kind = TokenKind::Text;
  std::string Name;             // tag name, lower-cased; empty for other kinds
  std::vector<HTMLAttr> Attrs;  // start tags only, in source order
  bool SelfClosing = false;     // a start tag written with "/>"
  std::string Data;             // text (decoded; raw inside style/script), comment, doctype
  std::size_t Offset = 0;       // byte offset of the token in the input
};

struct Document {
  std::vector<Token> Tokens;
  std::string Error;  // "" when the whole input was tokenized
};

namespace internal {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// isVoid names the elements that never have an end tag.
inline bool isVoid(std::string_view name) {
  static constexpr std::string_view voids[] = {"area",   "base",  "br",    "col",  "embed",
                                               "hr",     "img",   "input", "link", "meta",
                                               "source", "track", "wbr"};
  for (std::string_view v : voids) {
    if (v == name) return true;
  }
  return false;
}

inline bool isRawText(std::string_view name) { return name == "style" || name == "script"; }

inline bool isNameChar(char c) {
  return !isSpace(c) && c != '/' && c != '>' && c != '=' && c != '"' && c != '\'' && c != '<';
}

}  // namespace internal

// DecodeEntities decodes numeric character references and the named ones our pages use
// (amp, lt, gt, quot, apos, nbsp). Anything else, such as a bare "&", stays as written.
inline std::string DecodeEntities(std::string_view s) {
  static constexpr struct {
    std::string_view name, text;
  } named[] = {{"amp;", "&"},   {"lt;", "<"},   {"gt;", ">"},
               {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"}};
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    bool done = false;
    if (!rest.empty() && rest[0] == '#') {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      std::uint32_t cp = 0;
      std::size_t digits = 0;
      for (; j < rest.size() && digits < 8; ++j, ++digits) {
        char c = rest[j];
        const int d = hex ? tessel::hexDigitValue(c) : tessel::isASCIIDigit(c) ? c - '0' : -1;
        if (d < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (digits > 0 && j < rest.size() && rest[j] == ';' && cp <= 0x10FFFF) {
        tessel::appendRune(out, cp);
        i += 1 + j + 1;
        done = true;
      }
    } else {
      for (const auto& n : named) {
        if (rest.starts_with(n.name)) {
          out += n.text;
          i += 1 + n.name.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

namespace internal {

// tokenizer walks the input once; each method consumes one construct.
class tokenizer {
 public:
  explicit tokenizer(std::string_view input) : in(input) {}

  Document run() {
    while (pos < in.size() && doc.Error.empty()) {
      if (in[pos] == '<') {
        markup();
      } else {
        text();
      }
    }
    return std::move(doc);
  }

 private:
  void fail(std::string_view what) {
    doc.Error = std::string(what) + " at offset " + std::to_string(pos);
  }

  void text() {
    std::size_t start = pos;
    std::size_t end = in.find('<', pos);
    if (end == std::string_view::npos) end = in.size();
    pos = end;
    Token t;
    t.Kind = TokenKind::Text;
    t.Data = DecodeEntities(in.substr(start, end - start));
    t.Offset = start;
    doc.Tokens.push_back(std::move(t));
  }

  void markup() {
    std::string_view rest = in.substr(pos);
    if (rest.starts_with("<!--")) return comment();
    if (rest.size() > 1 && rest[1] == '!') return doctype();
    if (rest.size() > 1 && rest[1] == '/') return endTag();
    if (rest.size() > 1 && tessel::isASCIIAlpha(rest[1])) return startTag();
    fail("stray '<'");
  }

  void comment() {
    std::size_t end = in.find("-->", pos + 4);
    if (end == std::string_view::npos) return fail("unterminated comment");
    Token t;
    t.Kind = TokenKind::Comment;
    t.Data = std::string(in.substr(pos + 4, end - pos - 4));
    t.Offset = pos;
    doc.Tokens.push_back(std::move(t));
    pos = end + 3;
  }

  void doctype() {
    std::size_t end = in.find('>', pos);
    if (end == std::string_view::npos) return fail("unterminated doctype");
    Token t;
    t.Kind = TokenKind::Doctype;
    t.Data = std::string(in.substr(pos + 2, end - pos - 2));
    t.Offset = pos;
    doc.Tokens.push_back(std::move(t));
    pos = end + 1;
  }

  std::string name() {
    std::size_t start = pos;
    while (pos < in.size() && isNameChar(in[pos])) ++pos;
    return tessel::asciiLowerCopy(in.substr(start, pos - start));
  }

  void skipSpace() {
    while (pos < in.size() && isSpace(in[pos])) ++pos;
  }

  void endTag() {
    Token t;
    t.Kind = TokenKind::EndTag;
    t.Offset = pos;
    pos += 2;
    t.Name = name();
    if (t.Name.empty()) return fail("end tag without a name");
    skipSpace();
    if (pos >= in.size() || in[pos] != '>') return fail("malformed end tag");
    ++pos;
    doc.Tokens.push_back(std::move(t));
  }

  void startTag() {
    Token t;
    t.Kind = TokenKind::StartTag;
    t.Offset = pos;
    ++pos;
    t.Name = name();
    for (;;) {
      skipSpace();
      if (pos >= in.size()) return fail("unterminated start tag");
      if (in[pos] == '>') {
        ++pos;
        break;
      }
      if (in.substr(pos).starts_with("/>")) {
        t.SelfClosing = true;
        pos += 2;
        break;
      }
      HTMLAttr a;
      a.Name = name();
      if (a.Name.empty()) return fail("malformed attribute");
      for (const HTMLAttr& seen : t.Attrs) {
        if (seen.Name == a.Name) return fail("duplicate attribute " + a.Name);
      }
      skipSpace();
      if (pos < in.size() && in[pos] == '=') {
        ++pos;
        skipSpace();
        if (pos >= in.size()) return fail("unterminated start tag");
        char q = in[pos];
        if (q == '"' || q == '\'') {
          std::size_t end = in.find(q, pos + 1);
          if (end == std::string_view::npos) return fail("unterminated attribute value");
          a.Value = DecodeEntities(in.substr(pos + 1, end - pos - 1));
          pos = end + 1;
        } else {
          std::size_t start = pos;
          while (pos < in.size() && !isSpace(in[pos]) && in[pos] != '>') ++pos;
          a.Value = DecodeEntities(in.substr(start, pos - start));
        }
      }
      t.Attrs.push_back(std::move(a));
    }
    std::string tag = t.Name;
    bool selfClosing = t.SelfClosing;
    doc.Tokens.push_back(std::move(t));
    if (isRawText(tag) && !selfClosing) rawText(tag);
  }

  // rawText takes everything up to the matching end tag as one text token, undecoded.
  void rawText(const std::string& tag) {
    std::string closing = "</" + tag;
    std::size_t end = pos;
    for (;;) {
      end = in.find("</", end);
      if (end == std::string_view::npos) return fail("unterminated " + tag + " element");
      if (tessel::asciiLowerCopy(in.substr(end, closing.size())) == closing) break;
      end += 2;
    }
    Token t;
    t.Kind = TokenKind::Text;
    t.Data = std::string(in.substr(pos, end - pos));
    t.Offset = pos;
    doc.Tokens.push_back(std::move(t));
    pos = end;
  }

  std::string_view in;
  std::size_t pos = 0;
  Document doc;
};

}  // namespace internal

// Parse tokenizes html. On a complaint, Tokens holds what came before it.
inline Document Parse(std::string_view html) { return internal::tokenizer(html).run(); }

inline std::optional<std::string> Attr(const Token& t, std::string_view name) {
  for (const HTMLAttr& a : t.Attrs) {
    if (a.Name == name) return a.Value;
  }
  return std::nullopt;
}

inline bool HasAttr(const Token& t, std::string_view name) { return Attr(t, name).has_value(); }

inline const Token* FindByID(const Document& doc, std::string_view id) {
  for (const Token& t : doc.Tokens) {
    if (t.Kind == TokenKind::StartTag && Attr(t, "id") == id) return &t;
  }
  return nullptr;
}

inline std::vector<const Token*> FindAll(const Document& doc, std::string_view name) {
  std::vector<const Token*> out;
  for (const Token& t : doc.Tokens) {
    if (t.Kind == TokenKind::StartTag && t.Name == name) out.push_back(&t);
  }
  return out;
}

inline const Token* FindByAttr(const Document& doc, std::string_view name, std::string_view attr,
                               std::string_view value) {
  for (const Token* t : FindAll(doc, name)) {
    if (Attr(*t, attr) == value) return t;
  }
  return nullptr;
}

inline std::vector<std::string> Hrefs(const Document& doc) {
  std::vector<std::string> out;
  for (const Token* t : FindAll(doc, "a")) {
    if (std::optional<std::string> href = Attr(*t, "href")) out.push_back(*href);
  }
  return out;
}

// HrefOf names the absent cases with values no page writes, so that a comparison with an
// expected href fails on them.
inline std::string HrefOf(const Token* t) {
  if (t == nullptr) return "<missing>";
  return Attr(*t, "href").value_or("<no href>");
}

// Closing returns the end tag that matches start, counting nested elements of the same
// name, or one past the last token when there is none: an unclosed element, or a void one,
// runs to the end of the document. The tokens strictly between are the element's content.
inline const Token* Closing(const Document& doc, const Token* start) {
  const Token* end = doc.Tokens.data() + doc.Tokens.size();
  int depth = 0;
  for (const Token* t = start + 1; t < end; ++t) {
    if (t->Kind == TokenKind::StartTag && !t->SelfClosing && t->Name == start->Name) ++depth;
    if (t->Kind == TokenKind::EndTag && t->Name == start->Name && depth-- == 0) return t;
  }
  return end;
}

// InnerText is the text of every text token between start (a start tag of doc) and its
// matching end tag, concatenated; tags inside are skipped. A void or unclosed element
// yields the text up to the end of the document.
inline std::string InnerText(const Document& doc, const Token* start) {
  std::string out;
  if (start == nullptr || start < doc.Tokens.data() ||
      start >= doc.Tokens.data() + doc.Tokens.size()) {
    return out;
  }
  const Token* end = Closing(doc, start);
  for (const Token* t = start + 1; t < end; ++t) {
    if (t->Kind == TokenKind::Text) out += t->Data;
  }
  return out;
}

// TextOf is InnerText, except that a missing element reads "<missing>": a lookup that
// found nothing then fails a comparison even with an expected empty text.
inline std::string TextOf(const Document& doc, const Token* t) {
  return t == nullptr ? std::string("<missing>") : InnerText(doc, t);
}

inline std::vector<const Token*> StartTags(const Document& doc, const Token* start) {
  std::vector<const Token*> out;
  const Token* end = Closing(doc, start);
  for (const Token* t = start + 1; t < end; ++t) {
    if (t->Kind == TokenKind::StartTag) out.push_back(t);
  }
  return out;
}

inline std::vector<const Token*> FindAllIn(const Document& doc, const Token* start,
                                           std::string_view name) {
  std::vector<const Token*> out;
  for (const Token* t : StartTags(doc, start)) {
    if (t->Name == name) out.push_back(t);
  }
  return out;
}

// Children returns the start tags directly inside start's element: each child's own
// content is skipped, so a list's children are its items, never the links inside them.
inline std::vector<const Token*> Children(const Document& doc, const Token* start) {
  std::vector<const Token*> out;
  const Token* end = Closing(doc, start);
  for (const Token* t = start + 1; t < end; ++t) {
    if (t->Kind != TokenKind::StartTag) continue;
    out.push_back(t);
    if (internal::isVoid(t->Name) || t->SelfClosing) continue;
    t = Closing(doc, t);
    if (t >= end) break;
  }
  return out;
}

// FirstChild is the first start tag inside start's element, which is always a child; an
// element holding no element has none, whatever follows it.
inline const Token* FirstChild(const Document& doc, const Token* start) {
  std::vector<const Token*> inside = StartTags(doc, start);
  return inside.empty() ? nullptr : inside.front();
}

// HrefsIn differs from Hrefs in keeping an a element without href, as "<no href>".
inline std::vector<std::string> HrefsIn(const Document& doc, const Token* start) {
  std::vector<std::string> out;
  for (const Token* a : FindAllIn(doc, start, "a")) out.push_back(HrefOf(a));
  return out;
}

// CheckBalanced returns "" when every start tag of a non-void element is closed by its own
// end tag, in order, and no end tag stands alone; otherwise it describes the first fault.
inline std::string CheckBalanced(const Document& doc) {
  if (!doc.Error.empty()) return doc.Error;
  std::vector<const Token*> open;
  for (const Token& t : doc.Tokens) {
    if (t.Kind == TokenKind::StartTag) {
      if (!internal::isVoid(t.Name) && !t.SelfClosing) open.push_back(&t);
    } else if (t.Kind == TokenKind::EndTag) {
      if (internal::isVoid(t.Name)) {
        return "end tag of void element " + t.Name + " at offset " + std::to_string(t.Offset);
      }
      if (open.empty()) {
        return "unexpected </" + t.Name + "> at offset " + std::to_string(t.Offset);
      }
      if (open.back()->Name != t.Name) {
        return "</" + t.Name + "> at offset " + std::to_string(t.Offset) + " closes <" +
               open.back()->Name + "> opened at offset " + std::to_string(open.back()->Offset);
      }
      open.pop_back();
    }
  }
  if (!open.empty()) {
    return "<" + open.back()->Name + "> opened at offset " + std::to_string(open.back()->Offset) +
           " is never closed";
  }
  return "";
}

}  // namespace testutil

#endif  // INTERNAL_SITE_TESTUTIL_HTML_H_
