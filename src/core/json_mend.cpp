#include "core/json_mend.hpp"

#include <charconv>

#include "core/utf8.hpp"

namespace qn::json_mend {

namespace {

// The value of four hex digits at `at`, or -1.
long hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

bool is_high(long v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low(long v) { return v >= 0xDC00 && v <= 0xDFFF; }

// A low-surrogate escape at `at` ("\uDC00".."\uDFFF").
bool low_escape_at(std::string_view s, std::size_t at) {
  return at + 6 <= s.size() && s[at] == '\\' && s[at + 1] == 'u' && is_low(hex4(s, at + 2));
}

void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

}  // namespace

std::optional<std::string> mend(std::string_view text) {
  std::string valid;
  bool changed = false;
  if (!utf8::is_valid(text)) {
    valid = utf8::lossy(text);
    text = valid;
    changed = true;
  }
  // Backslashes stand only inside strings in JSON; outside one the text is
  // invalid anyway and is left for the reader to refuse.
  std::string out;
  std::size_t copied = 0;  // text[copied, i) is still to be copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto slash = text.find('\\', i);
    if (slash == std::string_view::npos) break;
    i = slash;
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      i += 2;  // \" \\ \n ...: the escaped character is never the start of another escape
      continue;
    }
    const long v = hex4(text, i + 2);
    if (is_high(v) && low_escape_at(text, i + 6)) {
      i += 12;  // a proper pair
      continue;
    }
    if (is_high(v) || is_low(v)) {
      out.append(text.substr(copied, i - copied));
      out += "\\ufffd";
      i += 6;
      copied = i;
      changed = true;
      continue;
    }
    i += 2;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::optional<std::uint64_t> leading_id(std::string_view text) {
  std::size_t i = 0;
  skip_space(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  skip_space(text, i);
  constexpr std::string_view kKey = "\"id\"";
  if (text.substr(i, kKey.size()) != kKey) return std::nullopt;
  i += kKey.size();
  skip_space(text, i);
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  skip_space(text, i);
  std::uint64_t id = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || end == first) return std::nullopt;
  i = static_cast<std::size_t>(end - text.data());
  skip_space(text, i);
  if (i >= text.size() || (text[i] != ',' && text[i] != '}')) return std::nullopt;
  return id;
}

}  // namespace qn::json_mend
