// Tests of the rendering helpers that every component test relies on.

#include "tessel/testutil/render.h"

#include <gtest/gtest.h>

#include "tessel/component.h"
#include "tessel/error.h"

namespace tessel::testutil {
namespace {

// Component tests inject write failures with FailingWriter: one that never failed would let
// every such loop pass on its first round, and one that miscounted would hide a component
// that keeps writing after its writer failed.
TEST(TestutilRenderTest, FailingWriterRefusesOneWriteAndCountsTheLaterOnes) {
  const tessel::Error injected = tessel::Error::New("refused");
  const tessel::ComponentFunc careless([](const tessel::Context*, tessel::Writer* w) {
    (void)w->Write("a");
    (void)w->Write("b");
    (void)w->Write("c");
    return tessel::Error();
  });
  FailingWriter second(2, injected);
  EXPECT_FALSE(tessel::Render(tessel::Context::Background(), &second, careless));
  EXPECT_EQ(second.written, "ac");
  EXPECT_EQ(second.calls, 3);
  EXPECT_EQ(second.lateCalls, 1);

  const tessel::ComponentFunc careful([](const tessel::Context*, tessel::Writer* w) {
    if (tessel::Error err = w->Write("a").err) return err;
    return w->Write("b").err;
  });
  FailingWriter first(1, injected);
  EXPECT_EQ(tessel::Render(tessel::Context::Background(), &first, careful), injected);
  EXPECT_EQ(first.written, "");
  EXPECT_EQ(first.lateCalls, 0);
}

TEST(TestutilRenderTest, RenderKeepsTheBytesWrittenBeforeAnError) {
  const tessel::Error stop = tessel::Error::New("stop");
  Rendered r = Render(tessel::ComponentFunc([&](const tessel::Context*, tessel::Writer* w) {
    (void)w->Write("partial");
    return stop;
  }));
  EXPECT_EQ(r.Err, stop);
  EXPECT_EQ(r.Body, "partial");
}

}  // namespace
}  // namespace tessel::testutil
