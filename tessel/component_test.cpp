/*
 * Tests how components are rendered: which arguments count as absent, in what order they are
 * refused, and that a component's error reaches the caller as it was. The free Render is driven
 * with counting writers and components, so a call that should not happen shows up in a counter.
 * The page component then sends text, attributes, a URL, CSS and a nested component through one
 * writer, to show what is left in the output when a step fails. The last tests cover the sentinels
 * and the context's flag.
 */
#include "tessel/component.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/error.h"
#include "tessel/testutil/render.h"
#include "tessel/write.h"

namespace tessel {
namespace {

// countingWriter counts its calls and keeps what it accepted.
class countingWriter final : public Writer {
 public:
  // Accepts everything and never fails, so an error seen with this writer comes from elsewhere.
  WriteResult Write(std::string_view p) override {
    ++calls;
    data.append(p);
    return {p.size(), Error()};
  }
  int calls = 0;
  std::string data;
};

// countingComponent counts its renders and returns a fixed result.
class countingComponent final : public Component {
 public:
  explicit countingComponent(Error e) : result(std::move(e)) {}
  Error Render(const Context*, Writer*) const override {
    ++renders;
    return result;
  }
  Error result;
  // Mutable, because Render is const and still has to count itself.
  mutable int renders = 0;
};

TEST(IsNilTest, AbsenceRule) {
  Buffer buf;
  Buffer* nullBuffer = nullptr;
  // Gives the span case below a non-null address, so that a span of zero elements still counts as
  // present.
  const std::array<int, 2> storage{};
  // got is worked out while the table is built, so the temporaries in a row have to last just for
  // their isNil call.
  const struct {
    std::string_view name;
    bool got, want;
  } cases[] = {
      {"nullptr", isNil(nullptr), true},
      {"null pointer of a concrete type", isNil(nullBuffer), true},
      {"null Writer pointer", isNil(static_cast<Writer*>(nullptr)), true},
      {"pointer", isNil(&buf), false},
      {"empty shared_ptr", isNil(std::shared_ptr<Buffer>()), true},
      {"shared_ptr", isNil(std::make_shared<Buffer>()), false},
      {"empty unique_ptr", isNil(std::unique_ptr<Writer>()), true},
      {"unique_ptr", isNil(std::make_unique<Buffer>()), false},
      {"empty ComponentFunc", isNil(ComponentFunc()), true},
      {"ComponentFunc with null std::function", isNil(ComponentFunc(ComponentFunc::Func())), true},
      {"ComponentFunc", isNil(ComponentFunc([](const Context*, Writer*) { return Error(); })),
       false},
      {"empty std::function", isNil(std::function<void()>()), true},
      {"std::function", isNil(std::function<void()>([] {})), false},
      {"empty optional", isNil(std::optional<Buffer*>()), true},
      {"optional holding null", isNil(std::optional<Buffer*>(nullBuffer)), true},
      {"optional holding pointer", isNil(std::optional<Buffer*>(&buf)), false},
      {"span without storage", isNil(std::span<const int>()), true},
      {"span with storage, no elements", isNil(std::span<const int>(storage.data(), 0)), false},
      {"value", isNil(buf), false},
      {"number", isNil(0), false},
      {"empty string", isNil(std::string()), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, tc.want);
  }
}

// Render tests context, writer and component in that order and calls nothing on failure.
TEST(RenderTest, OrderOfTests) {
  const Context* ctx = Context::Background();
  countingWriter w;
  Buffer* nullBuffer = nullptr;
  // Not one of the sentinels the cases expect, so a callable that ran by mistake would fail the
  // comparison as well as the count.
  const Error ok = Error::New("rendered");
  int fnCalls = 0;
  const ComponentFunc fn([&](const Context*, Writer*) {
    ++fnCalls;
    return ok;
  });
  // Render has to catch the absent components with isNil before it goes on: a null pointer would
  // be dereferenced, and an empty std::function throws when called.
  const ComponentFunc emptyFn;
  const std::function<Error(const Context*, Writer*)> emptyCallable;
  const std::shared_ptr<Component> emptyShared;
  const std::unique_ptr<Component> emptyUnique;
  const Component* nullComponent = nullptr;
  const struct {
    std::string_view name;
    // Deferred, so that each render runs in the loop, under its own trace.
    std::function<Error()> render;
    Error want;
  } cases[] = {
      {"nothing given", [&] { return Render(nullptr, nullptr, nullptr); }, ErrNilContext},
      {"no context", [&] { return Render(nullptr, &w, fn); }, ErrNilContext},
      {"no context, null buffer", [&] { return Render(nullptr, nullBuffer, fn); }, ErrNilContext},
      {"null buffer pointer", [&] { return Render(ctx, nullBuffer, fn); }, ErrNilWriter},
      {"nullptr writer", [&] { return Render(ctx, nullptr, fn); }, ErrNilWriter},
      {"empty shared writer", [&] { return Render(ctx, std::shared_ptr<Writer>(), fn); },
       ErrNilWriter},
      {"empty unique writer", [&] { return Render(ctx, std::unique_ptr<Buffer>(), fn); },
       ErrNilWriter},
      {"writer before component", [&] { return Render(ctx, nullBuffer, emptyFn); }, ErrNilWriter},
      {"empty ComponentFunc", [&] { return Render(ctx, &w, emptyFn); }, ErrNilComponent},
      {"empty std::function", [&] { return Render(ctx, &w, emptyCallable); }, ErrNilComponent},
      {"empty shared component", [&] { return Render(ctx, &w, emptyShared); }, ErrNilComponent},
      {"empty unique component", [&] { return Render(ctx, &w, emptyUnique); }, ErrNilComponent},
      {"null component pointer", [&] { return Render(ctx, &w, nullComponent); }, ErrNilComponent},
      {"nullptr component", [&] { return Render(ctx, &w, nullptr); }, ErrNilComponent},
      // The adapter tests itself first, before the context.
      {"adapter, empty and no context", [&] { return emptyFn.Render(nullptr, nullptr); },
       ErrNilComponent},
      {"adapter, no context", [&] { return fn.Render(nullptr, nullptr); }, ErrNilContext},
      {"adapter, no writer", [&] { return fn.Render(ctx, nullptr); }, ErrNilWriter},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.render(), tc.want);
  }
  // Checked once after the loop: the shared counters stay at zero only if no case reached fn or
  // the writer.
  EXPECT_EQ(fnCalls, 0);
  EXPECT_EQ(w.calls, 0);
}

// Render hands over the same context and writer and returns the component's own error.
TEST(RenderTest, ReturnsComponentResultUnchanged) {
  const Context* ctx = Context::Background();
  const Error own = Error::New("component failed");
  const Context* seenCtx = nullptr;
  Writer* seenWriter = nullptr;
  // Records the context and writer that arrive; the second ComponentFunc case overwrites what the
  // first stored.
  const ComponentFunc fn([&](const Context* c, Writer* w) {
    seenCtx = c;
    seenWriter = w;
    return own;
  });
  // Returns own without recording anything, so seenCtx and seenWriter come from the ComponentFunc
  // cases alone.
  const std::function<Error(const Context*, Writer*)> callable = [&](const Context*, Writer*) {
    return own;
  };
  auto shared = std::make_shared<countingComponent>(own);
  auto unique = std::make_unique<countingComponent>(own);
  const countingComponent plain(own);

  auto w = std::make_shared<countingWriter>();
  const struct {
    std::string_view name;
    std::function<Error()> render;
  } cases[] = {
      {"ComponentFunc, shared writer", [&] { return Render(ctx, w, fn); }},
      {"ComponentFunc pointer", [&] { return Render(ctx, w.get(), &fn); }},
      {"std::function", [&] { return Render(ctx, *w, callable); }},
      {"shared component", [&] { return Render(ctx, w.get(), shared); }},
      {"unique component", [&] { return Render(ctx, w.get(), unique); }},
      {"component by reference", [&] { return Render(ctx, w.get(), plain); }},
      {"optional writer", [&] { return Render(ctx, std::optional<Writer*>(w.get()), plain); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.render(), own);
  }
  EXPECT_EQ(seenCtx, ctx);
  EXPECT_EQ(seenWriter, w.get());
  // The counts sit in the original objects, so a render made on a copy would leave them too low.
  EXPECT_EQ(shared->renders, 1);
  EXPECT_EQ(unique->renders, 1);
  // Two cases render plain: the one by reference and the one with the optional writer.
  EXPECT_EQ(plain.renders, 2);
  EXPECT_EQ(w->calls, 0);  // Render itself writes nothing
}

// Nothing is rolled back: bytes written before the error stay in the buffer, so a caller that must
// not show half a page has to look at the error first.
TEST(RenderTest, PartialOutputStays) {
  const Error own = Error::New("late failure");
  const ComponentFunc fn([&](const Context*, Writer* w) {
    // An Error tests true when it holds a failure, so this returns early only if the write failed.
    if (Error err = WriteString(w, "<p>partial")) return err;
    return own;
  });
  Buffer buf;
  EXPECT_EQ(Render(Context::Background(), &buf, fn), own);
  EXPECT_EQ(buf.View(), "<p>partial");
}

// page renders a nested component and uses every writer, each write checked at once.
ComponentFunc page(std::string title, std::string href) {
  const ComponentFunc inner([](const Context*, Writer* w) {
    if (Error err = WriteString(w, "<span>")) return err;
    if (Error err = WriteText(w, std::uint64_t{42})) return err;
    return WriteString(w, "</span>");
  });
  // The capture copies inner, title and href, so the component stays usable after page has
  // returned and its parameters are gone.
  return ComponentFunc([=](const Context* ctx, Writer* w) {
    if (Error err = WriteString(w, "<title>")) return err;
    if (Error err = WriteRCDATA(w, title)) return err;
    if (Error err = WriteString(w, "</title><style>")) return err;
    if (Error err = WriteCSS(w, TrustCSS("p{margin:0}"))) return err;
    if (Error err = WriteString(w, "</style><a href=\"")) return err;
    if (Error err = WriteURL(w, href)) return err;
    if (Error err = WriteString(w, "\" title=\"")) return err;
    // The title is written twice, as element text and as an attribute value, each through the
    // writer for that place.
    if (Error err = WriteAttr(w, title)) return err;
    if (Error err = WriteString(w, "\">")) return err;
    // The nested component gets the same ctx and w, and its error ends the outer render too.
    if (Error err = Render(ctx, w, inner)) return err;
    if (Error err = WriteText(w, TrustHTML("<b>!</b>"))) return err;
    return WriteString(w, "</a>");
  });
}

TEST(RenderTest, FirstWriterErrorComesBackUnchanged) {
  // The "&" of the title and of the URL's query comes out as "&amp;", while the CSS and the
  // TrustHTML markup appear unchanged.
  const std::string full =
      "<title>A &amp; B</title><style>p{margin:0}</style><a href=\"/x?a=1&amp;b=2\" "
      "title=\"A &amp; B\"><span>42</span><b>!</b></a>";
  const ComponentFunc c = page("A & B", "/x?a=1&b=2");
  EXPECT_EQ(testutil::MustRender(c), full);
  testutil::CheckWriteFailures(c, Error::New("injected"), 100);
}

TEST(RenderTest, UnsafeURLStopsRender) {
  const ComponentFunc c = page("t", "javascript:alert(1)");
  Buffer buf;
  const Error err = Render(Context::Background(), &buf, c);
  // The error matches the sentinel through Is and also carries a URLSafetyError, which names the
  // refused scheme.
  EXPECT_TRUE(Is(err, ErrUnsafeURL));
  // An ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(err.As<URLSafetyError>(), nullptr);
  EXPECT_EQ(err.As<URLSafetyError>()->Scheme, "javascript");
  // The output ends at the opened href quote: WriteURL fails before it writes a byte of the URL,
  // and page returns at once without closing the tag.
  EXPECT_EQ(buf.View(), "<title>t</title><style>p{margin:0}</style><a href=\"");
}

TEST(SentinelTest, Messages) {
  const struct {
    std::string_view name;
    Error err;
    std::string_view want;
  } cases[] = {
      {"nil component", ErrNilComponent, "tessel: nil component"},
      {"nil context", ErrNilContext, "tessel: nil context"},
      {"nil writer", ErrNilWriter, "tessel: nil writer"},
      {"unsafe URL", ErrUnsafeURL, "tessel: unsafe URL"},
      {"short write", ErrShortWrite, "short write"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.err.Message(), tc.want);
    for (const auto& other : cases) {
      // Comparing addresses skips the case itself; 5 sentinels then give 20 ordered pairs, and
      // none may match another.
      if (&other != &tc) {
        EXPECT_FALSE(Is(tc.err, other.err)) << other.name;
      }
    }
  }
}

TEST(ContextTest, DoneFollowsFlag) {
  EXPECT_NE(Context::Background(), nullptr);
  // The background context has a null flag pointer, which Done takes as not done.
  EXPECT_FALSE(Context::Background()->Done());
  // Declared before ctx, which keeps only a pointer to it, so that the flag is destroyed after
  // ctx.
  std::atomic<bool> done{false};
  const Context ctx(&done);
  EXPECT_FALSE(ctx.Done());
  // The change shows through ctx without any call on it, because Done loads the flag anew each
  // time.
  done = true;
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace tessel
