// Words that are marks (an arrow, the buttons of a spin button, an icon)
// dropped from recognised lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_backend/word_marks.hpp"

namespace qn::desktop_backend {
namespace {

// Checks the two steps that clean recognised text: mostly_symbols judges a single word, and
// drop_marks edits whole lines in place, taking out words that are marks and lines left with none.
// The line helper builds the input from word and confidence pairs.
TEST(WordMarks, MostlySymbols) {
  struct Case {
    const char* word;
    bool symbols;
  };
  // The boundary lies between "—j-", one letter in three characters, which counts as symbols, and
  // "P;", one in two, which does not. An empty word is not symbols, but bytes that are not valid
  // UTF-8 are.
  const std::vector<Case> cases = {
      {"|", true},          {"--", true},        {"~", true},        {"—j-", true},   {"‘¥", true},
      {"—_", true},         {"+", true},         {"", false},        {"Left", false}, {"#5520", false},
      {"(normal)", false},  {"9-12", false},     {"08:45,", false},  {"P;", false},   {"Größe", false},
      {"\xff\xfe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mostly_symbols(c.word), c.symbols) << c.word;
}

// A line of words with their confidences, written "word@confidence".
OcrLine line(const std::vector<std::pair<std::string, float>>& words) {
  OcrLine l;
  for (const auto& [text, confidence] : words) {
    OcrWord w;
    w.text = text;
    w.confidence = confidence;
    l.words.push_back(w);
  }
  return l;
}

TEST(WordMarks, DropsMarksAndKeepsText) {
  struct Case {
    const char* name;
    std::vector<OcrLine> lines;
    float min_confidence;
    std::vector<std::string> want;
  };
  // Position matters: "|" goes at the edge of a line even at 96, while between words "-" stays at
  // 92 and "~" goes at 60. With a minimum of 60, a line of words at 54 and 17 goes whole; with 0,
  // words at 40 to 50 stay.
  const std::vector<Case> cases = {
      {"a combobox's frame", {line({{"|", 96}, {"Left", 97}, {"|", 85}})}, 0, {"Left"}},
      {"a spin button's buttons", {line({{"12", 97}, {"—_", 43}, {"--", 84}})}, 0, {"12"}},
      {"an arrow read as symbols", {line({{"Weekly", 96}, {"report", 90}, {"~", 86}})}, 0, {"Weekly report"}},
      {"a sure dash between words stays", {line({{"9", 95}, {"-", 92}, {"12", 95}})}, 0, {"9 - 12"}},
      {"an unsure mark between words goes", {line({{"Sign", 95}, {"~", 60}, {"in", 95}})}, 0, {"Sign in"}},
      {"a line of marks goes", {line({{"—", 90}}), line({{"Save", 96}})}, 0, {"Save"}},
      {"an icon read as unsure words", {line({{"oe", 54}, {"ach", 17}}), line({{"Please", 96}, {"sign", 96}})}, 60,
       {"Please sign"}},
      {"unsure words stay in an element", {line({{"in", 40}, {"45", 45}, {"minutes", 50}})}, 0, {"in 45 minutes"}},
      {"nothing", {}, 60, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since the cases are const and drop_marks changes its argument.
    auto lines = c.lines;
    drop_marks(lines, c.min_confidence);
    std::vector<std::string> got;
    for (const auto& l : lines) {
      // The line helper never sets text, so what is compared here was joined by drop_marks from
      // the words it kept.
      got.push_back(l.text);
      EXPECT_FALSE(l.words.empty());
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace qn::desktop_backend
