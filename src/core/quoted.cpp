/*
 * Rewrites text for messages and terminals, taking it one character at a time from the lossy UTF-8
 * decoder. The decoded code point decides whether to escape, and the accompanying bytes are copied
 * when no escape is needed. Quoting consults ICU's character properties, while the terminal form
 * tests control ranges alone and leaves quotes and backslashes as they are.
 */
#include "core/quoted.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "core/lossy_utf8.hpp"

namespace qn {

bool is_escaped_in_quoted(char32_t cp) {
  // ASCII is settled without ICU, which keeps the plain space away from the Zs case below.
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  const auto c = static_cast<UChar32>(cp);
  // Tested before the category because combining marks such as U+0301 are Mn, which the switch
  // lets through.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:        // Cc
    case U_FORMAT_CHAR:         // Cf
    case U_SURROGATE:           // Cs
    case U_PRIVATE_USE_CHAR:    // Co
    case U_UNASSIGNED:          // Cn
    case U_LINE_SEPARATOR:      // Zl
    case U_PARAGRAPH_SEPARATOR: // Zp
    case U_SPACE_SEPARATOR:     // Zs (the ASCII space never gets here)
      return true;
    default:
      return false;
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  detail::for_each_char_lossy(text, [&](char32_t cp, std::string_view bytes) {
    switch (cp) {
      case U'"': out += "\\\""; return;
      case U'\\': out += "\\\\"; return;
      case U'\t': out += "\\t"; return;
      case U'\r': out += "\\r"; return;
      case U'\n': out += "\\n"; return;
      case U'\0': out += "\\0"; return;
      default: break;
    }
    if (is_escaped_in_quoted(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out += bytes;
    }
  });
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace qn

namespace qn {

std::string console_safe(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  detail::for_each_char_lossy(text, [&](char32_t cp, std::string_view bytes) {
    if (cp == U'\n') {
      out += keep_line_feeds ? "\n" : "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out += bytes;
    }
  });
  return out;
}

}  // namespace qn
