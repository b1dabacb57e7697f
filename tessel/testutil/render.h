#ifndef TESSEL_TESTUTIL_RENDER_H_
#define TESSEL_TESTUTIL_RENDER_H_

// Rendering components in tests, with a background context, into a string, and making
// their writer fail. Every test of a component, in the runtime, the generator and the
// site, uses these.
//
//   using namespace tessel::testutil;
//   std::string html = MustRender(Landing(page));  // a failure fails the test
//   Rendered r = Render(Landing(page));            // the bytes and the error
//   ASSERT_FALSE(r.Err) << r.Err.Message();
//   FailingWriter w(3, injected);                  // refuses its third write
//
// API:
//   Rendered              Body (every byte written, also before a failure) and Err.
//   Render(c)             renders c; the caller judges Err.
//   MustRender(c)         renders c, records a test failure on an error, returns the bytes.
//   FailingWriter         a writer that fails its n-th write with a given error.
//   CheckWriteFailures(c, injected, maxWrites)  fails each write of c's render in turn.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "tessel/component.h"
#include "tessel/error.h"

namespace tessel::testutil {

struct Rendered {
  std::string Body;
  tessel::Error Err;
};

// Render renders anything tessel::Render accepts, keeping what was written before a
// failure: a refused value must stop the output right where it would have gone.
template <class C>
Rendered Render(const C& component) {
  tessel::Buffer buf;
  tessel::Error err = tessel::Render(tessel::Context::Background(), &buf, component);
  return {buf.Take(), err};
}

// MustRender is Render for a component that must succeed. The failure is recorded, not
// fatal, so a table of cases goes on to report every broken one.
template <class C>
std::string MustRender(const C& component) {
  Rendered r = Render(component);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  return std::move(r.Body);
}

// FailingWriter accepts its first failAt-1 writes, fails write number failAt with err and
// writes nothing of it; it counts every call, so lateCalls shows a render that kept writing
// after its writer failed.
class FailingWriter final : public tessel::Writer {
 public:
  FailingWriter(int n, tessel::Error e) : failAt(n), err(std::move(e)) {}

  tessel::WriteResult Write(std::string_view p) override {
    if (++calls == failAt) return {0, err};
    if (calls > failAt) ++lateCalls;
    written.append(p);
    return {p.size(), tessel::Error()};
  }

  int calls = 0;
  int lateCalls = 0;    // calls after the failing one; a component must make none
  std::string written;  // what the accepted writes carried

 private:
  int failAt;
  tessel::Error err;
};

// CheckWriteFailures renders component once per write it makes, failing write n with
// injected in round n. A failed render must return injected itself, unwrapped, make no
// write after the failed one and leave a prefix of the full output; the first round with
// no write left to fail must write the full output. A render still failing after
// maxWrites rounds never completes.
template <class C>
void CheckWriteFailures(const C& component, const tessel::Error& injected, int maxWrites) {
  const std::string full = MustRender(component);
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    FailingWriter w(n, injected);
    tessel::Error err = tessel::Render(tessel::Context::Background(), &w, component);
    if (!err) {
      EXPECT_EQ(w.written, full);
      return;
    }
    ASSERT_EQ(err, injected);
    EXPECT_EQ(w.lateCalls, 0);
    EXPECT_TRUE(full.starts_with(w.written));
    ASSERT_LT(n, maxWrites) << "render never completes";
  }
}

}  // namespace tessel::testutil

#endif  // TESSEL_TESTUTIL_RENDER_H_
