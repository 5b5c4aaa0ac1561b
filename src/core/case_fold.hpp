#pragma once
// Text folded for caseless matching under every language's case rules, for
// code that cannot include ICU's headers itself.
//
// The fold makes one text of every form that upper, lower and title case
// make of a text under the rules of any language, in any mix from word to
// word, and of its composed and decomposed forms:
//   - canonical decomposition (NFD), then the full case fold ("ß" and "ẞ"
//     give "ss", "ς" gives "σ", "İ" gives "i" and a combining dot);
//   - the dotless "ı" as "i", and a combining dot above after "i" or "j"
//     dropped: Turkish and Azeri write "i" as "İ" in upper case and "I" as
//     "ı" in lower case, Lithuanian adds and drops that dot;
//   - the combining marks on a Greek letter dropped: Greek capitals are
//     written without accents ("σοφία" as "ΣΟΦΙΑ");
//   - a run of White_Space as one space.
// Ill-formed UTF-8 folds to U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qn::unicode {

// A folded text and, for each of its code points, the byte of the original
// text where the code point it stems from starts. The code points of one
// original code point share its start; a dropped mark belongs to the code
// point before it. The original bytes of unit k run up to the next unit
// that starts later, or to the text's end.
struct FoldedText {
  std::u32string units;
  std::vector<std::uint32_t> from;
};

FoldedText fold_text(std::string_view text);

// The fold of a value, without the space of blanks at either end.
std::u32string fold_value(std::string_view value);

}  // namespace qn::unicode
