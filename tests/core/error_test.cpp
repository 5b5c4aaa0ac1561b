/*
 * Pins down how a result carries either a value or an error, and how context words are put in
 * front of an error's text without being doubled.
 */
#include "core/error.hpp"
#include "core/context.hpp"

#include <gtest/gtest.h>

namespace {

qn::Result<int> half(int v) {
  if (v % 2 != 0) return qn::make_error("odd value");
  return v / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = half(4);
  // Asserted rather than expected, since the next line dereferences the result, which needs a
  // value.
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "odd value");
  EXPECT_EQ(bad.error().context("halving").text(), "halving: odd value");
  // Asking a failed result for its value throws; the cast discards the unused return value.
  EXPECT_THROW((void)bad.value(), qn::ErrorException);
}

TEST(Error, VoidResult) {
  qn::Result<void> ok;
  EXPECT_TRUE(ok);
  qn::Result<void> bad = qn::make_error("nope");
  EXPECT_FALSE(bad);
}

TEST(Error, ContextIsAddedOnce) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"viewport width 8000 is larger than 4096 pixels", "browser: viewport width 8000 is larger than 4096 pixels"},
      {"browser: Target.createTarget: boom", "browser: Target.createTarget: boom"},
      {"browser: opening a page timed out", "browser: opening a page timed out"},
      // Only the whole context word followed by ": " counts.
      {"browsers: none", "browser: browsers: none"},
      {"browser:x", "browser: browser:x"},
      {"", "browser: "},
  };
  // The input is printed on failure to tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(qn::in_context("browser", c.text), c.want) << c.text;
}

}  // namespace
