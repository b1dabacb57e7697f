#include "tools/tesselgen/scanner.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "tessel/text.h"

namespace tesselgen {

std::string Diagnostic::String() const {
  return File + ":" + std::to_string(Line) + ":" + std::to_string(Column) + ": " + Message;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isIdentStart(char c) { return tessel::isASCIIAlpha(c) || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || tessel::isASCIIDigit(c); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isIdentifier(std::string_view s) {
  if (s.empty() || !isIdentStart(s.front())) return false;
  return std::all_of(s.begin(), s.end(), isIdentChar);
}

// ---------------------------------------------------------------------------------------
// HTML context. The tracker follows the template's literal markup byte by byte, far enough
// to know what a value written at the current point would become part of. It models the
// states of an HTML tokenizer that matter for that question and nothing else.

enum class htmlState {
  Text,               // element content
  TagOpen,            // after "<" in text
  TagName,            // "<name"
  EndTagOpen,         // "</"
  EndTagName,         // "</name"
  InEndTag,           // "</name " up to ">"
  BeforeAttrName,     // inside a start tag, between attributes
  AttrName,           // "<a na"
  AfterAttrName,      // "<a name "
  BeforeAttrValue,    // "<a name="
  AttrValueDQ,        // "<a name=\"..."
  AttrValueSQ,        // "<a name='..."
  AttrValueUnquoted,  // "<a name=v"
  AfterAttrValue,     // "<a name=\"v\""
  SelfClosing,        // "<br /"
  BangOpen,           // "<!"
  BangDash,           // "<!-"
  Comment,            // "<!-- ..."
  CommentDash,        // "<!-- ... -"
  CommentDashDash,    // "<!-- ... --"
  Declaration,        // "<!doctype ..." and other "<!" markup up to ">"
  RawText,            // content of a raw text element (Tag names it)
  RawLT,              // "<" in raw text
  RawEndTag,          // "</" and Matched letters of Tag in raw text
};

// rawKind says how the content of an element is read: as markup, or as text that ends
// only at the element's own end tag.
enum class rawKind { None, RCDATA, CSS, Refused };

rawKind rawKindOf(std::string_view tag) {
  if (tag == "title" || tag == "textarea") return rawKind::RCDATA;
  if (tag == "style") return rawKind::CSS;
  static constexpr std::string_view refused[] = {"script",   "xmp",      "iframe",   "noembed",
                                                 "noframes", "noscript", "plaintext"};
  for (std::string_view r : refused) {
    if (tag == r) return rawKind::Refused;
  }
  return rawKind::None;
}

// localName drops a namespace prefix ("xlink:href" is an href).
std::string_view localName(std::string_view attr) {
  std::size_t colon = attr.rfind(':');
  return colon == std::string_view::npos ? attr : attr.substr(colon + 1);
}

// isURLAttr names the attributes whose value a browser follows or fetches as a URL.
bool isURLAttr(std::string_view attr) {
  if (attr.starts_with("xmlns:") || attr == "xmlns") return true;
  static constexpr std::string_view urlAttrs[] = {
      "href",       "src",      "action",   "formaction", "cite", "poster",   "data",
      "background", "longdesc", "manifest", "icon",       "ping", "codebase", "usemap"};
  std::string_view local = localName(attr);
  for (std::string_view u : urlAttrs) {
    if (local == u) return true;
  }
  return false;
}

struct htmlContext {
  htmlState State = htmlState::Text;
  std::string Tag;               // the tag being read, or the raw text element we are inside
  std::string Attr;              // the attribute whose name or value is being read
  std::size_t Matched = 0;       // RawEndTag: letters of Tag matched so far
  bool ValueHasLiteral = false;  // AttrValueDQ: literal bytes seen in this value
  bool ValueHasValue = false;    // AttrValueDQ: a value already written into this value

  // SamePlace reports whether markup that follows would be read the same way from here as
  // from o. What was written into an attribute value so far is not compared, and neither
  // is the name of an attribute whose value has ended.
  bool SamePlace(const htmlContext& o) const {
    return between(State) == between(o.State) && Tag == o.Tag && Attr == o.Attr &&
           Matched == o.Matched;
  }

  // between folds the two states that lie between attributes of a start tag.
  static htmlState between(htmlState s) {
    return s == htmlState::AfterAttrValue ? htmlState::BeforeAttrName : s;
  }
};

// describe names a context for a diagnostic.
std::string describe(const htmlContext& c) {
  switch (c.State) {
    case htmlState::Text:
      return "element text";
    case htmlState::TagOpen:
    case htmlState::TagName:
    case htmlState::RawLT:
    case htmlState::RawEndTag:
      return "a tag name";
    case htmlState::EndTagOpen:
    case htmlState::EndTagName:
    case htmlState::InEndTag:
      return "an end tag";
    case htmlState::BeforeAttrName:
    case htmlState::AttrName:
    case htmlState::AfterAttrName:
    case htmlState::AfterAttrValue:
    case htmlState::SelfClosing:
      return "an attribute name";
    case htmlState::BeforeAttrValue:
    case htmlState::AttrValueUnquoted:
      return "an unquoted attribute value";
    case htmlState::AttrValueSQ:
      return "a single-quoted attribute value";
    case htmlState::AttrValueDQ:
      return "the value of attribute " + c.Attr;
    case htmlState::BangOpen:
    case htmlState::BangDash:
    case htmlState::Comment:
    case htmlState::CommentDash:
    case htmlState::CommentDashDash:
      return "an HTML comment";
    case htmlState::Declaration:
      return "a markup declaration";
    case htmlState::RawText:
      switch (rawKindOf(c.Tag)) {
        case rawKind::CSS:
          return "style content";
        case rawKind::RCDATA:
          return c.Tag + " text";
        default:
          return c.Tag + " content";
      }
  }
  return "an unknown context";
}

// tracker feeds literal markup through the context. A literal can itself be refused: text
// that follows a value inside a URL attribute value would change the URL the value made.
class tracker {
 public:
  const htmlContext& Context() const { return ctx; }

  // Feed advances over literal markup. On a refusal it returns the offset within lit of
  // the offending byte and the message.
  std::optional<std::pair<std::size_t, std::string>> Feed(std::string_view lit) {
    for (std::size_t i = 0; i < lit.size(); ++i) {
      step(lit[i]);
      if (!refusal.empty()) return std::make_pair(i, std::exchange(refusal, std::string()));
    }
    return std::nullopt;
  }

  // SinkForValue picks the writer for a value written here, or says why none is safe.
  std::expected<Sink, std::string> SinkForValue() {
    switch (ctx.State) {
      case htmlState::Text:
        return Sink::Text;
      case htmlState::RawText:
        switch (rawKindOf(ctx.Tag)) {
          case rawKind::RCDATA:
            return Sink::RCDATA;
          case rawKind::CSS:
            return Sink::CSS;
          default:
            return std::unexpected("cannot write a value in " + describe(ctx));
        }
      case htmlState::AttrValueDQ:
        return attrValueSink();
      default:
        return std::unexpected("cannot write a value in " + describe(ctx));
    }
  }

  // InElementText reports whether a nested component may start here.
  bool InElementText() const { return ctx.State == htmlState::Text; }

  // AtRest reports whether the markup may end here.
  bool AtRest() const { return ctx.State == htmlState::Text; }

 private:
  std::expected<Sink, std::string> attrValueSink() {
    std::string_view local = localName(ctx.Attr);
    if (local.starts_with("on")) {
      return std::unexpected("cannot write a value in event-handler attribute " + ctx.Attr);
    }
    // A style attribute is CSS, srcset a list of URLs with sizes, and srcdoc a whole HTML
    // document: escaping for an attribute value makes none of them safe.
    if (local == "style" || local == "srcset" || local == "srcdoc") {
      return std::unexpected("cannot write a value in attribute " + ctx.Attr);
    }
    if (!isURLAttr(ctx.Attr)) {
      ctx.ValueHasValue = true;
      return Sink::Attr;
    }
    if (ctx.ValueHasLiteral || ctx.ValueHasValue) {
      return std::unexpected(urlMixed());
    }
    ctx.ValueHasValue = true;
    return Sink::URL;
  }

  std::string urlMixed() const {
    return "URL attribute " + ctx.Attr +
           " mixes a value with literal text; write the whole URL "
           "as one value";
  }

  void step(char c) {
    switch (ctx.State) {
      case htmlState::Text:
        return text(c);
      case htmlState::TagOpen:
        return tagOpen(c);
      case htmlState::TagName:
        return tagName(c);
      case htmlState::EndTagOpen:
        return endTagOpen(c);
      case htmlState::EndTagName:
        return endTagName(c);
      case htmlState::InEndTag:
        return inEndTag(c);
      case htmlState::BeforeAttrName:
        return beforeAttrName(c);
      case htmlState::AttrName:
        return attrName(c);
      case htmlState::AfterAttrName:
        return afterAttrName(c);
      case htmlState::BeforeAttrValue:
        return beforeAttrValue(c);
      case htmlState::AttrValueDQ:
        return attrValueDQ(c);
      case htmlState::AttrValueSQ:
        return attrValueSQ(c);
      case htmlState::AttrValueUnquoted:
        return attrValueUnquoted(c);
      case htmlState::AfterAttrValue:
        return afterAttrValue(c);
      case htmlState::SelfClosing:
        return selfClosing(c);
      case htmlState::BangOpen:
        return bangOpen(c);
      case htmlState::BangDash:
        return bangDash(c);
      case htmlState::Comment:
        return comment(c);
      case htmlState::CommentDash:
        return commentDash(c);
      case htmlState::CommentDashDash:
        return commentDashDash(c);
      case htmlState::Declaration:
        return declaration(c);
      case htmlState::RawText:
        return rawText(c);
      case htmlState::RawLT:
        return rawLT(c);
      case htmlState::RawEndTag:
        return rawEndTag(c);
    }
  }

  void to(htmlState s) { ctx.State = s; }

  void text(char c) {
    if (c == '<') to(htmlState::TagOpen);
  }

  void tagOpen(char c) {
    if (tessel::isASCIIAlpha(c)) {
      ctx.Tag.assign(1, tessel::asciiLower(c));
      to(htmlState::TagName);
    } else if (c == '/') {
      to(htmlState::EndTagOpen);
    } else if (c == '!') {
      to(htmlState::BangOpen);
    } else {
      to(htmlState::Text);  // a "<" that starts no tag is text
      text(c);
    }
  }

  void tagName(char c) {
    if (isSpace(c)) {
      to(htmlState::BeforeAttrName);
    } else if (c == '/') {
      to(htmlState::SelfClosing);
    } else if (c == '>') {
      finishStartTag();
    } else {
      ctx.Tag += tessel::asciiLower(c);
    }
  }

  // finishStartTag enters the element's content. A "/>" does not keep a raw text element
  // from starting: browsers ignore it on elements that are not void.
  void finishStartTag() {
    ctx.Attr.clear();
    if (rawKindOf(ctx.Tag) != rawKind::None) {
      to(htmlState::RawText);
    } else {
      ctx.Tag.clear();
      to(htmlState::Text);
    }
  }

  void finishEndTag() {
    ctx.Tag.clear();
    ctx.Matched = 0;
    to(htmlState::Text);
  }

  void endTagOpen(char c) {
    if (tessel::isASCIIAlpha(c)) {
      ctx.Tag.assign(1, tessel::asciiLower(c));
      to(htmlState::EndTagName);
    } else if (c == '>') {
      finishEndTag();
    } else {
      to(htmlState::Declaration);  // "</" without a name is a bogus comment up to ">"
    }
  }

  void endTagName(char c) {
    if (c == '>') {
      finishEndTag();
    } else if (isSpace(c) || c == '/') {
      to(htmlState::InEndTag);
    } else {
      ctx.Tag += tessel::asciiLower(c);
    }
  }

  void inEndTag(char c) {
    if (c == '>') finishEndTag();
  }

  void beforeAttrName(char c) {
    ctx.Attr.clear();
    if (isSpace(c)) return;
    if (c == '/') return to(htmlState::SelfClosing);
    if (c == '>') return finishStartTag();
    ctx.Attr.assign(1, tessel::asciiLower(c));
    to(htmlState::AttrName);
  }

  void attrName(char c) {
    if (isSpace(c)) {
      to(htmlState::AfterAttrName);
    } else if (c == '/') {
      to(htmlState::SelfClosing);
    } else if (c == '>') {
      finishStartTag();
    } else if (c == '=') {
      to(htmlState::BeforeAttrValue);
    } else {
      ctx.Attr += tessel::asciiLower(c);
    }
  }

  void afterAttrName(char c) {
    if (isSpace(c)) return;
    if (c == '=') return to(htmlState::BeforeAttrValue);
    to(htmlState::BeforeAttrName);
    beforeAttrName(c);
  }

  void beforeAttrValue(char c) {
    if (isSpace(c)) return;
    ctx.ValueHasLiteral = false;
    ctx.ValueHasValue = false;
    if (c == '"') return to(htmlState::AttrValueDQ);
    if (c == '\'') return to(htmlState::AttrValueSQ);
    if (c == '>') return finishStartTag();
    to(htmlState::AttrValueUnquoted);
  }

  void attrValueDQ(char c) {
    if (c == '"') return endAttrValue();
    if (ctx.ValueHasValue && isURLAttr(ctx.Attr)) refusal = urlMixed();
    ctx.ValueHasLiteral = true;
  }

  void attrValueSQ(char c) {
    if (c == '\'') endAttrValue();
  }

  void attrValueUnquoted(char c) {
    if (isSpace(c)) {
      endAttrValue();
    } else if (c == '>') {
      finishStartTag();
    }
  }

  void endAttrValue() {
    ctx.Attr.clear();
    ctx.ValueHasLiteral = false;
    ctx.ValueHasValue = false;
    to(htmlState::AfterAttrValue);
  }

  void afterAttrValue(char c) {
    to(htmlState::BeforeAttrName);
    beforeAttrName(c);
  }

  void selfClosing(char c) {
    if (c == '>') return finishStartTag();
    to(htmlState::BeforeAttrName);
    beforeAttrName(c);
  }

  void bangOpen(char c) {
    if (c == '-') return to(htmlState::BangDash);
    to(htmlState::Declaration);
    declaration(c);
  }

  void bangDash(char c) {
    to(c == '-' ? htmlState::Comment : htmlState::Declaration);
    if (ctx.State == htmlState::Declaration) declaration(c);
  }

  void comment(char c) {
    if (c == '-') to(htmlState::CommentDash);
  }

  void commentDash(char c) { to(c == '-' ? htmlState::CommentDashDash : htmlState::Comment); }

  void commentDashDash(char c) {
    if (c == '>') return to(htmlState::Text);
    if (c != '-') to(htmlState::Comment);
  }

  void declaration(char c) {
    if (c == '>') to(htmlState::Text);
  }

  void rawText(char c) {
    if (c == '<') to(htmlState::RawLT);
  }

  void rawLT(char c) {
    if (c == '/') {
      ctx.Matched = 0;
      return to(htmlState::RawEndTag);
    }
    to(htmlState::RawText);
    rawText(c);
  }

  // rawEndTag matches "</" + Tag, in any case, followed by white space, "/" or ">".
  void rawEndTag(char c) {
    if (ctx.Matched < ctx.Tag.size()) {
      if (tessel::asciiLower(c) == ctx.Tag[ctx.Matched]) {
        ++ctx.Matched;
        return;
      }
    } else if (c == '>') {
      return finishEndTag();
    } else if (isSpace(c) || c == '/') {
      ctx.Matched = 0;
      return to(htmlState::InEndTag);
    }
    ctx.Matched = 0;
    to(htmlState::RawText);
    rawText(c);
  }

  htmlContext ctx;
  std::string refusal;
};

// ---------------------------------------------------------------------------------------
// C++ code inside tags. The generator does not parse C++; it only needs the braces that
// open and close blocks (to check that statements leave the markup where they found it)
// and whether the code names ctx. Strings, characters and comments are skipped.

struct codeFacts {
  std::string Braces;  // "{" and "}" in order
  bool NamesCtx = false;
};

codeFacts scanCode(std::string_view code) {
  codeFacts facts;
  std::size_t i = 0;
  auto prevSignificant = [&](std::size_t at) -> std::string_view {
    while (at > 0 && isSpace(code[at - 1])) --at;
    if (at >= 2 && code.substr(at - 2, 2) == "->") return "->";
    if (at >= 2 && code.substr(at - 2, 2) == "::") return "::";
    if (at >= 1 && code[at - 1] == '.') return ".";
    return "";
  };
  while (i < code.size()) {
    char c = code[i];
    if (code.substr(i).starts_with("//")) {
      std::size_t end = code.find('\n', i);
      i = end == std::string_view::npos ? code.size() : end + 1;
    } else if (code.substr(i).starts_with("/*")) {
      std::size_t end = code.find("*/", i + 2);
      i = end == std::string_view::npos ? code.size() : end + 2;
    } else if (isIdentStart(c)) {
      std::size_t start = i;
      while (i < code.size() && isIdentChar(code[i])) ++i;
      std::string_view ident = code.substr(start, i - start);
      bool rawPrefix =
          ident == "R" || ident == "u8R" || ident == "uR" || ident == "UR" || ident == "LR";
      if (rawPrefix && i < code.size() && code[i] == '"') {
        std::size_t open = code.find('(', i);
        if (open == std::string_view::npos) return facts;
        std::string close(1, ')');
        close.append(code.substr(i + 1, open - i - 1));
        close += '"';
        std::size_t end = code.find(close, open);
        i = end == std::string_view::npos ? code.size() : end + close.size();
      } else if (ident == "ctx" && prevSignificant(start).empty()) {
        facts.NamesCtx = true;
      }
    } else if (c >= '0' && c <= '9') {
      // A number, with its digit separators ("1'000") and suffixes.
      while (i < code.size() && (isIdentChar(code[i]) || code[i] == '\'' || code[i] == '.')) ++i;
    } else if (c == '"' || c == '\'') {
      ++i;
      while (i < code.size() && code[i] != c) i += code[i] == '\\' ? 2 : 1;
      ++i;
    } else {
      if (c == '{' || c == '}') facts.Braces += c;
      ++i;
    }
  }
  return facts;
}

// ---------------------------------------------------------------------------------------
// Varying parts.

// mentionAt finds the next place at or after from where code names name as a whole: not
// inside a longer name, and not as the member of something else.
std::size_t mentionAt(std::string_view code, std::string_view name, std::size_t from) {
  for (std::size_t at = code.find(name, from); at != std::string_view::npos;
       at = code.find(name, at + 1)) {
    const bool startsName = at == 0 || (!isIdentChar(code[at - 1]) && code[at - 1] != '.');
    const std::size_t end = at + name.size();
    if (startsName && (end == code.size() || !isIdentChar(code[end]))) return at;
  }
  return std::string_view::npos;
}

// withoutMentions is code with each mention of the names blanked out.
std::string withoutMentions(std::string_view code, const std::vector<std::string>& names) {
  std::string out(code);
  for (const std::string& name : names) {
    for (std::size_t at = mentionAt(out, name, 0); at != std::string::npos;
         at = mentionAt(out, name, at)) {
      out.replace(at, name.size(), name.size(), ' ');
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The header block.

struct headerLine {
  std::string_view Text;  // without surrounding space
  std::size_t Offset;     // of Text in the template
};

// collapseSpace turns every run of white space into one space.
std::string collapseSpace(std::string_view s) {
  std::string out;
  for (char c : trim(s)) {
    if (isSpace(c)) {
      if (out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// splitTopLevel splits s at the commas outside brackets, parentheses, braces, angle
// brackets and literals.
std::vector<std::string_view> splitTopLevel(std::string_view s) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      for (++i; i < s.size() && s[i] != c; ++i) {
        if (s[i] == '\\') ++i;
      }
    } else if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// defaultSplit finds the "=" that starts a default argument, at the top level.
std::size_t defaultSplit(std::string_view p) {
  int depth = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if (c == ')' || c == ']' || c == '}' || c == '>') --depth;
    if (c == '"' || c == '\'') return std::string_view::npos;
    if (c == '=' && depth == 0) {
      bool compound =
          (i > 0 && std::string_view("=!<>").find(p[i - 1]) != std::string_view::npos) ||
          (i + 1 < p.size() && p[i + 1] == '=');
      if (!compound) return i;
    }
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------------------
// The scanner proper: one function per state, each returning the next.

class scanner {
 public:
  scanner(std::string_view fileName, std::string_view text) : file(fileName), src(text) {
    lineStarts.push_back(0);
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\n') lineStarts.push_back(i + 1);
    }
  }

  std::expected<Template, Diagnostic> Run() {
    for (stateFn state{lexHeader}; state.fn != nullptr;) state = state.fn(*this);
    if (failed) return std::unexpected(diag);
    return std::move(tmpl);
  }

 private:
  struct stateFn {
    stateFn (*fn)(scanner&);
  };

  struct openBlock {
    htmlContext Context;
    std::size_t Offset;
  };

  Pos posAt(std::size_t off) const {
    auto it = std::upper_bound(lineStarts.begin(), lineStarts.end(), off);
    std::size_t line = static_cast<std::size_t>(it - lineStarts.begin());
    std::size_t start = lineStarts[line - 1];
    int column = 1;
    for (std::size_t i = start; i < off && i < src.size(); ++i) {
      if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80) ++column;
    }
    return Pos{static_cast<int>(line), column};
  }

  stateFn fail(std::size_t off, std::string message) {
    Pos p = posAt(off);
    diag = Diagnostic{std::string(file), p.Line, p.Column, std::move(message)};
    failed = true;
    return stateFn{nullptr};
  }

  void emit(ItemKind kind, std::string_view text, std::size_t off, Sink sink = Sink::Text,
            bool varies = false) {
    if (kind == ItemKind::Literal && !tmpl.Items.empty() &&
        tmpl.Items.back().Kind == ItemKind::Literal) {
      tmpl.Items.back().Text += text;
      return;
    }
    tmpl.Items.push_back(Item{kind, std::string(text), posAt(off), sink, varies});
  }

  // varyingPart returns the first varying part that code reads, or empty.
  std::string_view varyingPart(std::string_view code) const {
    for (const std::string& name : tmpl.Head.Vary) {
      if (mentionAt(code, name, 0) != std::string_view::npos) return name;
    }
    return {};
  }

  // checkVarying refuses a value or nested component at tagStart that reads a varying part
  // where the split form could not cut it out: inside a statement block, or together with
  // other parts of the parameters. It reports whether code varies.
  std::expected<bool, stateFn> checkVarying(std::string_view code) {
    if (varyingPart(code).empty()) return false;
    if (!blocks.empty()) {
      return std::unexpected(
          fail(tagStart, "a value that reads a varying part must stand outside every block"));
    }
    const std::string rest = withoutMentions(code, tmpl.Head.Vary);
    for (const Param& p : tmpl.Head.Params) {
      if (mentionAt(rest, p.Name, 0) != std::string::npos) {
        return std::unexpected(fail(tagStart,
                                    "a value that reads a varying part may read no other "
                                    "part of the parameters"));
      }
    }
    return true;
  }

  // lexHeader reads the <?tessel block that every template begins with.
  static stateFn lexHeader(scanner& s) {
    constexpr std::string_view open = "<?tessel";
    if (!s.src.starts_with(open) || s.src.size() == open.size() || !isSpace(s.src[open.size()])) {
      return s.fail(0, "a template begins with its <?tessel header block");
    }
    std::size_t end = s.src.find("?>", open.size());
    if (end == std::string_view::npos) return s.fail(0, "unterminated <?tessel header block");
    if (!s.parseHeader(open.size(), end)) return stateFn{nullptr};
    s.pos = end + 2;
    return stateFn{lexMarkup};
  }

  // lexMarkup takes the literal markup up to the next tag.
  static stateFn lexMarkup(scanner& s) {
    std::size_t next = s.src.find("<?", s.pos);
    if (next == std::string_view::npos) next = s.src.size();
    std::string_view lit = s.src.substr(s.pos, next - s.pos);
    if (auto refusal = s.html.Feed(lit)) return s.fail(s.pos + refusal->first, refusal->second);
    if (!lit.empty()) s.emit(ItemKind::Literal, lit, s.pos);
    s.pos = next;
    return stateFn{next == s.src.size() ? lexEnd : lexTag};
  }

  // lexTag picks the kind of the tag that starts at pos.
  static stateFn lexTag(scanner& s) {
    std::string_view rest = s.src.substr(s.pos + 2);
    if (rest.starts_with("=")) return stateFn{lexValue};
    if (rest.starts_with("~")) return stateFn{lexRender};
    if (rest.starts_with("#")) return stateFn{lexComment};
    if (rest.starts_with("tessel") && (rest.size() == 6 || isSpace(rest[6]))) {
      return s.fail(s.pos, "the <?tessel header block must come first, and only once");
    }
    return stateFn{lexStatement};
  }

  // tagBody returns the code of the tag at pos whose opening is open bytes long and moves
  // past it, or fails on a tag that never ends.
  std::optional<std::string_view> tagBody(std::size_t open, std::string_view name) {
    std::size_t end = src.find("?>", pos + open);
    if (end == std::string_view::npos) {
      fail(pos, "unterminated " + std::string(name) + " tag");
      return std::nullopt;
    }
    std::string_view code = trim(src.substr(pos + open, end - pos - open));
    tagStart = pos;
    pos = end + 2;
    return code;
  }

  static stateFn lexValue(scanner& s) {
    std::optional<std::string_view> code = s.tagBody(3, "<?=");
    if (!code) return stateFn{nullptr};
    if (code->empty()) return s.fail(s.tagStart, "empty <?= tag");
    std::expected<Sink, std::string> sink = s.html.SinkForValue();
    if (!sink) return s.fail(s.tagStart, sink.error());
    s.tmpl.UsesContext = s.tmpl.UsesContext || scanCode(*code).NamesCtx;
    std::expected<bool, stateFn> varies = s.checkVarying(*code);
    if (!varies) return varies.error();
    s.emit(ItemKind::Value, *code, s.tagStart, *sink, *varies);
    return stateFn{lexMarkup};
  }

  static stateFn lexRender(scanner& s) {
    std::optional<std::string_view> code = s.tagBody(3, "<?~");
    if (!code) return stateFn{nullptr};
    if (code->empty()) return s.fail(s.tagStart, "empty <?~ tag");
    if (!s.html.InElementText()) {
      return s.fail(s.tagStart, "cannot render a component in " + describe(s.html.Context()) +
                                    "; components belong in element text");
    }
    s.tmpl.UsesContext = true;
    std::expected<bool, stateFn> varies = s.checkVarying(*code);
    if (!varies) return varies.error();
    s.emit(ItemKind::Render, *code, s.tagStart, Sink::Text, *varies);
    return stateFn{lexMarkup};
  }

  static stateFn lexComment(scanner& s) {
    if (!s.tagBody(3, "<?#")) return stateFn{nullptr};
    return stateFn{lexMarkup};
  }

  // lexStatement copies trusted code, and checks with its braces that every block leaves
  // the markup in the context where it began: the generator follows one path through the
  // template, so every other path must end where that one does.
  static stateFn lexStatement(scanner& s) {
    std::optional<std::string_view> code = s.tagBody(2, "<?");
    if (!code) return stateFn{nullptr};
    if (code->empty()) return s.fail(s.tagStart, "empty <? ?> statement");
    if (std::string_view part = s.varyingPart(*code); !part.empty()) {
      return s.fail(s.tagStart, "a statement cannot read " + std::string(part) + ", which varies");
    }
    codeFacts facts = scanCode(*code);
    s.tmpl.UsesContext = s.tmpl.UsesContext || facts.NamesCtx;
    for (char brace : facts.Braces) {
      if (brace == '{') {
        s.blocks.push_back(openBlock{s.html.Context(), s.tagStart});
        continue;
      }
      if (s.blocks.empty()) return s.fail(s.tagStart, "statement closes a block it never opened");
      const htmlContext& began = s.blocks.back().Context;
      if (!began.SamePlace(s.html.Context())) {
        return s.fail(s.tagStart, "statement block ends in " + describe(s.html.Context()) +
                                      " but began in " + describe(began));
      }
      s.blocks.pop_back();
    }
    s.emit(ItemKind::Statement, *code, s.tagStart);
    return stateFn{lexMarkup};
  }

  static stateFn lexEnd(scanner& s) {
    if (!s.html.AtRest()) {
      return s.fail(s.src.size(), "template ends inside " + describe(s.html.Context()));
    }
    if (!s.blocks.empty()) return s.fail(s.blocks.back().Offset, "statement block never closed");
    if (!s.tmpl.Head.Vary.empty() && std::none_of(s.tmpl.Items.begin(), s.tmpl.Items.end(),
                                                  [](const Item& item) { return item.Varies; })) {
      return s.fail(s.varyAt, "nothing the template writes reads a varying part");
    }
    return stateFn{nullptr};
  }

  // parseHeader reads the declarations between begin and end, one a line.
  bool parseHeader(std::size_t begin, std::size_t end) {
    std::vector<headerLine> lines;
    for (std::size_t at = begin; at < end;) {
      std::size_t nl = src.find('\n', at);
      if (nl == std::string_view::npos || nl > end) nl = end;
      std::string_view raw = src.substr(at, nl - at);
      std::string_view text = trim(raw);
      std::size_t lead = raw.find_first_not_of(" \t\r\f");
      lines.push_back(headerLine{text, lead == std::string_view::npos ? at : at + lead});
      at = nl + 1;
    }
    bool sawNamespace = false;
    bool sawComponent = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view text = lines[i].Text;
      std::size_t off = lines[i].Offset;
      if (text.empty() || text.starts_with("//")) continue;
      std::size_t word = 0;
      while (word < text.size() && isIdentChar(text[word])) ++word;
      std::string_view keyword = text.substr(0, word);
      std::string_view rest = trim(text.substr(word));
      if (keyword == "namespace") {
        if (sawNamespace) {
          fail(off, "duplicate namespace declaration");
          return false;
        }
        if (!validNamespace(rest)) {
          fail(off, "invalid namespace name \"" + std::string(rest) + "\"");
          return false;
        }
        sawNamespace = true;
        tmpl.Head.Namespace = std::string(rest);
      } else if (keyword == "include") {
        bool quoted = rest.size() > 2 && rest.front() == '"' && rest.back() == '"' &&
                      rest.find('"', 1) == rest.size() - 1;
        bool angled = rest.size() > 2 && rest.front() == '<' && rest.back() == '>' &&
                      rest.find('>') == rest.size() - 1;
        if (!quoted && !angled) {
          fail(off, "include wants \"path\" or <path>");
          return false;
        }
        tmpl.Head.Includes.emplace_back(rest);
      } else if (keyword == "vary") {
        if (!validPart(rest)) {
          fail(off, "vary wants a parameter or a part of one, such as view.Path");
          return false;
        }
        if (tmpl.Head.Vary.empty()) varyAt = off;
        varyLines.emplace_back(rest, off);
        tmpl.Head.Vary.emplace_back(rest);
      } else if (keyword == "component") {
        if (sawComponent) {
          fail(off, "duplicate component declaration");
          return false;
        }
        // The parameter list may continue on the following lines.
        std::string decl(rest);
        int depth = parenDepth(decl);
        while (depth > 0 && i + 1 < lines.size()) {
          decl += ' ';
          decl += lines[++i].Text;
          depth = parenDepth(decl);
        }
        if (!parseComponent(decl, off)) return false;
        sawComponent = true;
      } else {
        fail(off, "unknown header declaration \"" + std::string(keyword.empty() ? text : keyword) +
                      "\"");
        return false;
      }
    }
    if (!sawNamespace) {
      fail(0, "header block declares no namespace");
      return false;
    }
    if (!sawComponent) {
      fail(0, "header block declares no component");
      return false;
    }
    for (const auto& [part, off] : varyLines) {
      const std::string_view param = part.substr(0, part.find('.'));
      if (std::none_of(tmpl.Head.Params.begin(), tmpl.Head.Params.end(),
                       [&](const Param& p) { return p.Name == param; })) {
        fail(off,
             "vary names " + std::string(part) + ", which is not a parameter or a part of one");
        return false;
      }
    }
    return true;
  }

  // validPart accepts a parameter's name followed by any number of ".member".
  static bool validPart(std::string_view part) {
    for (std::size_t start = 0;;) {
      const std::size_t dot = part.find('.', start);
      if (!isIdentifier(part.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
        return false;
      }
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  }

  static bool validNamespace(std::string_view ns) {
    if (ns.empty()) return false;
    std::size_t start = 0;
    for (;;) {
      std::size_t sep = ns.find("::", start);
      if (!isIdentifier(
              ns.substr(start, sep == std::string_view::npos ? ns.size() - start : sep - start))) {
        return false;
      }
      if (sep == std::string_view::npos) return true;
      start = sep + 2;
    }
  }

  // isTypeWord names the keywords that end a type, never a parameter's name.
  static bool isTypeWord(std::string_view s) {
    static constexpr std::string_view words[] = {"auto",   "bool",   "char",     "const",
                                                 "double", "float",  "int",      "long",
                                                 "short",  "signed", "unsigned", "volatile"};
    return std::find(std::begin(words), std::end(words), s) != std::end(words);
  }

  static int parenDepth(std::string_view s) {
    int depth = 0;
    for (char c : s) {
      if (c == '(') ++depth;
      if (c == ')') --depth;
    }
    return depth;
  }

  bool parseComponent(std::string_view decl, std::size_t off) {
    std::size_t open = decl.find('(');
    std::size_t close = decl.rfind(')');
    if (open == std::string_view::npos || close != decl.size() - 1 || parenDepth(decl) != 0 ||
        !isIdentifier(trim(decl.substr(0, open)))) {
      fail(off, "component wants Name(parameters)");
      return false;
    }
    tmpl.Head.Component = std::string(trim(decl.substr(0, open)));
    std::string_view list = trim(decl.substr(open + 1, close - open - 1));
    if (list.empty()) return true;
    for (std::string_view part : splitTopLevel(list)) {
      Param p;
      std::string_view param = trim(part);
      std::size_t eq = defaultSplit(param);
      std::string_view d = trim(param.substr(0, eq));
      if (eq != std::string_view::npos) p.Default = collapseSpace(param.substr(eq + 1));
      std::size_t nameStart = d.size();
      while (nameStart > 0 && isIdentChar(d[nameStart - 1])) --nameStart;
      p.Name = std::string(d.substr(nameStart));
      p.Decl = collapseSpace(d);
      std::string_view type = trim(d.substr(0, nameStart));
      if (!isIdentifier(p.Name) || type.empty() || type.ends_with(":") || isTypeWord(p.Name)) {
        fail(off, "parameter \"" + std::string(param) + "\" needs a type and a name");
        return false;
      }
      if (p.Name == "ctx" || p.Name == "w" || p.Name == "err") {
        fail(off, "parameter name " + p.Name + " is reserved for the render function");
        return false;
      }
      for (const Param& seen : tmpl.Head.Params) {
        if (seen.Name == p.Name) {
          fail(off, "duplicate parameter name " + p.Name);
          return false;
        }
      }
      tmpl.Head.Params.push_back(std::move(p));
    }
    return true;
  }

  std::string_view file;
  std::string_view src;
  std::vector<std::size_t> lineStarts;
  std::size_t pos = 0;
  std::size_t tagStart = 0;
  tracker html;
  std::vector<openBlock> blocks;
  // The vary declarations, with where each stands, and where the first one does.
  std::vector<std::pair<std::string_view, std::size_t>> varyLines;
  std::size_t varyAt = 0;
  Template tmpl;
  bool failed = false;
  Diagnostic diag;
};

}  // namespace

std::expected<Template, Diagnostic> Scan(std::string_view file, std::string_view src) {
  return scanner(file, src).Run();
}

}  // namespace tesselgen
