#include "core/case_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <unordered_map>

namespace qn::unicode {
namespace {

constexpr char32_t kDotAbove = 0x0307;
constexpr char32_t kDotlessI = 0x0131;
constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kMost = 32;  // UTF-16 units of one step's result; far more than any takes

// The canonical decomposition of `c` into `out`; returns how many units.
int32_t decompose(const UNormalizer2* nfd, UChar32 c, std::array<UChar, kMost>& out) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = unorm2_getDecomposition(nfd, c, out.data(), static_cast<int32_t>(out.size()), &status);
  if (U_SUCCESS(status) && n > 0) return n;
  int32_t i = 0;
  U16_APPEND_UNSAFE(out.data(), i, c);
  return i;
}

bool is_greek(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(c, &status) == USCRIPT_GREEK && U_SUCCESS(status);
}

// What one code point other than ASCII and White_Space folds to before the
// rules that look at its neighbours: its decomposition, folded, decomposed
// again; with each unit whether it is a non-spacing mark and whether it is
// a Greek letter.
struct Expansion {
  static constexpr std::size_t kUnits = 8;
  std::uint8_t n = 0;
  std::uint8_t marks = 0;  // bit k: unit k is a non-spacing mark
  std::uint8_t greek = 0;  // bit k: unit k is Greek
  std::array<char32_t, kUnits> units{};
};

Expansion expand(const UNormalizer2* nfd, UChar32 c) {
  Expansion e;
  const auto push = [&e](UChar32 g) {
    if (e.n == Expansion::kUnits) return;
    const auto bit = static_cast<std::uint8_t>(1u << e.n);
    if (u_charType(g) == U_NON_SPACING_MARK) e.marks = static_cast<std::uint8_t>(e.marks | bit);
    if (g >= 0x370 && is_greek(g)) e.greek = static_cast<std::uint8_t>(e.greek | bit);
    e.units[e.n++] = static_cast<char32_t>(g);
  };
  if (nfd == nullptr) {
    push(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    return e;
  }
  std::array<UChar, kMost> parts;
  const int32_t n = decompose(nfd, c, parts);
  std::array<UChar, kMost> folded;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t m = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), parts.data(), n,
                                  U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) {
    push(c);
    return e;
  }
  for (int32_t i = 0; i < m;) {
    UChar32 f;
    U16_NEXT(folded.data(), i, m, f);
    // A fold may give a composed letter again: decompose it.
    std::array<UChar, kMost> again;
    const int32_t k = decompose(nfd, f, again);
    for (int32_t j = 0; j < k;) {
      UChar32 g;
      U16_NEXT(again.data(), j, k, g);
      push(g);
    }
  }
  return e;
}

class Folder {
 public:
  explicit Folder(FoldedText& out) : out_(out) {
    UErrorCode status = U_ZERO_ERROR;
    nfd_ = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) nfd_ = nullptr;
  }

  void add(UChar32 c, std::uint32_t from) {
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) return blank(from);
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      return emit(static_cast<char32_t>(c), false, from);
    }
    // The folds of a page's letters repeat: each is worked out once a
    // thread (ICU's look-ups cost more than the rest of the fold).
    thread_local std::unordered_map<char32_t, Expansion> known;
    auto it = known.find(static_cast<char32_t>(c));
    if (it == known.end()) {
      if (known.size() >= 4096) known.clear();
      Expansion e;
      if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
        e.n = 0;  // a blank
      } else {
        e = expand(nfd_, c);
      }
      it = known.emplace(static_cast<char32_t>(c), e).first;
    }
    const Expansion& e = it->second;
    if (e.n == 0) return blank(from);
    for (std::uint8_t k = 0; k < e.n; ++k) {
      const char32_t g = e.units[k];
      const bool mark = ((e.marks >> k) & 1u) != 0;
      if (g == kDotlessI) {
        emit(U'i', false, from);
      } else if (g == kDotAbove && (last_ == U'i' || last_ == U'j')) {
        continue;
      } else if (mark) {
        if (greek_base_) continue;
        out_.units.push_back(g);
        out_.from.push_back(from);
        last_ = g;
        after_blank_ = false;
      } else {
        emit(g, ((e.greek >> k) & 1u) != 0, from);
      }
    }
  }

 private:
  void emit(char32_t c, bool greek, std::uint32_t from) {
    out_.units.push_back(c);
    out_.from.push_back(from);
    last_ = c;
    after_blank_ = false;
    greek_base_ = greek;
  }

  void blank(std::uint32_t from) {
    if (after_blank_) return;
    emit(U' ', false, from);
    after_blank_ = true;
  }

  FoldedText& out_;
  const UNormalizer2* nfd_ = nullptr;
  char32_t last_ = 0;
  bool after_blank_ = false;
  bool greek_base_ = false;
};

}  // namespace

FoldedText fold_text(std::string_view text) {
  FoldedText out;
  out.units.reserve(text.size());
  out.from.reserve(text.size());
  Folder folder(out);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    folder.add(c < 0 ? static_cast<UChar32>(kReplacement) : c, static_cast<std::uint32_t>(start));
  }
  return out;
}

std::u32string fold_value(std::string_view value) {
  std::u32string units = fold_text(value).units;
  if (!units.empty() && units.back() == U' ') units.pop_back();
  if (!units.empty() && units.front() == U' ') units.erase(0, 1);
  return units;
}

}  // namespace qn::unicode
