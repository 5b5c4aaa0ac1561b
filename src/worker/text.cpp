/*
 * Brings text into the forms the worker compares, shortens and quotes, each function returning its
 * result without keeping state. Matching goes through lower, which follows Unicode, while the
 * ASCII functions change only A to Z.
 */
#include <fmt/format.h>

#include "core/case_map.hpp"
#include "core/lossy_utf8.hpp"
#include "core/unicode_props.hpp"
#include "core/utf8.hpp"
#include "worker/common.hpp"

namespace qn::worker::text {

std::string trim(std::string_view s) { return std::string(unicode::trim_white(utf8::lossy(s))); }

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  // A space is written only when another character follows, and never at the start, so "  a \t b "
  // becomes "a b".
  bool pending = false;
  qn::detail::for_each_char_lossy(s, [&](char32_t cp, std::string_view bytes) {
    if (unicode::is_white_space(cp)) {
      pending = !out.empty();
      return;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(bytes);
  });
  return out;
}

std::string lower(std::string_view s) { return unicode::to_lower(s); }

bool text_matches(std::string_view text, std::string_view needle) {
  const std::string n = lower(needle);
  // An empty needle matches any text.
  if (n.empty()) return true;
  return lower(text).find(n) != std::string::npos;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside this range and stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequal_ascii(std::string_view a, std::string_view b) { return a.size() == b.size() && lower_ascii(a) == lower_ascii(b); }

std::string first_chars(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t k = 0;
  qn::detail::for_each_char_lossy(s, [&](char32_t, std::string_view bytes) {
    // Counts code points, not bytes, so a character is never cut in half.
    if (k++ < n) out.append(bytes);
  });
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : utf8::lossy(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qn::worker::text
