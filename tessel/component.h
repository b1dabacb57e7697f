#ifndef TESSEL_COMPONENT_H_
#define TESSEL_COMPONENT_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/error.h"

namespace tessel {

// The runtime's sentinels, compared by identity.
inline const Error ErrNilComponent = Error::New("tessel: nil component");
inline const Error ErrNilContext = Error::New("tessel: nil context");
inline const Error ErrNilWriter = Error::New("tessel: nil writer");
inline const Error ErrUnsafeURL = Error::New("tessel: unsafe URL");
// ErrShortWrite reports a writer that accepted fewer bytes than offered without saying why.
inline const Error ErrShortWrite = Error::New("short write");

// Context is the request-scoped carrier handed to every render: cancellation now, more
// later. The runtime never reads it; it only tests that one was given (a non-null
// pointer) and passes it on unchanged.
class Context {
 public:
  // Background is never cancelled and has no deadline.
  static const Context* Background();

  Context() = default;
  // A context that is done once *done becomes true; done must outlive the context.
  explicit Context(const std::atomic<bool>* doneFlag) : done(doneFlag) {}

  bool Done() const { return done != nullptr && done->load(std::memory_order_acquire); }

 private:
  const std::atomic<bool>* done = nullptr;
};

// WriteResult is what one write reports: the count accepted and the failure, if any.
struct WriteResult {
  std::size_t n = 0;
  Error err;
};

// Writer is a byte sink with one operation. Write hands it a run of bytes in one call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view p) = 0;
};

// Buffer is a growable memory Writer that never fails.
class Buffer final : public Writer {
 public:
  WriteResult Write(std::string_view p) override {
    data.append(p);
    return {p.size(), Error()};
  }
  std::string_view View() const { return data; }
  std::size_t Size() const { return data.size(); }
  std::string Take() { return std::exchange(data, std::string()); }
  void Reset() { data.clear(); }
  void Reserve(std::size_t n) { data.reserve(n); }

 private:
  std::string data;
};

// Pieces is a memory Writer whose content is cut into pieces: Cut ends the piece being
// written and begins the next. A component's split form writes into one the runs that are
// the same for every render, or what stands between them (see tesselgen's vary).
class Pieces final : public Writer {
 public:
  WriteResult Write(std::string_view p) override {
    data.append(p);
    return {p.size(), Error()};
  }
  void Cut() { ends.push_back(data.size()); }
  // Count is the number of pieces that Cut has ended; what was written after the last
  // cut belongs to none.
  std::size_t Count() const { return ends.size(); }
  std::string_view Piece(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(data).substr(begin, ends[i] - begin);
  }
  void Reset() {
    data.clear();
    ends.clear();
  }
  // Reserve makes room for bytes of content in pieces pieces.
  void Reserve(std::size_t bytes, std::size_t pieces) {
    data.reserve(bytes);
    ends.reserve(pieces);
  }

 private:
  std::string data;
  std::vector<std::size_t> ends;
};

// Component is the unit of rendering. Render writes the component to w and returns the
// first error it met. Hand-written implementations are trusted with the writer.
class Component {
 public:
  virtual ~Component() = default;
  virtual Error Render(const Context* ctx, Writer* w) const = 0;
};

// ComponentFunc makes a Component of a callable; compiled templates return one whose
// callable holds its own copy of the view. An empty callable is an absent component.
class ComponentFunc final : public Component {
 public:
  using Func = std::function<Error(const Context*, Writer*)>;

  ComponentFunc() = default;
  explicit ComponentFunc(Func f) : fn(std::move(f)) {}

  // Render tests itself first, then the context, then the writer.
  Error Render(const Context* ctx, Writer* w) const override;
  bool Empty() const { return !fn; }

 private:
  Func fn;
};

namespace internal {
template <class T, template <class...> class Tmpl>
inline constexpr bool isSpecialization = false;
template <template <class...> class Tmpl, class... Args>
inline constexpr bool isSpecialization<Tmpl<Args...>, Tmpl> = true;

template <class T>
inline constexpr bool isSpan = false;
template <class T, std::size_t N>
inline constexpr bool isSpan<std::span<T, N>> = true;
}  // namespace internal

// isNil is the absence rule for writers and components: nothing at all, or a reference
// kind that refers to nothing (null pointer, empty smart pointer, empty callable, empty
// optional, a span without storage) is absent; a value held directly is present.
template <class T>
bool isNil(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_null_pointer_v<U>) {
    return true;
  } else if constexpr (std::is_pointer_v<U>) {
    return v == nullptr;
  } else if constexpr (internal::isSpecialization<U, std::shared_ptr> ||
                       internal::isSpecialization<U, std::unique_ptr>) {
    return v == nullptr;
  } else if constexpr (internal::isSpecialization<U, std::function>) {
    return !v;
  } else if constexpr (internal::isSpecialization<U, std::optional>) {
    return !v.has_value() || isNil(*v);
  } else if constexpr (internal::isSpan<U>) {
    return v.data() == nullptr;
  } else if constexpr (std::is_same_v<U, ComponentFunc>) {
    return v.Empty();
  } else {
    return false;
  }
}

namespace internal {
// writerOf and componentOf reach the object behind any present form isNil accepts.
template <class W>
Writer* writerOf(W& w) {
  using U = std::remove_cvref_t<W>;
  if constexpr (std::is_null_pointer_v<U>) {
    return nullptr;
  } else if constexpr (std::is_pointer_v<U>) {
    return w;
  } else if constexpr (isSpecialization<U, std::shared_ptr> ||
                       isSpecialization<U, std::unique_ptr>) {
    return w.get();
  } else if constexpr (isSpecialization<U, std::optional>) {
    return writerOf(*w);
  } else {
    return &w;
  }
}

template <class C>
const Component* componentOf(const C& c) {
  using U = std::remove_cvref_t<C>;
  if constexpr (std::is_null_pointer_v<U>) {
    return nullptr;
  } else if constexpr (std::is_pointer_v<U>) {
    return c;
  } else if constexpr (isSpecialization<U, std::shared_ptr> ||
                       isSpecialization<U, std::unique_ptr>) {
    return c.get();
  } else if constexpr (isSpecialization<U, std::optional>) {
    return componentOf(*c);
  } else {
    return &c;
  }
}
}  // namespace internal

// Render is the entry point for rendering any component: it tests the context, the
// writer and the component, in that order, and then returns exactly what the
// component's own Render returns. Render itself writes nothing.
template <class W, class C>
Error Render(const Context* ctx, W&& w, const C& c) {
  if (ctx == nullptr) return ErrNilContext;
  if (isNil(w)) return ErrNilWriter;
  if (isNil(c)) return ErrNilComponent;
  if constexpr (internal::isSpecialization<std::remove_cvref_t<C>, std::function>) {
    return c(ctx, internal::writerOf(w));  // a bare callable renders as a ComponentFunc would
  } else {
    return internal::componentOf(c)->Render(ctx, internal::writerOf(w));
  }
}

}  // namespace tessel

#endif  // TESSEL_COMPONENT_H_
