/*
 * Builds immutable, shared nodes that each hold a message and a cause, and follows the chain of
 * causes one Unwrap at a time until an empty Error ends it.
 */
#include "tessel/error.h"

namespace tessel {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), Error(), std::any()}));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  if (!cause) return cause;
  std::string message(prefix);
  message += ": ";
  message += cause.Message();
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::move(cause), std::any()}));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::move(cause), std::any()}));
}

std::string_view Error::Message() const {
  if (!node) return {};
  return node->message;
}

Error Error::Unwrap() const {
  if (!node) return Error();
  return node->cause;
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  // The loop never compares an empty err, so success is matched here, and only by an empty target.
  return !err && !target;
}

}  // namespace tessel
