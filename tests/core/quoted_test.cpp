/*
 * Checks how text is turned into a double-quoted, escaped form. A table of UTF-8 inputs runs
 * through one parameterized test that compares whole results, surrounding quotes included. Two
 * plain tests cover what the table does not: appending to a string that already has content, and
 * asking about single code points directly.
 */
#include "core/quoted.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuotedCase {
  // Becomes the test name suffix, so it must be unique in the table and use only letters, digits
  // and underscores.
  const char* name;
  // A std::string rather than a pointer, so an input can hold a NUL byte.
  std::string input;
  std::string expected;
};

class QuotedTest : public testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedTest, Writes) { EXPECT_EQ(qn::quoted(GetParam().input), GetParam().expected); }

using namespace std::string_literals;

// The s suffix keeps the bytes after \0, which a plain literal would lose. Literals are split as
// in "\x01" "b" because a hex escape would swallow the b as another digit. Escapes show the
// decoded code point: CD B8 gives 0x340 + 0x38 = 0x378. For malformed input, the cut-off E2 82
// yields one U+FFFD, but in ED A0 80 the A0 cannot follow ED, so each of the three bytes yields
// its own.
INSTANTIATE_TEST_SUITE_P(
    Table, QuotedTest,
    testing::Values(
        QuotedCase{"empty", "", R"("")"},
        QuotedCase{"plain", "checkout 1", R"("checkout 1")"},
        QuotedCase{"quote_backslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuotedCase{"short_escapes", "\t\r\n\0x"s, R"("\t\r\n\0x")"},
        QuotedCase{"c0_control", "a\x01" "b", R"("a\u{1}b")"},
        QuotedCase{"escape_char", "\x1b[31m", R"("\u{1b}[31m")"},
        QuotedCase{"delete", "\x7f", R"("\u{7f}")"},
        QuotedCase{"c1_control", "\xC2\x85", R"("\u{85}")"},
        QuotedCase{"no_break_space", "a\xC2\xA0" "b", R"("a\u{a0}b")"},
        QuotedCase{"ideographic_space", "\xE3\x80\x80", R"("\u{3000}")"},
        QuotedCase{"zero_width_space_cf", "\xE2\x80\x8B", R"("\u{200b}")"},
        QuotedCase{"byte_order_mark", "\xEF\xBB\xBF" "x", R"("\u{feff}x")"},
        QuotedCase{"line_separator", "\xE2\x80\xA8", R"("\u{2028}")"},
        QuotedCase{"paragraph_separator", "\xE2\x80\xA9", R"("\u{2029}")"},
        QuotedCase{"private_use", "\xEE\x80\x80", R"("\u{e000}")"},
        QuotedCase{"unassigned", "\xCD\xB8", R"("\u{378}")"},
        QuotedCase{"last_code_point", "\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
        QuotedCase{"combining_acute", "e\xCC\x81", R"("e\u{301}")"},
        QuotedCase{"variation_selector", "\xE2\x9D\xA4\xEF\xB8\x8F", "\"\xE2\x9D\xA4\\u{fe0f}\""},
        QuotedCase{"zero_width_joiner", "a\xE2\x80\x8D" "b", R"("a\u{200d}b")"},
        QuotedCase{"precomposed_stays", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        QuotedCase{"cjk_stays", "\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
        QuotedCase{"emoji_stays", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        QuotedCase{"replacement_stays", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        QuotedCase{"invalid_byte", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        QuotedCase{"truncated_sequence_one_replacement", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
        QuotedCase{"broken_sequence_keeps_next", "\xE2\x82" "A", "\"\xEF\xBF\xBD" "A\""},
        QuotedCase{"encoded_surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        QuotedCase{"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        QuotedCase{"above_max", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    [](const testing::TestParamInfo<QuotedCase>& info) { return std::string(info.param.name); });

TEST(Quoted, AppendKeepsWhatIsThere) {
  std::string out = "name ";
  qn::append_quoted(out, "a b");
  EXPECT_EQ(out, R"(name "a b")");
}

TEST(Quoted, EscapedSetMatchesCategories) {
  // Plain space is the exception among space separators: the table expects U+00A0 and U+3000 to be
  // escaped.
  EXPECT_FALSE(qn::is_escaped_in_quoted(U' '));
  EXPECT_FALSE(qn::is_escaped_in_quoted(U'A'));
  EXPECT_FALSE(qn::is_escaped_in_quoted(0x00E9));  // é
  EXPECT_TRUE(qn::is_escaped_in_quoted(0x00AD));   // soft hyphen, Cf
  EXPECT_TRUE(qn::is_escaped_in_quoted(0x0300));   // combining grave
  // This and the next code point share category Mc yet differ in result, so a check on general
  // category alone cannot satisfy both.
  EXPECT_TRUE(qn::is_escaped_in_quoted(0x09BE));   // Bengali vowel sign AA: Mc but Grapheme_Extend
  EXPECT_FALSE(qn::is_escaped_in_quoted(0x0903));  // Devanagari visarga: Mc, not Grapheme_Extend
  EXPECT_TRUE(qn::is_escaped_in_quoted(0xF0000));  // plane 15 private use
}

}  // namespace
