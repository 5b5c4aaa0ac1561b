/*
 * Checks two ways of trimming with tables of input and expected text. trim_white works on
 * characters with Unicode's White_Space property, while the ascii functions cut only bytes of the
 * set the caller passes, at the start, the end or both.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "core/trim.hpp"
#include "core/unicode_props.hpp"

namespace qn {
namespace {

TEST(TrimWhite, UnicodeWhiteSpaceAtBothEnds) {
  struct Row {
    std::string_view in, out, why;
  };
  // The overlong row matters because a decoder that took \xC0\xA0 would get (0 << 6) | 0x20, a
  // plain space, and wrongly cut it.
  const Row rows[] = {
      {"", "", "empty"},
      {"   ", "", "only blanks"},
      {" \t\n\v\f\r a b \r\n", "a b", "ASCII white space; the inner blank stays"},
      {"\u3000\u00A0x\u2029", "x", "ideographic space, no-break space, paragraph separator"},
      {"\u0085\u1680\u2000x\u200A\u2028\u202F\u205F", "x", "more of Unicode's White_Space"},
      {"x\u3000", "x", "a three-byte blank at the end only"},
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "zero width space and BOM are not White_Space"},
      {"\u180Ex", "\u180Ex", "the Mongolian vowel separator is no longer White_Space"},
      {"\xFF ", "\xFF", "an ill-formed byte is not white space"},
      {" \xFF\xFE  x \xC3 ", "\xFF\xFE  x \xC3", "after ill-formed bytes the end is still trimmed"},
      {" x\xE2\x80", "x\xE2\x80", "a truncated sequence at the end is kept"},
      {"\x80 x", "\x80 x", "a lone continuation byte is kept"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "an overlong space is no space"},
      {"\xE2\x80\x80\xE2\x80", "\xE2\x80", "a blank before a truncated one goes, the truncated stays"},
  };
  for (const auto& r : rows) EXPECT_EQ(unicode::trim_white(r.in), r.out) << r.why;
}

TEST(TrimAscii, OnlyTheBytesOfTheSetAtTheChosenEnds) {
  struct Row {
    std::string_view in, set, start, end, both;
  };
  // A set of blank and tab stops at \r, even with a blank behind it. The no-break space is the two
  // bytes C2 A0, neither in the set, and an empty set cuts nothing.
  const Row rows[] = {
      {"", " \t", "", "", ""},
      {" \t ", " \t", "", "", ""},
      {"\t a b \t", " \t", "a b \t", "\t a b", "a b"},
      {"\r x \r\n", " \t", "\r x \r\n", "\r x \r\n", "\r x \r\n"},
      {"\r x \r\n", " \r\n", "x \r\n", "\r x", "x"},
      {"\u00A0x\u00A0", " \t", "\u00A0x\u00A0", "\u00A0x\u00A0", "\u00A0x\u00A0"},
      {"x", "", "x", "x", "x"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ascii::trim_start(r.in, r.set), r.start) << "start of " << r.in;
    EXPECT_EQ(ascii::trim_end(r.in, r.set), r.end) << "end of " << r.in;
    EXPECT_EQ(ascii::trim(r.in, r.set), r.both) << "both ends of " << r.in;
  }
  // Fails the build, not the test run, if trim can no longer be evaluated at compile time.
  static_assert(ascii::trim("  x ", " ") == "x");
}

}  // namespace
}  // namespace qn
