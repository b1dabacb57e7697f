// Runs the tessel writers and the URL rule over random values. Whatever goes in, the
// output is valid UTF-8 without NUL, holds no raw '<', '>', '"' or '\'' and no '&' that
// does not start one of the writers' own references; a refused URL writes nothing and
// carries its reason; an accepted URL has no scheme or an allowed one, no control
// character, and reads back, once unescaped, as the rule's own result, which the rule
// accepts again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "tessel/component.h"
#include "tessel/text.h"
#include "tessel/write.h"

namespace {

// unescape reverses the writers' escaping; it returns false at a raw markup byte or at
// an '&' that starts none of the writers' references.
bool unescape(std::string_view s, std::string& out) {
  static constexpr std::string_view refs[][2] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}};
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '\0') return false;
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    bool found = false;
    for (const auto& r : refs) {
      if (s.substr(i).starts_with(r[0])) {
        out += r[1];
        i += r[0].size();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

void checkEscaped(std::string_view out, std::string_view in) {
  check(tessel::validUTF8(out));
  std::string back;
  check(unescape(out, back));
  check(back == tessel::normalizeText(in));
}

bool asciiControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string normal = tessel::normalizeText(in);
  check(tessel::validUTF8(normal));
  check(normal.find('\0') == std::string::npos);
  check(tessel::normalizeText(normal) == normal);

  tessel::Buffer text, rcdata, attr;
  check(!tessel::WriteText(&text, in));
  check(!tessel::WriteRCDATA(&rcdata, in));
  check(!tessel::WriteAttr(&attr, in));
  checkEscaped(text.View(), in);
  checkEscaped(rcdata.View(), in);
  checkEscaped(attr.View(), in);

  tessel::Buffer url;
  const tessel::Error err = tessel::WriteURL(&url, in);
  const auto canonical = tessel::canonicalURL(in);
  check(canonical.has_value() == !err);
  if (err) {
    check(tessel::Is(err, tessel::ErrUnsafeURL));
    const auto* detail = err.As<tessel::URLSafetyError>();
    check(detail != nullptr);
    check(detail->Scheme.empty() != detail->Reason.empty());
    check(url.Size() == 0);
    return 0;
  }
  check(tessel::validUTF8(url.View()));
  std::string back;
  check(unescape(url.View(), back));
  check(back == *canonical);
  check(!asciiControl(back));
  const auto again = tessel::canonicalURL(back);
  check(again.has_value() && *again == back);
  const std::size_t colon = back.find(':');
  const std::size_t delim = back.find_first_of("/?#");
  if (colon != std::string::npos && (delim == std::string::npos || delim > colon)) {
    std::string scheme = back.substr(0, colon);
    scheme = tessel::asciiLowerCopy(scheme);
    check(scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel");
  }
  return 0;
}
