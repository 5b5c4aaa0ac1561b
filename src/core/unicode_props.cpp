/*
 * Looks up character properties of single code points in ICU's tables and trims white space from
 * both ends of UTF-8 text. The trimmer returns a view into the caller's text, so nothing is copied
 * and that text must outlive the result.
 */
#include "core/unicode_props.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qn::unicode {

bool is_white_space(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t cp) noexcept {
  const auto t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_white(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  // The U8 macros give a negative value for an ill-formed sequence, so the trim stops there.
  auto white = [](UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); };
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (!white(c)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    // The lower bound is start, so the backward scan stays out of the prefix already trimmed.
    U8_PREV(s, start, i, c);
    if (!white(c)) break;
    end = i;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace qn::unicode
