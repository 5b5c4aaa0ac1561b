#pragma once
// Text in the single-byte charsets a page may declare (windows-1252,
// ISO-8859-2, KOI8-R, ...), through ICU's converters, for code that cannot
// include ICU's headers itself.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct UConverter;

namespace qn::unicode {

// The converter's own name for the charset `label` ("latin1" and
// "ISO-8859-1" give the same) when ICU knows it and it is a single-byte
// charset that keeps ASCII as it is; nothing for UTF-8, multi-byte and
// unknown charsets.
std::optional<std::string> single_byte_charset(std::string_view label);

// Encodes UTF-8 text in one single-byte charset the way a browser encodes a
// form or a URL's query for a page in that charset: a character the charset
// lacks becomes its decimal character reference ("&#8364;"). Input that is
// not valid UTF-8 is decoded lossily.
class SingleByteEncoder {
 public:
  // Nothing when `label` names no charset that single_byte_charset takes.
  static std::optional<SingleByteEncoder> open(std::string_view label);

  std::string encode(std::string_view text) const;

 private:
  struct Close {
    void operator()(UConverter* converter) const noexcept;
  };
  explicit SingleByteEncoder(UConverter* converter) : converter_(converter) {}
  std::unique_ptr<UConverter, Close> converter_;
};

}  // namespace qn::unicode
