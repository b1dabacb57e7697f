/*
 * Defines the background context, one static object shared by all callers, and the tests that
 * precede a wrapped callable.
 */
#include "tessel/component.h"

namespace tessel {

const Context* Context::Background() {
  static const Context background;
  return &background;
}

Error ComponentFunc::Render(const Context* ctx, Writer* w) const {
  if (!fn) return ErrNilComponent;
  if (ctx == nullptr) return ErrNilContext;
  if (w == nullptr) return ErrNilWriter;
  return fn(ctx, w);
}

}  // namespace tessel
