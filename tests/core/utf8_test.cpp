/*
 * Checks the UTF-8 helpers against tables of bytes: repair, validity, the length of the valid
 * prefix, cutting at a limit and appending a code point. The first three are held to agree:
 * is_valid() must be true exactly when lossy() changes nothing, and when the valid prefix covers
 * the whole text.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  // Becomes part of the GoogleTest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string input;
  std::string expected;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesMaximalSubparts) {
  const auto& c = GetParam();
  EXPECT_EQ(qn::utf8::lossy(c.input), c.expected);
  EXPECT_EQ(qn::utf8::is_valid(c.input), c.input == c.expected);
  // The output is always well-formed.
  EXPECT_TRUE(qn::utf8::is_valid(qn::utf8::lossy(c.input)));
}

// Bytes that begin a possible character but are cut short share one R: E2 82 gives one. A byte
// that can't follow its lead is judged anew: after E0 only A0 to BF may come, so E0 80 AF gives
// three. The same rule splits surrogates and values above U+10FFFF byte by byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(
        LossyCase{"empty", "", ""},
        LossyCase{"ascii", "plain text\r\n", "plain text\r\n"},
        LossyCase{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        LossyCase{"valid_2_3_4", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        LossyCase{"valid_edges", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                  "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        LossyCase{"lone_continuation", "a\x80z", "a" + R + "z"},
        LossyCase{"two_continuations", "\x80\xBF", R + R},
        LossyCase{"overlong_c0_c1", "\xC0\xAF\xC1\xBF", R + R + R + R},
        LossyCase{"overlong_3_byte", "\xE0\x80\xAF", R + R + R},
        LossyCase{"overlong_4_byte", "\xF0\x80\x80\xAF", R + R + R + R},
        LossyCase{"surrogate_high", "\xED\xA0\x80", R + R + R},
        LossyCase{"surrogate_low", "x\xED\xBF\xBFy", "x" + R + R + R + "y"},
        LossyCase{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
        LossyCase{"f5_to_ff", "\xF5\xF8\xFC\xFE\xFF", R + R + R + R + R},
        LossyCase{"truncated_2_at_end", "ab\xC3", "ab" + R},
        LossyCase{"truncated_3_at_end", "\xE2\x82", R},
        LossyCase{"truncated_4_at_end", "\xF0\x9F\x98", R},
        LossyCase{"truncated_then_ascii", "\xE2\x82z", R + "z"},
        LossyCase{"truncated_then_lead", "\xF0\x9F\xC3\xA9", R + "\xC3\xA9"},
        LossyCase{"truncated_4_then_valid_4", "\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        // The example of the Unicode standard (maximal subparts).
        LossyCase{"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                  "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the first byte that is not UTF-8 is: a sequence cut short or
// malformed counts from its lead byte.
TEST(Utf8ValidPrefix, EndsAtTheFirstIllFormedSequence) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t prefix;
  };
  // The prefix is counted in bytes: characters of two, three and four bytes give 9. In the Latin-1
  // row E9 would lead a three-byte character, but a blank follows, so the prefix ends before it at
  // 3.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "plain\n", 6},
      {"valid_2_3_4", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
      {"latin1_e_acute", "caf\xE9 au lait", 3},
      {"lone_continuation", "ab\x80", 2},
      {"utf16_byte_order_mark", std::string("\xFF\xFE" "a\0", 4), 0},
      {"overlong", "a\xC0\xAF", 1},
      {"surrogate", "\xC3\xA9\xED\xA0\x80", 2},
      {"above_max", "x\xF4\x90\x80\x80", 1},
      {"truncated_at_end", "ab\xE2\x82", 2},
      {"truncated_then_valid", "\xE2\x82\xC3\xA9", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qn::utf8::valid_prefix(c.text), c.prefix) << c.name;
    EXPECT_EQ(qn::utf8::is_valid(c.text), c.prefix == c.text.size()) << c.name;
  }
}

TEST(Utf8CutPoint, NeverSplitsACharacter) {
  // The euro sign takes bytes 2 to 4, so limits 3 and 4 go back to 2 and limit 5 falls just behind
  // it. A limit beyond the text gives its size.
  const std::string text = "ab\xE2\x82\xAC" "cd";  // "ab€cd"
  EXPECT_EQ(qn::utf8::cut_point(text, 100), text.size());
  EXPECT_EQ(qn::utf8::cut_point(text, 2), 2u);
  EXPECT_EQ(qn::utf8::cut_point(text, 3), 2u);  // inside the euro sign
  EXPECT_EQ(qn::utf8::cut_point(text, 4), 2u);
  EXPECT_EQ(qn::utf8::cut_point(text, 5), 5u);
  // Ill-formed bytes may be cut anywhere: they are replaced anyway.
  EXPECT_EQ(qn::utf8::cut_point("\xFF\xFF\xFF", 2), 2u);
}

}  // namespace

TEST(Utf8Append, EachLengthAtItsBoundaries) {
  // The rows sit on both sides of each change of length: 7F and 80, 7FF and 800, FFFF and 10000,
  // up to the highest code point. The NUL needs an explicit length, or its view would be empty.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    // Starts with a byte already there, to show that append adds to the string and doesn't replace
    // it.
    std::string out = "a";
    qn::utf8::append(out, cp);
    EXPECT_EQ(out, "a" + std::string(bytes)) << static_cast<std::uint32_t>(cp);
    EXPECT_TRUE(qn::utf8::is_valid(out));
  }
}
