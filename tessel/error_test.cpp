/*
 * Checks that an Error compares by the node it shares and not by its text, that wrapping joins
 * messages while the cause stays reachable, and that a detail is found from an outer error. Chains
 * are built from the inside out, since a cause must exist before the error that wraps it.
 */
#include "tessel/error.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

struct testDetail {
  int code = 0;
};

TEST(ErrorTest, SuccessIsEmpty) {
  const Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(ok.Unwrap());
  EXPECT_EQ(ok.As<testDetail>(), nullptr);
  EXPECT_EQ(ok, Error());
}

TEST(ErrorTest, IdentityNotText) {
  const Error a = Error::New("boom");
  const Error b = Error::New("boom");
  const Error copy = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a.Message(), "boom");
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);
  EXPECT_TRUE(Is(copy, a));
  EXPECT_FALSE(Is(b, a));
  // With err empty the loop in Is never runs; with target empty the walk runs out while err itself
  // is set. Both give false.
  EXPECT_FALSE(Is(Error(), a));
  EXPECT_FALSE(Is(a, Error()));
}

TEST(ErrorTest, WrapKeepsCause) {
  const Error cause = Error::New("tessel: nil writer");
  const Error inner = Error::Wrap("render", cause);
  const Error outer = Error::Wrap("web", inner);
  EXPECT_EQ(inner.Message(), "render: tessel: nil writer");
  EXPECT_EQ(outer.Message(), "web: render: tessel: nil writer");
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_EQ(inner.Unwrap(), cause);
  EXPECT_TRUE(Is(outer, cause));
  EXPECT_TRUE(Is(outer, inner));
  // The walk goes only towards causes, so an inner error never reaches the one around it.
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_NE(outer, cause);
  EXPECT_FALSE(Error::Wrap("web", Error()));
}

TEST(ErrorTest, WithCauseKeepsWholeMessage) {
  const Error cause = Error::New("parse error");
  const Error err = Error::WithCause("invalid value \"x\": parse error", cause);
  EXPECT_EQ(err.Message(), "invalid value \"x\": parse error");
  EXPECT_EQ(err.Unwrap(), cause);
  EXPECT_TRUE(Is(err, cause));
}

TEST(ErrorTest, DetailFoundAlongChain) {
  const Error sentinel = Error::New("sentinel");
  const Error detailed = Error::WithDetail("detailed", testDetail{7}, sentinel);
  const Error wrapped = Error::Wrap("outer", detailed);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(wrapped.As<testDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<testDetail>()->code, 7);
  EXPECT_EQ(wrapped.As<std::string>(), nullptr);
  EXPECT_EQ(sentinel.As<testDetail>(), nullptr);
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_EQ(wrapped.Message(), "outer: detailed");
}

}  // namespace
}  // namespace tessel
