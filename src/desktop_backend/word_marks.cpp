/*
 * Sorts recognised text from stray marks: each word is decoded into code points, its letters and
 * digits are weighed against the rest, and lines are rebuilt from the words that pass.
 */
#include "desktop_backend/word_marks.hpp"

#include <cstdint>
#include <string>

#include "core/unicode_props.hpp"

namespace qn::desktop_backend {

namespace {

// A symbol between words is kept from this confidence on.
constexpr float kSureSymbol = 90.0F;

// The code points of well-formed UTF-8 (the recogniser's text); a byte that
// starts no sequence counts as a symbol.
template <class F>
void each_code_point(const std::string& s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a continuation or invalid byte.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      f(U'\uFFFD');
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += n;
  }
}

}  // namespace

bool mostly_symbols(const std::string& word) {
  std::size_t alnum = 0, other = 0;
  each_code_point(word, [&](char32_t cp) {
    if (unicode::is_alphabetic(cp) || unicode::is_numeric(cp)) {
      ++alnum;
    } else {
      ++other;
    }
  });
  // A tie counts as text, so "9-" stays, and so does an empty word.
  return alnum < other;
}

void drop_marks(std::vector<OcrLine>& lines, float min_confidence) {
  std::vector<OcrLine> kept;
  for (auto& line : lines) {
    std::vector<OcrWord> words;
    for (auto& w : line.words) {
      // Unsure words go first, so that a symbol they shielded becomes the line's end and is
      // trimmed below.
      if (w.confidence < min_confidence) continue;
      words.push_back(std::move(w));
    }
    auto symbol = [](const OcrWord& w) { return mostly_symbols(w.text); };
    while (!words.empty() && symbol(words.front())) words.erase(words.begin());
    while (!words.empty() && symbol(words.back())) words.pop_back();
    // The ends are text by now; this pass judges the symbols between words.
    std::erase_if(words, [&](const OcrWord& w) { return symbol(w) && w.confidence < kSureSymbol; });
    if (words.empty()) continue;
    OcrLine out;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) out.text += ' ';
      out.text += words[i].text;
    }
    out.words = std::move(words);
    kept.push_back(std::move(out));
  }
  lines = std::move(kept);
}

}  // namespace qn::desktop_backend
