#pragma once
// Texts shown in real GTK widgets for reading them back by text recognition:
// the items of a corpus file, the desktop entry that starts the window of
// tests/fixtures/desktop/text_corpus.py on them, and how many words a
// reading got right.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn::testing {

struct CorpusItem {
  std::string id;    // the widget's accessible id
  // label, entry, button, selected, selected-label, dark-label, dark-button,
  // greyed-label, greyed-entry, combobox, spin, check, heading; icon and
  // switch show no text (an icon's text is its name in the theme)
  std::string kind;
  std::string text;
};

// The text an item shows on screen.
inline std::string shown_text(const CorpusItem& item) {
  return item.kind == "icon" || item.kind == "switch" ? std::string() : item.text;
}

inline std::vector<CorpusItem> corpus_items(const nlohmann::json& list) {
  std::vector<CorpusItem> out;
  for (const auto& i : list) out.push_back(CorpusItem{i.at("id"), i.at("kind"), i.at("text")});
  return out;
}

inline nlohmann::json corpus_json(const std::vector<CorpusItem>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& i : items) list.push_back({{"id", i.id}, {"kind", i.kind}, {"text", i.text}});
  return list;
}

inline std::vector<CorpusItem> read_corpus(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return corpus_items(nlohmann::json::parse(in));
}

// The app names under which the worker starts the corpus window (items in
// four columns) and the dialog (items in one column, read as a whole).
inline constexpr const char* kCorpusApp = "Text Corpus";
inline constexpr const char* kDialogApp = "Text Dialog";

// Writes `items` beside the desktop entry that shows them in `columns`
// columns under the app name `name`, into the data folder `data`
// (AppEntries::data()).
inline void install_corpus_app(const std::filesystem::path& data, const std::filesystem::path& program,
                               const std::vector<CorpusItem>& items, const std::string& name = kCorpusApp,
                               int columns = 4) {
  std::filesystem::create_directories(data / "applications");
  std::string file = name;
  std::replace(file.begin(), file.end(), ' ', '-');
  const auto list = data / (file + ".json");
  std::ofstream(list) << corpus_json(items).dump(1);
  std::ofstream(data / "applications" / (file + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=/usr/bin/python3 " << program.string() << " "
      << list.string() << " " << columns << "\n";
}

inline std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Words of `expected` read exactly, in order (the longest common
// subsequence of the two word lists), and the words counted: the larger of
// the two lists, so a word read that is not there costs like one missed.
struct WordScore {
  std::size_t exact = 0;
  std::size_t counted = 0;
};

inline WordScore score_words(const std::string& expected, const std::string& read) {
  const auto a = words_of(expected), b = words_of(read);
  std::vector<std::vector<std::size_t>> l(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      l[i][j] = a[i - 1] == b[j - 1] ? l[i - 1][j - 1] + 1 : std::max(l[i - 1][j], l[i][j - 1]);
    }
  }
  return WordScore{l[a.size()][b.size()], std::max(a.size(), b.size())};
}

// A whole window's reading, whose order of lines is the recogniser's: the
// words of `expected` found among the words read, each read word matching
// at most one, counted as above.
inline WordScore score_word_bag(const std::string& expected, const std::string& read) {
  const auto a = words_of(expected);
  auto b = words_of(read);
  std::size_t exact = 0;
  for (const auto& w : a) {
    const auto it = std::find(b.begin(), b.end(), w);
    if (it == b.end()) continue;
    ++exact;
    b.erase(it);
  }
  return WordScore{exact, std::max(a.size(), words_of(read).size())};
}

}  // namespace qn::testing
