/*
 * Changes the case or the normalisation form of UTF-8 text through ICU. The public functions only
 * pick a mapping or a form; map_case and normalize do the work. Both first decode the input
 * lossily, answer pure ASCII without calling ICU, and return the decoded input unchanged when ICU
 * fails, so a caller gets no sign of the failure.
 */
#include "core/case_map.hpp"

#include <unicode/ucasemap.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "core/utf8.hpp"

namespace qn::unicode {

namespace {

using Mapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// `upper` steers only the ASCII path and `mapping` only the ICU path, so a caller must pass a pair
// that agrees.
std::string map_case(std::string_view text, Mapping mapping, bool upper) {
  const std::string input = qn::utf8::lossy(text);
  bool ascii = true;
  for (char c : input) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out = input;
    for (auto& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return input;
  std::vector<char> out(input.size() * 3 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt: ICU functions return at once when handed a failing status, so the
    // overflow of the first pass would defeat the second.
    status = U_ZERO_ERROR;
    const int32_t n = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                              static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU still returns the full length the result needs, so the second attempt has
      // room for it and a terminator.
      out.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(status)) return input;
    return std::string(out.data(), static_cast<std::size_t>(n));
  }
  return input;
}

std::string normalize(std::string_view text, bool composed) {
  const std::string input = qn::utf8::lossy(text);
  bool ascii = true;
  for (char c : input) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return input;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* form = composed ? unorm2_getNFCInstance(&status) : unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return input;
  // UTF-16 never needs more units than UTF-8 has bytes: "é" is two bytes and one unit, a character
  // beyond U+FFFF four bytes and two units.
  std::vector<UChar> units(input.size() + 1);
  int32_t length = 0;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, input.data(),
                static_cast<int32_t>(input.size()), &status);
  if (U_FAILURE(status)) return input;
  // A character decomposes into at most 18 units (U+FDFA under NFKD; far
  // fewer under NFD), and composing never lengthens a text.
  std::vector<UChar> normal(static_cast<std::size_t>(length) * 18 + 16);
  const int32_t n = unorm2_normalize(form, units.data(), length, normal.data(), static_cast<int32_t>(normal.size()),
                                     &status);
  if (U_FAILURE(status)) return input;
  // A UTF-16 unit becomes at most three bytes; a surrogate pair becomes four for its two units.
  std::vector<char> out(static_cast<std::size_t>(n) * 3 + 16);
  int32_t written = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, normal.data(), n, &status);
  if (U_FAILURE(status)) return input;
  return std::string(out.data(), static_cast<std::size_t>(written));
}

}  // namespace

std::string to_nfc(std::string_view text) { return normalize(text, true); }

std::string to_nfd(std::string_view text) { return normalize(text, false); }

std::string to_lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower, false); }

std::string to_upper(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper, true); }

}  // namespace qn::unicode
