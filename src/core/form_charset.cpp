#include "core/form_charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/utf8.hpp"

namespace qn::unicode {
namespace {

// The charset a browser means by `label` where ICU's charset of that name
// is a smaller one: browsers read "EUC-KR" (and its other names) as the
// Korean Windows charset, which writes every Hangul syllable.
std::string browser_label(std::string_view label) {
  std::string name(label);
  std::string key;
  for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view korean : {"euc-kr", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601", "ksc_5601", "korean",
                                  "csksc56011987", "iso-ir-149", "windows-949", "cseuckr"})
    if (key == korean) return "windows-949";
  return name;
}

// An open converter for `label` when it is a charset that writes ASCII as it
// is and is not an encoding of all of Unicode; null otherwise.
UConverter* open_form_charset(std::string_view label) {
  if (label.empty() || label.size() > 64) return nullptr;
  const std::string name = browser_label(label);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return nullptr;
  bool fits = false;
  switch (ucnv_getType(converter)) {
    case UCNV_SBCS:
    case UCNV_DBCS:
    case UCNV_MBCS:
    case UCNV_LATIN_1:
    case UCNV_US_ASCII:
    case UCNV_EBCDIC_STATEFUL:
    case UCNV_ISO_2022:
    case UCNV_LMBCS_1:
    case UCNV_HZ:
    case UCNV_ISCII:
      fits = true;
      break;
    default:  // UTF-8, UTF-16, UTF-32, CESU-8, UTF-7, SCSU, BOCU-1, ...: all of Unicode
      break;
  }
  if (fits) {
    // ASCII as it is: the letters, digits and signs of a URL keep their bytes.
    static constexpr char16_t kProbe[] = u"Az09%&#;+ ";
    char out[32] = {};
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

std::optional<std::string> form_charset(std::string_view label) {
  UConverter* converter = open_form_charset(label);
  if (converter == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::string name = ucnv_getName(converter, &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return std::nullopt;
  return name;
}

void CharsetEncoder::Close::operator()(UConverter* converter) const noexcept { ucnv_close(converter); }

std::optional<CharsetEncoder> CharsetEncoder::open(std::string_view label) {
  UConverter* converter = open_form_charset(label);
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
  return CharsetEncoder(converter);
}

std::string CharsetEncoder::encode(std::string_view text) const {
  const std::string input = utf8::lossy(text);
  std::vector<UChar> units(input.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, input.data(),
                static_cast<int32_t>(input.size()), &status);
  if (U_FAILURE(status)) return input;
  // At most "&#1114111;" for each unit, or four bytes and a change of a
  // stateful charset's mode (ISO-2022-JP) around each.
  std::vector<char> out(static_cast<std::size_t>(length) * 16 + 16);
  ucnv_resetFromUnicode(converter_.get());
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_fromUChars(converter_.get(), out.data(), static_cast<int32_t>(out.size()), units.data(),
                                    length, &status);
  if (U_FAILURE(status)) return input;
  return std::string(out.data(), static_cast<std::size_t>(n));
}

}  // namespace qn::unicode
