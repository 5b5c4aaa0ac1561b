#pragma once
// Words the recogniser made of marks that are no text: the arrow of a
// combobox, the buttons of a spin button, an icon, a border's corner.
#include <string>
#include <vector>

#include "desktop_backend/recognition.hpp"

namespace qn::desktop_backend {

// Whether a word is mostly symbols: fewer letters and digits than other
// characters ("|", "--", "~", "—j-"; not "#5520", "(normal)" or "9-12").
bool mostly_symbols(const std::string& word);

// Drops from `lines` the words that are marks rather than text, and the
// lines left without words; the other lines' text is their remaining words.
// A mark is a word mostly of symbols at either end of its line (one that
// stands between words is kept when read with a confidence of at least
// 90: a dash between two times), or any word read with a confidence below
// `min_confidence`.
void drop_marks(std::vector<OcrLine>& lines, float min_confidence);

}  // namespace qn::desktop_backend
