#pragma once
// Lossy UTF-8 walk shared by the text helpers of qn_core: every maximal
// ill-formed subsequence becomes one U+FFFD, as the Unicode standard
// recommends (the same replacement the usual lossy decoders make).
#include <cstddef>
#include <string_view>

namespace qn::detail {

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Calls fn(char32_t code_point, std::string_view utf8) for each character of
// `text`; `utf8` is the character's bytes, or the UTF-8 of U+FFFD for an
// ill-formed part.
template <class Fn>
void for_each_char_lossy(std::string_view text, Fn&& fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      fn(static_cast<char32_t>(b), text.substr(i, 1));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      fn(char32_t{0xFFFD}, kReplacementUtf8);
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool ok = true;
    for (; k < len; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char c = p[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      fn(char32_t{0xFFFD}, kReplacementUtf8);
      i += k;
      continue;
    }
    fn(cp, text.substr(i, len));
    i += len;
  }
}

}  // namespace qn::detail
