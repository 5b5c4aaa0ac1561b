#include "core/error.hpp"

#include <gtest/gtest.h>

namespace {

qn::Result<int> half(int v) {
  if (v % 2 != 0) return qn::make_error("odd value");
  return v / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "odd value");
  EXPECT_EQ(bad.error().context("halving").text(), "halving: odd value");
  EXPECT_THROW((void)bad.value(), qn::ErrorException);
}

TEST(Error, VoidResult) {
  qn::Result<void> ok;
  EXPECT_TRUE(ok);
  qn::Result<void> bad = qn::make_error("nope");
  EXPECT_FALSE(bad);
}

}  // namespace
