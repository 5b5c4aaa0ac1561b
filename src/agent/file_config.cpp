#include "agent/file_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <type_traits>
#include <cerrno>
#include <cstdint>

#include "core/float_text.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/trusted_file.hpp"
#include "platform/unique_fd.hpp"
#include "spec/parse.hpp"
#include "spec/toml_read.hpp"
#include "spec/toml_scan.hpp"

namespace qn::agent {

qn::Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  const qn::platform::UniqueFd fd = qn::platform::open_fd(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd) return qn::platform::last_os_error();
  std::string bytes;
  char chunk[65536];
  // At most one byte beyond the limit is read: that byte is enough to know the
  // text is too long, and a stream without end (a device, a pipe) ends here.
  const std::size_t wanted = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  while (bytes.size() < wanted) {
    const std::size_t ask = std::min<std::size_t>(sizeof chunk, wanted - bytes.size());
    const ssize_t n = ::read(fd.get(), chunk, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qn::platform::last_os_error();
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) {
    // A regular file's size is known; a stream's is not.
    struct stat st {};
    const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit;
    if (sized) return qn::make_error(fmt::format("file is {} bytes, the limit is {}", st.st_size, limit));
    return qn::make_error(fmt::format("file is more than {} bytes, the limit is {}", limit, limit));
  }
  return qn::Result<std::string>(boost::system::in_place_value, std::move(bytes));
}

qn::Result<std::string> read_file_utf8(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = read_file_bytes(path, limit);
  if (!bytes) return bytes.error();
  if (!qn::utf8::is_valid(*bytes)) return qn::make_error(std::string(kNotUtf8));
  return qn::Result<std::string>(boost::system::in_place_value, std::move(*bytes));
}

namespace {

// Nesting beyond this is refused before the TOML reader recurses into it.
constexpr std::size_t kDepthGuard = 128;

struct Place {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in characters
  std::size_t end_column = 0;  // exclusive, same line; 0 when unknown
};

Place place_of(const toml::source_region& r) {
  Place p{r.begin.line, r.begin.column, 0};
  if (r.end.line == r.begin.line && r.end.column > r.begin.column) p.end_column = r.end.column;
  return p;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// ---- lines an error never quotes -------------------------------------------
//
// An error quotes the offending line of the file, but never a line that may
// hold a token: agent.toml may carry the enrollment token itself, and the
// file is read (and may be refused) before the agent knows any token to
// mask. Hidden are the lines of a key whose name speaks of a token (the path
// key enrollment_token_file aside), from the key to the end of its value
// when that spans lines (a multi-line string, an array), and any line whose
// key part names a token whatever the reading of the lines before it made of
// it. The text is read leniently, since it may be what the TOML reader has
// refused: a value that does not end hides every line to the end.

constexpr std::string_view kTokenFileKey = "enrollment_token_file";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A key as written (bare, quoted or dotted) that speaks of a token.
bool token_key(std::string_view key) {
  std::string k = ascii_lower(trim_blanks(key));
  if (k == kTokenFileKey || k == "\"enrollment_token_file\"" || k == "'enrollment_token_file'") return false;
  return k.find("token") != std::string::npos;
}

// Past a TOML string that starts at `i` of `text` (its quote): a
// single-line string ends at its line's end at the latest (at the "\r" of a
// "\r\n" where `crlf` says so), a multi-line one at the text's end.
std::size_t skip_toml_string(std::string_view text, std::size_t i, bool crlf) {
  const char quote = text[i];
  const bool basic = quote == '"';
  const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (text.substr(i, 3) == std::string(3, quote)) {
    const std::string close(3, quote);
    for (std::size_t k = i + 3; k < text.size(); ++k) {
      if (basic && text[k] == '\\') {
        ++k;
        continue;
      }
      if (text.substr(k, 3) == close) {
        k += 3;
        while (at(k) == quote) ++k;  // up to two quotes may end the content
        return k;
      }
    }
    return text.size();
  }
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    if (text[k] == '\n' || (crlf && text[k] == '\r' && at(k + 1) == '\n')) return k;
    if (basic && text[k] == '\\') {
      ++k;
      continue;
    }
    if (text[k] == quote) return k + 1;
  }
  return text.size();
}

// Reads a TOML text leniently, statement by statement, and marks the lines
// of the values of token keys.
class TokenLines {
 public:
  explicit TokenLines(std::string_view text) : text_(text), hidden_(2, false) {
    scan();
    // Every line whose key part (the text before its first "=", or the whole
    // line when it has none) names a token.
    std::size_t n = 1;
    for (std::size_t start = 0; start <= text_.size(); ++n) {
      std::size_t end = text_.find('\n', start);
      if (end == std::string_view::npos) end = text_.size();
      const std::string_view line = text_.substr(start, end - start);
      if (token_key(line.substr(0, line.find('=')))) hide(n, n);
      start = end + 1;
    }
  }

  bool hidden(std::size_t line) const { return line < hidden_.size() && hidden_[line]; }

 private:
  void hide(std::size_t from, std::size_t to) {
    if (hidden_.size() <= to) hidden_.resize(to + 1, false);
    for (std::size_t l = from; l <= to; ++l) hidden_[l] = true;
  }

  int at(std::size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; }

  // The line of byte `i` (1-based), counted from the text's start.
  std::size_t line_at(std::size_t i) const {
    std::size_t n = 1;
    for (std::size_t k = 0; k < i && k < text_.size(); ++k) n += text_[k] == '\n' ? 1 : 0;
    return n;
  }

  std::size_t end_of_line(std::size_t i) const {
    const std::size_t nl = text_.find('\n', i);
    return nl == std::string_view::npos ? text_.size() : nl;
  }

  std::size_t skip_string(std::size_t i) const { return skip_toml_string(text_, i, false); }

  // Past the value that starts at `i`.
  std::size_t skip_value(std::size_t i) const {
    const int c = at(i);
    if (c == '"' || c == '\'') return skip_string(i);
    if (c == '[' || c == '{') {
      int depth = 0;
      for (std::size_t k = i; k < text_.size();) {
        const char ch = text_[k];
        if (ch == '"' || ch == '\'') {
          k = skip_string(k);
        } else if (ch == '#') {
          k = end_of_line(k);
        } else {
          if (ch == '[' || ch == '{') ++depth;
          if ((ch == ']' || ch == '}') && --depth == 0) return k + 1;
          ++k;
        }
      }
      return text_.size();
    }
    std::size_t k = i;
    while (k < text_.size() && text_[k] != '\n' && text_[k] != '#') ++k;
    return k;
  }

  void scan() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
        continue;
      }
      if (c == '#' || c == '[') {  // a comment, a table header
        i = end_of_line(i);
        continue;
      }
      // A key up to its "=", with quoted parts read whole.
      const std::size_t key_start = i;
      std::size_t k = i;
      while (k < text_.size() && text_[k] != '=' && text_[k] != '\n') {
        k = (text_[k] == '"' || text_[k] == '\'') ? skip_string(k) : k + 1;
      }
      if (at(k) != '=') {
        i = end_of_line(k);
        continue;
      }
      const bool token = token_key(text_.substr(key_start, k - key_start));
      std::size_t v = k + 1;
      while (at(v) == ' ' || at(v) == '\t') ++v;
      const std::size_t end = skip_value(v);
      if (token) hide(line_at(key_start), line_at(end > key_start ? end - 1 : end));
      i = end_of_line(end);
    }
  }

  std::string_view text_;
  std::vector<bool> hidden_;  // by line number
};

// ---- values an error never quotes -----------------------------------------
//
// Beyond the lines of token keys, a quoted line never shows a value that
// may be a secret: every string on it (basic, literal, multi-line, in an
// inline table or an array, and one that is not closed, which runs to the
// line's end) is shown as "…" in double quotes, and every bare value that is
// not a number, a boolean, a date or a time as … alone. A key is shown
// only where it is one: followed, over its dotted parts, by "=" (or "]" in a
// table header); anything else in a key's place is hidden like a value.
// Punctuation, keys and the other values stay, and the caret is moved with
// them. The text is read leniently, as above.

constexpr std::string_view kHiddenString = "\"\xE2\x80\xA6\"";  // "…"
constexpr std::string_view kHiddenBare = "\xE2\x80\xA6";        // …

// A bare value shown as it is: a boolean, an integer or float in any TOML
// form, or a date, time or date-time.
bool plain_scalar(std::string_view v) {
  // No number or date is this long; the matcher need not see a longer text.
  if (v.size() > 64) return false;
  static const std::regex kPlain(
      "[+-]?(inf|nan)|true|false|"
      "[+-]?(0x[0-9A-Fa-f_]+|0o[0-7_]+|0b[01_]+|[0-9_]+(\\.[0-9_]+)?([eE][+-]?[0-9_]+)?)|"
      "[0-9]{4}-[0-9]{2}-[0-9]{2}([Tt][0-9:.]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?|"
      "[0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]+)?)?([Zz]|[+-][0-9]{2}:[0-9]{2})?");
  return std::regex_match(v.begin(), v.end(), kPlain);
}

bool bare_key_char(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The byte ranges of a text that a quoted line hides, each with its
// placeholder.
class HiddenValues {
 public:
  struct Range {
    std::size_t from = 0;
    std::size_t to = 0;  // exclusive
    std::string_view shown;
  };

  explicit HiddenValues(std::string_view text) : text_(text) { scan(); }

  // Line `n` (1-based) with its hidden ranges replaced, and for each of its
  // characters (1-based) the columns it is shown at, [first, last].
  struct Line {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> columns;  // index 0 unused
  };
  Line line(std::size_t n) const {
    std::size_t start = 0;
    for (std::size_t i = 1; i < n && start <= text_.size(); ++i) {
      const auto nl = text_.find('\n', start);
      start = nl == std::string_view::npos ? text_.size() + 1 : nl + 1;
    }
    Line out;
    out.columns.emplace_back(0, 0);
    if (start > text_.size()) return out;
    std::size_t end = text_.find('\n', start);
    if (end == std::string_view::npos) end = text_.size();
    if (end > start && text_[end - 1] == '\r') --end;
    std::size_t column = 1;  // the next column of the shown line
    for (std::size_t i = start; i < end;) {
      const Range* r = covering(i);
      if (r != nullptr) {
        const std::size_t to = std::min(r->to, end);
        const std::size_t first = column;
        out.text += r->shown;
        column += char_count(r->shown);
        for (std::size_t k = i; k < to; ++k) {
          if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) out.columns.emplace_back(first, column - 1);
        }
        i = to;
        continue;
      }
      out.text += text_[i];
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) out.columns.emplace_back(column, column), ++column;
      ++i;
    }
    return out;
  }

 private:
  // The ranges are found in the text's order and do not overlap.
  const Range* covering(std::size_t i) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), i,
                               [](std::size_t at, const Range& r) { return at < r.from; });
    if (it == ranges_.begin()) return nullptr;
    --it;
    return i < it->to ? &*it : nullptr;
  }

  int at(std::size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; }

  std::size_t end_of_line(std::size_t i) const {
    const std::size_t nl = text_.find('\n', i);
    return nl == std::string_view::npos ? text_.size() : nl;
  }

  std::size_t skip_blanks(std::size_t i) const {
    while (at(i) == ' ' || at(i) == '\t') ++i;
    return i;
  }

  bool multi_line(std::size_t i) const {
    const char q = text_[i];
    return text_.substr(i, 3) == std::string(3, q);
  }

  std::size_t skip_string(std::size_t i) const { return skip_toml_string(text_, i, true); }

  // Past one part of a key at `i`: a single-line string or a bare key; `i`
  // when there is none.
  std::size_t skip_key_part(std::size_t i) const {
    const int c = at(i);
    if ((c == '"' || c == '\'') && !multi_line(i)) {
      const std::size_t k = skip_string(i);
      return at(k - 1) == c && k > i + 1 ? k : i;
    }
    std::size_t k = i;
    while (bare_key_char(at(k))) ++k;
    return k;
  }

  // Whether the key that starts at `i` runs, over its dotted parts, to `end`.
  bool key_ends_in(std::size_t i, char end) const {
    for (;;) {
      const std::size_t k = skip_key_part(i);
      if (k == i) return false;
      i = skip_blanks(k);
      if (at(i) == end) return true;
      if (at(i) != '.') return false;
      i = skip_blanks(i + 1);
    }
  }

  void hide(std::size_t from, std::size_t to, std::string_view shown) {
    if (to > from) ranges_.push_back(Range{from, to, shown});
  }

  void scan() {
    enum class Expect { key, value };
    Expect expect = Expect::key;
    std::vector<char> nest;  // open '[' and '{' of values
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '\n') {
        if (nest.empty()) expect = Expect::key;
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '#') {
        i = end_of_line(i);
        continue;
      }
      if (expect == Expect::key && nest.empty() && c == '[') {
        // A table header: its keys are shown when it closes on its line.
        std::size_t k = skip_blanks(i + (at(i + 1) == '[' ? 2 : 1));
        if (key_ends_in(k, ']')) {
          while (k < text_.size() && text_[k] != ']') k = (text_[k] == '"' || text_[k] == '\'') ? skip_string(k) : k + 1;
          i = k + 1;
          if (at(i) == ']') ++i;
        } else {
          hide(k, end_of_line(k), kHiddenBare);
          i = end_of_line(k);
        }
        continue;
      }
      if (expect == Expect::key) {
        const char end = '=';
        if (key_ends_in(i, end)) {
          // The key as written, up to its "=".
          std::size_t k = i;
          while (at(k) != end) k = (at(k) == '"' || at(k) == '\'') ? skip_string(k) : k + 1;
          i = k + 1;
          expect = Expect::value;
          continue;
        }
        if (c == '}' || c == ',') {  // an empty inline table, a trailing comma
          close_or_next(c, expect, nest);
          ++i;
          continue;
        }
        // Not a key: whatever stands there is hidden like a value.
        expect = Expect::value;
      }
      // A value.
      if (c == '"' || c == '\'') {
        const std::size_t k = skip_string(i);
        hide(i, k, kHiddenString);
        i = k;
        continue;
      }
      if (c == '[' || c == '{') {
        nest.push_back(c);
        expect = c == '{' ? Expect::key : Expect::value;
        ++i;
        continue;
      }
      if (c == ']' || c == '}' || c == ',') {
        close_or_next(c, expect, nest);
        ++i;
        continue;
      }
      if (c == '=') {
        ++i;
        continue;
      }
      std::size_t k = i;
      while (k < text_.size() && std::string_view(" \t\r\n,]}[{#=\"'").find(text_[k]) == std::string_view::npos) ++k;
      if (!plain_scalar(text_.substr(i, k - i))) hide(i, k, kHiddenBare);
      i = k;
    }
  }

  static void close_or_next(char c, auto& expect, std::vector<char>& nest) {
    using E = std::remove_reference_t<decltype(expect)>;
    if (c == ',') {
      expect = !nest.empty() && nest.back() == '{' ? E::key : E::value;
      return;
    }
    if (!nest.empty()) nest.pop_back();
    expect = E::value;
  }

  std::string_view text_;
  std::vector<Range> ranges_;
};

// The reader's complaint without a part of the text it saw: "saw 'x'"
// becomes "saw '…'".
std::string complaint_without_text(std::string_view d) {
  std::string out;
  constexpr std::string_view kSaw = "saw '";
  for (;;) {
    const std::size_t at = d.find(kSaw);
    if (at == std::string_view::npos) break;
    out.append(d.substr(0, at + kSaw.size()));
    d.remove_prefix(at + kSaw.size());
    const std::size_t close = d.rfind('\'');
    out += kHiddenBare;
    if (close == std::string_view::npos) {
      d = {};
      break;
    }
    // What the reader saw may itself hold a quote: its last one ends it.
    out += '\'';
    d.remove_prefix(close + 1);
  }
  out.append(d);
  return out;
}

// The column (1-based, in characters) of the quote on `line` (1-based) of
// `text` that opens a single-line string left open to the line's end, or
// nothing.
std::optional<std::size_t> open_string_column(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  if (end > start && text[end - 1] == '\r') --end;
  for (std::size_t i = start; i < end;) {
    const char c = text[i];
    if (c == '#') return std::nullopt;
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    if (text.substr(i, 3) == std::string(3, c)) {
      // A multi-line string: one that goes on past this line is not left open here.
      const std::size_t k = skip_toml_string(text, i, true);
      if (k > end) return std::nullopt;
      i = k;
      continue;
    }
    std::size_t k = i + 1;
    while (k < end && text[k] != c) k += (c == '"' && text[k] == '\\') ? 2 : 1;
    if (k >= end) return char_count(text.substr(start, i - start)) + 1;
    i = k + 1;
  }
  return std::nullopt;
}

// The message of a fault at `p`: the complaint under the quoted line, or,
// on a line that may hold a token, `hidden_complaint`, which says the same
// without a part of the value.
std::string reader_message(std::string_view text, Place p, std::string_view complaint,
                           std::string_view hidden_complaint) {
  const std::string number = fmt::format("{}", p.line);
  const std::string gutter(number.size(), ' ');
  if (TokenLines(text).hidden(p.line)) {
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", p.line, p.column);
    out += fmt::format("{} |\n", gutter);
    out += fmt::format("{} | (not shown: the line may hold a token)\n", number);
    out += fmt::format("{} |\n", gutter);
    out += complaint_without_text(hidden_complaint);
    return out;
  }
  const HiddenValues::Line shown = HiddenValues(text).line(p.line);
  const std::size_t length = shown.columns.size() - 1;
  std::size_t width = 1;
  if (p.end_column > p.column) width = p.end_column - p.column;
  if (p.column <= length && p.column + width - 1 > length) width = length - p.column + 1;
  // The caret over the shown line: from the first column of the place's
  // first character to the last of its last one (a hidden value's
  // placeholder as a whole); beyond the line's end, as far beyond it.
  const auto shown_column = [&](std::size_t column, bool last) {
    if (column >= 1 && column <= length) return last ? shown.columns[column].second : shown.columns[column].first;
    const std::size_t shown_length = char_count(shown.text);
    return shown_length + (column > length ? column - length : 0);
  };
  const std::size_t first = shown_column(p.column, false);
  const std::size_t last = std::max(first, shown_column(p.column + width - 1, true));
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", p.line, p.column);
  out += fmt::format("{} |\n", gutter);
  out += fmt::format("{} | {}\n", number, shown.text);
  out += fmt::format("{} | {}{}\n", gutter, std::string(first > 0 ? first - 1 : 0, ' '),
                     std::string(last - first + 1, '^'));
  out += complaint_without_text(complaint);
  return out;
}

std::string reader_message(std::string_view text, Place p, std::string_view complaint) {
  return reader_message(text, p, complaint, complaint);
}

// The found value as the type complaint names it; with `value` false, its
// kind alone.
std::string found(const toml::node& node, bool value) {
  switch (node.type()) {
    case toml::node_type::string:
      // Its value is never shown: it may be a token under a misspelt key.
      return fmt::format("string {}", kHiddenString);
    case toml::node_type::integer:
      if (!value) return "integer";
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      if (!value) return "floating point";
      return fmt::format("floating point `{}`", qn::float_text_point(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      if (!value) return "boolean";
      return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    default:
      // Tables and every date and time kind are read as maps.
      return "map";
  }
}

std::string type_complaint(const toml::node& node, std::string_view expected, bool value = true) {
  return fmt::format("invalid type: {}, expected {}", found(node, value), expected);
}

enum class Kind { text, path, flag, number, list };

Kind kind_of(int field) {
  switch (field) {
    case 1: case 2: case 14: return Kind::text;
    case 3: case 4: case 5: case 9: case 10: case 11: return Kind::path;
    case 6: case 15: return Kind::list;
    case 7: case 12: return Kind::flag;
    default: return Kind::number;
  }
}

}  // namespace

const std::vector<std::string_view>& FileConfig::keys() {
  static const std::vector<std::string_view> k = {
      "server_url", "enrollment_token", "enrollment_token_file", "state_dir", "chromium",
      "chromium_args", "no_sandbox", "concurrency", "client_cert", "client_key",
      "ca_cert", "explore", "explore_sessions", "desktop_user", "desktop_apps"};
  return k;
}

boost::system::result<int, std::string> FileConfig::field_from_key(std::string_view key) {
  const auto& k = keys();
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (k[i] == key) return static_cast<int>(i + 1);
  }
  std::string expected;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += fmt::format("`{}`", k[i]);
  }
  return boost::system::result<int, std::string>(
      boost::system::in_place_error, fmt::format("unknown field `{}`, expected one of {}", key, expected));
}

qn::Result<FileConfig> FileConfig::from_toml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (qn::spec::toml_scan::measure(text).max_depth > kDepthGuard) {
    return qn::make_error(reader_message(text, Place{1, 1, 0}, fmt::format("nesting deeper than {}", kDepthGuard)));
  }
  auto read = qn::spec::toml_read::read(text);
  if (!read) {
    const qn::spec::toml_read::Fault& fault = read.error();
    if (fault.line == 0) {
      return qn::make_error(reader_message(text, Place{1, 1, 0}, fault.description, "not valid TOML"));
    }
    Place p{fault.line, fault.column > 0 ? fault.column : 1, 0};
    const std::string_view description = fault.description;
    // On a token's line the reader's description may repeat the value (a
    // number too large, the word it saw): the fault is said in our words.
    const std::string hidden = qn::spec::parse::reason_without_text(text, description, p.line, p.column);
    if (auto cause = qn::spec::parse::open_string_cause(text, description, p.line, p.column)) {
      // Said as the journey reader says it, at the string's opening quote:
      // the quoted line shows the open string hidden up to the line's end,
      // where the reader stopped.
      if (auto quote = open_string_column(text, p.line)) p.column = *quote;
      return qn::make_error(
          reader_message(text, p, fmt::format("{} (TOML reader: {})", *cause, description), hidden));
    }
    return qn::make_error(reader_message(text, p, description, hidden));
  }
  const toml::table& root = *read;

  // The table is ordered by name; walk it in document order so that the
  // first complaint is the first place in the file.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : root) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });

  FileConfig cfg;
  for (const auto& [key, node] : entries) {
    auto field = field_from_key(key->str());
    if (!field) return qn::make_error(reader_message(text, place_of(key->source()), field.error()));
    const int f = *field;
    // A type complaint names the value read, but only its kind on a line
    // that may hold a token.
    const auto value_error = [&](const toml::node& at, std::string_view expected) {
      return qn::make_error(reader_message(text, place_of(at.source()), type_complaint(at, expected),
                                           type_complaint(at, expected, false)));
    };
    switch (kind_of(f)) {
      case Kind::text:
      case Kind::path: {
        const auto* s = node->as_string();
        if (s == nullptr) return value_error(*node, kind_of(f) == Kind::text ? "a string" : "path string");
        const std::string& v = s->get();
        switch (f) {
          case 1: cfg.server_url = v; break;
          case 2: cfg.enrollment_token = v; break;
          case 3: cfg.enrollment_token_file = std::filesystem::path(v); break;
          case 4: cfg.state_dir = std::filesystem::path(v); break;
          case 5: cfg.chromium = std::filesystem::path(v); break;
          case 9: cfg.client_cert = std::filesystem::path(v); break;
          case 10: cfg.client_key = std::filesystem::path(v); break;
          case 11: cfg.ca_cert = std::filesystem::path(v); break;
          case 14: cfg.desktop_user = v; break;
          default: break;
        }
        break;
      }
      case Kind::flag: {
        const auto* b = node->as_boolean();
        if (b == nullptr) return value_error(*node, "a boolean");
        (f == 7 ? cfg.no_sandbox : cfg.explore) = b->get();
        break;
      }
      case Kind::number: {
        const auto* i = node->as_integer();
        if (i == nullptr) return value_error(*node, "u32");
        const std::int64_t v = i->get();
        if (v < 0 || v > 0xFFFFFFFFll) {
          return qn::make_error(reader_message(text, place_of(node->source()),
                                               fmt::format("invalid value: integer `{}`, expected u32", v),
                                               "invalid value: integer, expected u32"));
        }
        (f == 8 ? cfg.concurrency : cfg.explore_sessions) = static_cast<std::uint32_t>(v);
        break;
      }
      case Kind::list: {
        const auto* a = node->as_array();
        if (a == nullptr) return value_error(*node, "a sequence");
        std::vector<std::string> items;
        for (const toml::node& item : *a) {
          const auto* s = item.as_string();
          if (s == nullptr) return value_error(item, "a string");
          items.push_back(s->get());
        }
        (f == 6 ? cfg.chromium_args : cfg.desktop_apps) = std::move(items);
        break;
      }
    }
  }
  return cfg;
}

qn::Result<FileConfig> read_file_config(const std::filesystem::path& path) {
  using qn::platform::FileTrust;
  const std::string shown = qn::utf8::lossy(path.string());
  // Whoever may write the file decides what the agent does, so it is judged
  // as a configuration first; one that holds the enrollment token is judged
  // again as a credential once it is read.
  auto read = qn::platform::read_trusted_file(
      path, {"agent.toml", "configuration file", "it decides what the agent does"}, FileTrust::configuration);
  if (!read) {
    if (read.error().fault == qn::platform::TrustedFileError::Fault::refused) return qn::make_error(read.error().message);
    return qn::make_error(fmt::format("{}: {}", shown, read.error().message));
  }
  if (!qn::utf8::is_valid(read->bytes)) return qn::make_error(fmt::format("{}: {}", shown, kNotUtf8));
  auto cfg = FileConfig::from_toml(read->bytes);
  if (!cfg) return qn::make_error(fmt::format("{}: {}", shown, cfg.error().message));
  if (cfg->enrollment_token && !cfg->enrollment_token->empty()) {
    if (auto fault = qn::platform::trust_fault(read->ownership, path,
                                               {"agent.toml", "configuration file", "it holds the enrollment token"},
                                               FileTrust::credential)) {
      return qn::make_error(*fault);
    }
  }
  return std::move(*cfg);
}

}  // namespace qn::agent
