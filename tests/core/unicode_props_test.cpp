/*
 * Checks that trim_white cuts Unicode white space at both ends and keeps inner blanks, zero width
 * spaces and ill-formed bytes.
 */
#include "core/unicode_props.hpp"

#include <gtest/gtest.h>

namespace qn::unicode {
namespace {

TEST(TrimWhite, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(trim_white("\u3000\u00A0x\u2029"), "x");
  EXPECT_EQ(trim_white("\u200Bx"), "\u200Bx") << "zero width space is not White_Space";
  EXPECT_EQ(trim_white("   "), "");
  EXPECT_EQ(trim_white("\xFF "), "\xFF");
}

}  // namespace
}  // namespace qn::unicode
