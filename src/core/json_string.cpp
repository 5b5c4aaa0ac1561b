/*
 * Builds the literal in one pass over text whose ill-formed UTF-8 has been repaired first.
 */
#include "core/json_string.hpp"

#include "core/utf8.hpp"

namespace qn {

void append_json_string(std::string& out, std::string_view text) {
  std::string repaired;
  // ASCII text ends this loop unchecked; the first byte from 0x80 up triggers one check of the
  // whole text.
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      if (!utf8::is_valid(text)) {
        repaired = utf8::lossy(text);
        // The view now points into `repaired`, so that string must outlive the loops below.
        text = repaired;
      }
      break;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no escape are copied in runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        // 0x1F gives "1", then "f".
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace qn
