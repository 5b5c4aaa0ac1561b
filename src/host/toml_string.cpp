/*
 * Scans the text once for the features that limit the choice of form, then returns the first form
 * that can hold it. Literal forms copy the text unchanged, while basic forms pass it through one
 * escaping helper. The scan and the helper share the same test for control bytes, so a byte that
 * rules out the literal forms is also one that gets escaped.
 */
#include "host/toml_string.hpp"

#include <fmt/format.h>

namespace qn::host {

namespace {

// Takes an unsigned byte: as a signed char, UTF-8 bytes from 0x80 up would be negative and count
// as below 0x20.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// A basic string's body; `multi` keeps line feeds and escapes only the third
// double quote of a run.
std::string basic_body(std::string_view text, bool multi) {
  std::string out;
  int quotes = 0;  // unescaped double quotes just written in a row
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch != '"') quotes = 0;
    switch (ch) {
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += multi ? "\n" : "\\n"; continue;
      case '"':
        // Three bare quotes would close a multi-line string. Five in a row come out as two bare,
        // one escaped, two bare.
        if (!multi || quotes == 2) {
          out += "\\\"";
          quotes = 0;
        } else {
          out.push_back('"');
          ++quotes;
        }
        continue;
      default: break;
    }
    if (is_control(c)) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string toml_string(std::string_view text) {
  bool control = false, line_feed = false, dquote = false, backslash = false, apostrophe = false;
  bool three_dquotes = false, three_apostrophes = false;
  int run_d = 0, run_a = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    control = control || is_control(c);
    line_feed = line_feed || ch == '\n';
    dquote = dquote || ch == '"';
    backslash = backslash || ch == '\\';
    apostrophe = apostrophe || ch == '\'';
    run_d = ch == '"' ? run_d + 1 : 0;
    run_a = ch == '\'' ? run_a + 1 : 0;
    three_dquotes = three_dquotes || run_d >= 3;
    three_apostrophes = three_apostrophes || run_a >= 3;
  }
  // TOML drops a line feed right after the opening delimiter; this extra one is dropped instead of
  // the text's own first line feed.
  const std::string lead = line_feed ? "\n" : "";
  if (!dquote && !backslash && !control && !line_feed) return "\"" + basic_body(text, false) + "\"";
  if (!control && !line_feed && !apostrophe) return "'" + std::string(text) + "'";
  if (!control && !backslash && !three_dquotes) return "\"\"\"" + lead + basic_body(text, true) + "\"\"\"";
  if (control || three_apostrophes) {
    if (!line_feed) return "\"" + basic_body(text, false) + "\"";
    return "\"\"\"" + lead + basic_body(text, true) + "\"\"\"";
  }
  return "'''" + lead + std::string(text) + "'''";
}

}  // namespace qn::host
