#pragma once
// The quoted form of a text, as messages show names, keys and values given
// by a user.
#include <string>
#include <string_view>

namespace qn {

// Returns `text` between double quotes, escaped so that the result is one
// line of printable text:
//   - `"` and `\` are preceded by a backslash;
//   - tab, carriage return, line feed and NUL are written \t, \r, \n, \0;
//   - other characters are written \u{X} (X the code point in lower-case
//     hexadecimal, no leading zeros) when they are
//       * grapheme extenders (Unicode property Grapheme_Extend, e.g. the
//         combining acute accent U+0301), or
//       * of the general category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other
//         than the ASCII space (controls, format characters such as U+200B,
//         private use, unassigned code points, line and paragraph
//         separators, no-break and other spaces);
//   - every other character stands as is (as its UTF-8 bytes).
// Character properties come from ICU. Invalid UTF-8 is decoded lossily first:
// each maximal ill-formed subsequence becomes U+FFFD, which stands as is.
std::string quoted(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

// True when `cp` (other than tab, CR, LF and NUL) is written as \u{X}.
bool is_escaped_in_quoted(char32_t cp);

}  // namespace qn

namespace qn {

// `text` as it may be written to a terminal: every C0 control character,
// DEL and every C1 control is written as \t, \r, \n or \u{X} (X in lower-case
// hexadecimal), so that a script's or a page's text cannot move the cursor,
// change colours or start a line that looks like the agent's own. With
// `keep_line_feeds`, a line feed stays (a block of lines such as a run's
// output). Invalid UTF-8 becomes U+FFFD.
std::string console_safe(std::string_view text, bool keep_line_feeds = false);

}  // namespace qn
