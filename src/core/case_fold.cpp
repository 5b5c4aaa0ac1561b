#include "core/case_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>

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
      return emit(static_cast<char32_t>(c), from);
    }
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return blank(from);
    if (nfd_ == nullptr) return emit(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)), from);
    std::array<UChar, kMost> parts;
    const int32_t n = decompose(nfd_, c, parts);
    std::array<UChar, kMost> folded;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t m = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), parts.data(), n,
                                    U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) return emit(static_cast<char32_t>(c), from);
    for (int32_t i = 0; i < m;) {
      UChar32 f;
      U16_NEXT(folded.data(), i, m, f);
      // A fold may give a composed letter again: decompose it.
      std::array<UChar, kMost> again;
      const int32_t k = decompose(nfd_, f, again);
      for (int32_t j = 0; j < k;) {
        UChar32 g;
        U16_NEXT(again.data(), j, k, g);
        mark_or_emit(g, from);
      }
    }
  }

 private:
  void mark_or_emit(UChar32 g, std::uint32_t from) {
    if (g == static_cast<UChar32>(kDotlessI)) return emit(U'i', from);
    if (g == static_cast<UChar32>(kDotAbove) && (last_ == U'i' || last_ == U'j')) return;
    if (u_charType(g) == U_NON_SPACING_MARK) {
      if (greek_base_) return;
      out_.units.push_back(static_cast<char32_t>(g));
      out_.from.push_back(from);
      last_ = static_cast<char32_t>(g);
      after_blank_ = false;
      return;
    }
    emit(static_cast<char32_t>(g), from);
  }

  void emit(char32_t c, std::uint32_t from) {
    out_.units.push_back(c);
    out_.from.push_back(from);
    last_ = c;
    after_blank_ = false;
    greek_base_ = c >= 0x370 && is_greek(static_cast<UChar32>(c));
  }

  void blank(std::uint32_t from) {
    if (after_blank_) return;
    emit(U' ', from);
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
