#pragma once
// Text in the charsets a page may declare and submit a form in: single-byte
// ones (windows-1252, ISO-8859-2, KOI8-R, ...) and multi-byte ones
// (Shift_JIS, EUC-JP, ISO-2022-JP, GBK, gb18030, Big5, EUC-KR, ...), through
// ICU's converters, for code that cannot include ICU's headers itself.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct UConverter;

namespace qn::unicode {

// The converter's own name for the charset `label` ("latin1" and
// "ISO-8859-1" give the same) when ICU converts it and it writes ASCII as it
// is; nothing for UTF-8 and the other encodings of all of Unicode (a page in
// those sends the text's own UTF-8), for charsets that do not keep ASCII
// (UTF-16) and for unknown labels. A label names the charset a browser means
// by it: "EUC-KR" is the Korean Windows charset, which writes every Hangul
// syllable.
std::optional<std::string> form_charset(std::string_view label);

// Encodes UTF-8 text in one charset the way a browser encodes a form or a
// URL's query for a page in that charset: a character the charset lacks
// becomes its decimal character reference ("&#8364;"), and none is replaced
// by a look-alike. Input that is not valid UTF-8 is decoded lossily.
class CharsetEncoder {
 public:
  // Nothing when `label` names no charset that form_charset takes.
  static std::optional<CharsetEncoder> open(std::string_view label);

  std::string encode(std::string_view text) const;

 private:
  struct Close {
    void operator()(UConverter* converter) const noexcept;
  };
  explicit CharsetEncoder(UConverter* converter) : converter_(converter) {}
  std::unique_ptr<UConverter, Close> converter_;
};

}  // namespace qn::unicode
