/*
 * Walks TOML text once from front to back by recursive descent over its bytes, moving one shared
 * position. A round of the main loop takes one header or key/value pair: the key is read, a value
 * is skipped without being decoded, and the text around the item is cut out as views. Nesting
 * depth and the first form outside TOML 1.1 are kept in the scanner itself, so they survive a stop
 * at a fault. scan() hands out the collected result, measure() just those two findings.
 */
#include "spec/toml_scan.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace qn::spec::toml_scan {
namespace {

// Bounds the recursion of skip_value, and so the stack that a text of nothing but opening brackets
// can use.
constexpr std::size_t kMaxBrackets = 300;  // the TOML reader refuses far less

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// What the TOML reader also takes in a bare key: "+" and characters beyond
// ASCII (any byte of one, for the scanner).
bool is_bare_beyond(char c) { return c == '+' || static_cast<unsigned char>(c) >= 0x80; }

int hex_digit(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// A hexadecimal floating-point number: 0x (after a sign or not) and an
// exponent p.
bool is_hex_float(std::string_view tok) {
  // `tok` is the function's own view, so dropping the sign leaves the caller's token whole: -0x1p4
  // is tested as 0x1p4, while 0x1F has no p and stays an integer.
  if (!tok.empty() && (tok.front() == '+' || tok.front() == '-')) tok.remove_prefix(1);
  return tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X') &&
         tok.find_first_of("pP") != std::string_view::npos;
}

// Serves one pass: the position is not reset and run() moves the result out. The items' `before`
// and `after` and the tail are views into the text given, which must outlive them.
class Scanner {
 public:
  Scanner(std::string_view text, bool collect) : s_(text), collect_(collect) {}

  std::optional<Scan> run() {
    std::size_t header_depth = 0;
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // byte order mark
    std::size_t item_end = pos_;  // end of the previous item
    while (true) {
      skip_trivia();
      if (at_end()) break;
      Item item;
      // Begins with the line end of the previous item's line: in "a = 1 # x\n# y\nb = 2", b gets
      // "\n# y\n" and " # x" is a's `after`.
      item.before = s_.substr(item_end, pos_ - item_end);
      if (peek() == '[') {
        bool array = peek(1) == '[';
        pos_ += array ? 2 : 1;
        skip_blanks();
        std::vector<std::string> key;
        if (!read_key(key)) return std::nullopt;
        skip_blanks();
        if (array) {
          if (peek() != ']' || peek(1) != ']') return std::nullopt;
          pos_ += 2;
        } else {
          if (peek() != ']') return std::nullopt;
          ++pos_;
        }
        // An array table adds a level for its element: [a.b] gives 2 and [[a.b]] gives 3, so c = 1
        // lies at depth 3 under the first and 4 under the second.
        header_depth = key.size() + (array ? 1 : 0);
        max_depth_ = std::max(max_depth_, header_depth);
        // A comment on the header's own line belongs to nobody.
        item_end = s_.find('\n', pos_);
        if (item_end == std::string_view::npos) item_end = s_.size();
        if (!end_of_line()) return std::nullopt;
        item.kind = array ? Item::Kind::ArrayTable : Item::Kind::Table;
        item.key = std::move(key);
      } else {
        std::vector<std::string> key;
        if (!read_key(key)) return std::nullopt;
        skip_blanks();
        if (peek() != '=') return std::nullopt;
        ++pos_;
        skip_blanks();
        if (!skip_value(header_depth + key.size(), 0)) return std::nullopt;
        item_end = pos_;
        const std::size_t after_start = pos_;
        if (!end_of_line()) return std::nullopt;
        std::size_t after_end = s_.find('\n', after_start);
        if (after_end == std::string_view::npos) after_end = s_.size();
        // Stops before the '\n', which goes to the next item's `before`; on a line ending in
        // "\r\n" the '\r' stays in here.
        item.after = s_.substr(after_start, after_end - after_start);
        item_end = after_end;
        item.kind = Item::Kind::KeyValue;
        item.key = std::move(key);
      }
      if (collect_) out_.items.push_back(std::move(item));
    }
    out_.tail = s_.substr(item_end);
    out_.max_depth = max_depth_;
    return std::move(out_);
  }

  // As far as run() went, also when it stopped at a fault.
  std::size_t max_depth() const { return max_depth_; }
  const std::optional<Beyond>& beyond() const { return beyond_; }

 private:
  // Keeps the first call's finding; as the position moves only forward, that is also the earliest
  // in the text.
  void note(Beyond::Kind kind, std::size_t offset) {
    if (!beyond_) beyond_ = Beyond{kind, offset};
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Gives '\0' past the end, so lookahead needs no bounds check. A NUL byte in the text looks the
  // same, which is why loops test at_end() instead.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  void skip_blanks() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void skip_comment() {
    if (peek() == '#')
      while (!at_end() && s_[pos_] != '\n') ++pos_;
  }
  // Blanks, line ends and comments.
  void skip_trivia() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        skip_comment();
      } else {
        break;
      }
    }
  }
  // After an item: blanks, an optional comment, then a line end or the end.
  bool end_of_line() {
    skip_blanks();
    skip_comment();
    if (at_end()) return true;
    // A '\r' counts only as part of "\r\n"; alone after an item it is a fault.
    if (s_[pos_] == '\r') ++pos_;
    if (peek() != '\n') return false;
    ++pos_;
    return true;
  }

  // Adds one segment per dotted part, with blanks allowed around the dots, and leaves the position
  // after any blanks behind the key. Without collecting, the segments are empty strings but still
  // pushed, because the callers take the depth from key.size().
  bool read_key(std::vector<std::string>& key) {
    while (true) {
      std::string seg;
      if (peek() == '"') {
        if (!read_basic_string(collect_ ? &seg : nullptr)) return false;
      } else if (peek() == '\'') {
        if (!read_literal_string(collect_ ? &seg : nullptr)) return false;
      } else {
        const std::size_t start = pos_;
        for (; !at_end() && (is_bare(s_[pos_]) || is_bare_beyond(s_[pos_])); ++pos_) {
          if (!is_bare(s_[pos_])) note(Beyond::Kind::bare_key, pos_);
        }
        // An empty bare part is a fault, as in "a..b"; an empty quoted one is accepted.
        if (pos_ == start) return false;
        if (collect_) seg.assign(s_.substr(start, pos_ - start));
      }
      key.push_back(std::move(seg));
      skip_blanks();
      if (peek() != '.') return true;
      ++pos_;
      skip_blanks();
    }
  }

  // "..." with escapes; decodes into `out` when given.
  bool read_basic_string(std::string* out) {
    ++pos_;  // opening quote
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\n') return false;
      if (c == '\\') {
        // read_escape moves past the whole escape itself, so an escaped quote is never seen as the
        // closing one.
        if (!read_escape(out)) return false;
        continue;
      }
      if (out) out->push_back(c);
      ++pos_;
    }
    return false;
  }

  bool read_escape(std::string* out) {
    ++pos_;  // backslash
    if (at_end()) return false;
    const char e = s_[pos_++];
    switch (e) {
      case 'b': if (out) out->push_back('\b'); return true;
      case 't': if (out) out->push_back('\t'); return true;
      case 'n': if (out) out->push_back('\n'); return true;
      case 'f': if (out) out->push_back('\f'); return true;
      case 'r': if (out) out->push_back('\r'); return true;
      case 'e': if (out) out->push_back('\x1B'); return true;
      case '"': if (out) out->push_back('"'); return true;
      case '\\': if (out) out->push_back('\\'); return true;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (pos_ + n > s_.size()) return false;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const int d = hex_digit(s_[pos_ + i]);
          if (d < 0) return false;
          // Eight digits at most fill the 32 bits exactly, so this cannot overflow before the
          // range check below.
          cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        pos_ += n;
        // Surrogates and values past the last Unicode code point are no characters. \xE9 is
        // likewise a code point, not a raw byte.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (out) utf8::append(*out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  bool read_literal_string(std::string* out) {
    ++pos_;
    const std::size_t start = pos_;
    while (!at_end() && s_[pos_] != '\'' && s_[pos_] != '\n') ++pos_;
    if (peek() != '\'') return false;
    if (out) out->assign(s_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }

  // """...""" or '''...''': the closing delimiter is the last three quotes of
  // a run of three to five.
  bool skip_multiline(char q) {
    pos_ += 3;
    while (!at_end()) {
      const char c = s_[pos_];
      if (q == '"' && c == '\\') {
        // Skips the escaped character too, so \""" does not close the string. A backslash as the
        // last byte puts the position one past the end, which at_end() and peek() allow for.
        pos_ += 2;
        continue;
      }
      if (c == q && peek(1) == q && peek(2) == q) {
        // With four quotes in a row the first is content and the last three close; a sixth is left
        // over for the caller to refuse.
        std::size_t run = 3;
        while (run < 5 && peek(run) == q) ++run;
        pos_ += run;
        return true;
      }
      ++pos_;
    }
    return false;
  }

  // Skips one value whose depth is `depth`; `brackets` counts the arrays and
  // inline tables around it.
  bool skip_value(std::size_t depth, std::size_t brackets) {
    // Recorded before the bracket limit is tested, so a value refused there still counts in the
    // depth.
    max_depth_ = std::max(max_depth_, depth);
    if (brackets > kMaxBrackets) return false;
    const char c = peek();
    if (c == '"') {
      if (peek(1) == '"' && peek(2) == '"') return skip_multiline('"');
      return read_basic_string(nullptr);
    }
    if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') return skip_multiline('\'');
      return read_literal_string(nullptr);
    }
    if (c == '[') {
      ++pos_;
      while (true) {
        skip_trivia();
        if (at_end()) return false;
        // Tested at the start of each round, which lets both [] and the trailing comma of [1, 2,]
        // through; [1 2] fails at the comma test below.
        if (peek() == ']') {
          ++pos_;
          return true;
        }
        if (!skip_value(depth + 1, brackets + 1)) return false;
        skip_trivia();
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != ']') {
          return false;
        }
      }
    }
    if (c == '{') {
      ++pos_;
      while (true) {
        skip_trivia();
        if (at_end()) return false;
        if (peek() == '}') {
          ++pos_;
          return true;
        }
        std::vector<std::string> key;
        if (!read_key(key)) return false;
        skip_blanks();
        if (peek() != '=') return false;
        ++pos_;
        skip_blanks();
        // Each dotted part is a level: in {a.b = 1} at depth 1, the 1 lies at depth 3.
        if (!skip_value(depth + key.size(), brackets + 1)) return false;
        skip_trivia();
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != '}') {
          return false;
        }
      }
    }
    // A bare scalar: number, boolean, date or time. A date may be followed by
    // a blank and a time.
    const std::size_t start = pos_;
    auto scalar_char = [](char ch) {
      return ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != ',' && ch != ']' && ch != '}' &&
             ch != '#';
    };
    while (!at_end() && scalar_char(s_[pos_])) ++pos_;
    // Nothing where a value should be, as in "a =" or "[,]".
    if (pos_ == start) return false;
    const std::string_view tok = s_.substr(start, pos_ - start);
    if (is_hex_float(tok)) note(Beyond::Kind::hex_float, start);
    // In 1979-05-27 07:32:00 the blank would otherwise end the value and leave the time as a
    // fault. The length test comes first and makes the indexing valid.
    if (tok.size() == 10 && tok[4] == '-' && tok[7] == '-' && peek() == ' ' && peek(1) >= '0' && peek(1) <= '9') {
      ++pos_;
      while (!at_end() && scalar_char(s_[pos_])) ++pos_;
    }
    return true;
  }

  std::string_view s_;
  bool collect_;
  std::size_t pos_ = 0;
  Scan out_;
  // Held apart from `out_` because run() returns no Scan at a fault, while measure() still needs
  // the depth reached.
  std::size_t max_depth_ = 0;
  std::optional<Beyond> beyond_;
};

}  // namespace

std::optional<Scan> scan(std::string_view text, bool collect) { return Scanner(text, collect).run(); }

Measure measure(std::string_view text) {
  // The result is dropped on purpose: a scan that stopped early still leaves valid findings for
  // the part it covered.
  Scanner scanner(text, false);
  (void)scanner.run();
  return Measure{scanner.max_depth(), scanner.beyond()};
}

}  // namespace qn::spec::toml_scan
