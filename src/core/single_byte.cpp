#include "core/single_byte.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <vector>

#include "core/utf8.hpp"

namespace qn::unicode {
namespace {

// An open converter for `label` when it is a single-byte charset that
// writes ASCII as it is; null otherwise.
UConverter* open_single_byte(std::string_view label) {
  if (label.empty() || label.size() > 64) return nullptr;
  const std::string name(label);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return nullptr;
  bool fits = ucnv_getMinCharSize(converter) == 1 && ucnv_getMaxCharSize(converter) == 1;
  if (fits) {
    // ASCII as it is: the letters, digits and signs of a URL keep their bytes.
    static constexpr char16_t kProbe[] = u"Az09%&#;+ ";
    char out[16] = {};
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(converter, out, sizeof out, reinterpret_cast<const UChar*>(kProbe),
                                      static_cast<int32_t>(std::char_traits<char16_t>::length(kProbe)), &status);
    fits = U_SUCCESS(status) && std::string_view(out, static_cast<std::size_t>(n)) == "Az09%&#;+ ";
  }
  if (!fits) {
    ucnv_close(converter);
    return nullptr;
  }
  return converter;
}

}  // namespace

std::optional<std::string> single_byte_charset(std::string_view label) {
  UConverter* converter = open_single_byte(label);
  if (converter == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::string name = ucnv_getName(converter, &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return std::nullopt;
  return name;
}

void SingleByteEncoder::Close::operator()(UConverter* converter) const noexcept { ucnv_close(converter); }

std::optional<SingleByteEncoder> SingleByteEncoder::open(std::string_view label) {
  UConverter* converter = open_single_byte(label);
  if (converter == nullptr) return std::nullopt;
  // A character the charset lacks is written as "&#N;" (N in decimal, a
  // character beyond U+FFFF as one number), and none is replaced by a
  // look-alike.
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_XML_DEC, nullptr, nullptr, &status);
  ucnv_setFallback(converter, false);
  if (U_FAILURE(status)) {
    ucnv_close(converter);
    return std::nullopt;
  }
  return SingleByteEncoder(converter);
}

std::string SingleByteEncoder::encode(std::string_view text) const {
  const std::string input = utf8::lossy(text);
  std::vector<UChar> units(input.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, input.data(),
                static_cast<int32_t>(input.size()), &status);
  if (U_FAILURE(status)) return input;
  // At most "&#1114111;" for each unit.
  std::vector<char> out(static_cast<std::size_t>(length) * 10 + 16);
  ucnv_resetFromUnicode(converter_.get());
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_fromUChars(converter_.get(), out.data(), static_cast<int32_t>(out.size()), units.data(),
                                    length, &status);
  if (U_FAILURE(status)) return input;
  return std::string(out.data(), static_cast<std::size_t>(n));
}

}  // namespace qn::unicode
