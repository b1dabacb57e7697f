#ifndef TESSEL_WRITE_H_
#define TESSEL_WRITE_H_

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tessel/component.h"
#include "tessel/error.h"

namespace tessel {

// The trusted wrappers. Each marks one string as already safe for one output context and
// is made only by its Trust conversion, which keeps the bytes unchanged: no sanitising,
// no validation. A conversion records that the application takes responsibility for the
// bytes. The four types are distinct and convert to nothing, so a writer lets a value
// through unescaped only when it has the exact wrapper type of that writer's context.

// TrustedCSS is a complete style sheet, safe as the content of a style element.
class TrustedCSS {
 public:
  TrustedCSS() = default;

 private:
  friend TrustedCSS TrustCSS(std::string s);
  friend struct internal_access;
  explicit TrustedCSS(std::string v) : value(std::move(v)) {}
  std::string value;
};

// TrustedHTML is markup that WriteText writes unchanged.
class TrustedHTML {
 public:
  TrustedHTML() = default;

 private:
  friend TrustedHTML TrustHTML(std::string s);
  friend struct internal_access;
  explicit TrustedHTML(std::string v) : value(std::move(v)) {}
  std::string value;
};

// TrustedJS is script data. No writer of this runtime passes it unescaped.
class TrustedJS {
 public:
  TrustedJS() = default;

 private:
  friend TrustedJS TrustJS(std::string s);
  friend struct internal_access;
  explicit TrustedJS(std::string v) : value(std::move(v)) {}
  std::string value;
};

// TrustedURL is a URL that WriteURL writes without testing its scheme.
class TrustedURL {
 public:
  TrustedURL() = default;

 private:
  friend TrustedURL TrustURL(std::string s);
  friend struct internal_access;
  explicit TrustedURL(std::string v) : value(std::move(v)) {}
  std::string value;
};

TrustedCSS TrustCSS(std::string s);
TrustedHTML TrustHTML(std::string s);
TrustedJS TrustJS(std::string s);
TrustedURL TrustURL(std::string s);

// internal_access is how the writers, and nothing else, read a wrapper back.
struct internal_access {
  template <class T>
  static const std::string& value(const T& t) {
    return t.value;
  }
};

// URLSafetyError explains a refused URL. It rides as the detail of an Error that wraps
// ErrUnsafeURL, so Is(err, ErrUnsafeURL) holds and err.As<URLSafetyError>() finds it.
struct URLSafetyError {
  std::string Scheme;  // the refused scheme, lower-cased; empty when not about the scheme
  std::string Reason;  // why the URL was refused; empty when Scheme is set

  // Error is the message: "tessel: unsafe URL: scheme \"x\" is not allowed", or with the
  // reason, or the bare sentinel message when both fields are empty.
  std::string Error() const;
  // Unwrap is always ErrUnsafeURL.
  tessel::Error Unwrap() const { return ErrUnsafeURL; }
  // AsError makes the Error value that carries this record.
  tessel::Error AsError() const;
};

template <class T>
concept trustedValue = std::same_as<T, TrustedCSS> || std::same_as<T, TrustedHTML> ||
    std::same_as<T, TrustedJS> || std::same_as<T, TrustedURL>;

// StringValue is the textual form of a value, borrowed when the value already is text.
class StringValue {
 public:
  explicit StringValue(std::string_view v) : view(v) {}
  explicit StringValue(std::string v) : owned(std::move(v)), view(owned) {}
  StringValue(const StringValue&) = delete;
  StringValue& operator=(const StringValue&) = delete;
  std::string_view View() const { return view; }

 private:
  std::string owned;
  std::string_view view;
};

// stringValue is the value's text: a wrapper's string, a string itself (a null character
// pointer is the empty string), an integer in decimal, a bool as true or false.
template <class V>
StringValue stringValue(const V& v) {
  using U = std::remove_cvref_t<V>;
  if constexpr (trustedValue<U>) {
    return StringValue(std::string_view(internal_access::value(v)));
  } else if constexpr (std::is_same_v<U, bool>) {
    return StringValue(std::string_view(v ? "true" : "false"));
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) {
    return StringValue(std::to_string(v));
  } else if constexpr (std::is_same_v<U, char>) {
    return StringValue(std::string(1, v));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return StringValue(v == nullptr ? std::string_view() : std::string_view(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return StringValue(std::string_view(v));
  } else {
    static_assert(sizeof(U) == 0, "tessel: value has no textual form");
  }
}

// normalizeText repairs s to valid UTF-8: each maximal run of invalid bytes becomes one
// U+FFFD, then each NUL becomes U+FFFD. Valid text without NUL comes back unchanged.
std::string normalizeText(std::string_view s);

// canonicalURL is the URL rule: normalise, trim white space and U+FEFF, refuse control
// characters, and accept relative references and the schemes tel, http, https and mailto.
std::expected<std::string, Error> canonicalURL(std::string_view s);
bool validScheme(std::string_view s);

// writeString hands s to w in exactly one call, empty or not.
Error writeString(Writer* w, std::string_view s);
// writeEscaped normalises and HTML-escapes s, then writes it with writeString. Text that
// needs neither reaches the writer without a copy.
Error writeEscaped(Writer* w, std::string_view s);

// WriteString writes the template's literal markup unchanged.
template <class W>
Error WriteString(W&& w, std::string_view s) {
  if (isNil(w)) return ErrNilWriter;
  return writeString(internal::writerOf(w), s);
}

// WriteText writes v as element text, escaped. Only an exact TrustedHTML passes as it is.
template <class W, class V>
Error WriteText(W&& w, const V& v) {
  if (isNil(w)) return ErrNilWriter;
  if constexpr (std::is_same_v<std::remove_cvref_t<V>, TrustedHTML>) {
    return writeString(internal::writerOf(w), internal_access::value(v));
  } else {
    return writeEscaped(internal::writerOf(w), stringValue(v).View());
  }
}

// WriteRCDATA writes v as the text of an escapable raw-text element such as title.
template <class W, class V>
Error WriteRCDATA(W&& w, const V& v) {
  if (isNil(w)) return ErrNilWriter;
  return writeEscaped(internal::writerOf(w), stringValue(v).View());
}

// WriteAttr writes v as a double-quoted attribute value that is not a URL.
template <class W, class V>
Error WriteAttr(W&& w, const V& v) {
  if (isNil(w)) return ErrNilWriter;
  return writeEscaped(internal::writerOf(w), stringValue(v).View());
}

// WriteURL writes v as a double-quoted URL attribute value. A TrustedURL skips the
// scheme check; anything else must pass canonicalURL, or nothing is written. The URL rule
// runs before the writer is looked at.
template <class W, class V>
Error WriteURL(W&& w, const V& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<V>, TrustedURL>) {
    if (isNil(w)) return ErrNilWriter;
    return writeEscaped(internal::writerOf(w), internal_access::value(v));
  } else {
    std::expected<std::string, Error> url = canonicalURL(stringValue(v).View());
    if (!url) return url.error();
    if (isNil(w)) return ErrNilWriter;
    return writeEscaped(internal::writerOf(w), *url);
  }
}

// WriteCSS writes a trusted style sheet unchanged, as the content of a style element.
template <class W>
Error WriteCSS(W&& w, const TrustedCSS& css) {
  if (isNil(w)) return ErrNilWriter;
  return writeString(internal::writerOf(w), internal_access::value(css));
}

}  // namespace tessel

#endif  // TESSEL_WRITE_H_
