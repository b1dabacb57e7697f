#ifndef TESSEL_ERROR_H_
#define TESSEL_ERROR_H_

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessel {

// An Error is a failure, or success when empty. Copies share one identity: a sentinel
// equals itself and its copies, never another error with the same text. An Error may
// wrap a cause, which stays reachable through Unwrap, Is and As, and may carry one
// detail record of any type (URLSafetyError rides this way).
class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // New returns a failure with a fresh identity.
  static Error New(std::string message);
  // Wrap returns "prefix: " followed by the cause's message, keeping the cause attached.
  // Wrapping success yields success.
  static Error Wrap(std::string_view prefix, Error cause);
  // WithCause returns a failure with the given whole message that wraps cause, for
  // messages where the cause's text is already placed ("invalid value ...: parse error").
  static Error WithCause(std::string message, Error cause);
  // WithDetail returns a failure with the given message that carries d and wraps cause.
  template <class Detail>
  static Error WithDetail(std::string message, Detail d, Error cause);

  explicit operator bool() const { return node != nullptr; }
  // Message is the whole text of the failure, or empty for success.
  std::string_view Message() const;
  // Unwrap returns the wrapped cause, or success when there is none.
  Error Unwrap() const;
  // As returns the first detail of type Detail along the chain, or null.
  template <class Detail>
  const Detail* As() const;

  friend bool operator==(const Error&, const Error&) = default;  // identity

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node(std::move(n)) {}

  std::shared_ptr<const Node> node;
};

struct Error::Node {
  std::string message;
  Error cause;
  std::any detail;
};

template <class Detail>
Error Error::WithDetail(std::string message, Detail d, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::move(cause), std::any(std::move(d))}));
}

template <class Detail>
const Detail* Error::As() const {
  for (const Node* n = node.get(); n != nullptr; n = n->cause.node.get()) {
    if (const Detail* d = std::any_cast<Detail>(&n->detail)) return d;
  }
  return nullptr;
}

// Is reports whether err, or any error it wraps, is target.
bool Is(const Error& err, const Error& target);

}  // namespace tessel

#endif  // TESSEL_ERROR_H_
