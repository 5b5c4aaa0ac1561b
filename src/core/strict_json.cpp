/*
 * Reads JSON text through a cursor that only moves forward, and words the faults found in texts
 * and values. A caller either steps through a record with begin_object, next_key, colon and a read
 * of the value, or takes a whole tree with value(); both ways share the same token readers and the
 * same pos_. begin_object and begin_array take one unit from depth_left_, which the closing
 * bracket gives back. A failed step does not rewind the cursor, so reading ends at the first
 * error.
 */
#include "core/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/float_text.hpp"
#include "core/utf8.hpp"

namespace qn::strict_json {

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Boost.System finds this by argument-dependent lookup when value() is called on a Result that
// holds an error, so it must stay in ReadError's namespace.
void throw_exception_from_error(const ReadError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

namespace {

constexpr bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text as a debugging form shows it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Plain char may be signed; bytes from 0x80 up would then compare below 0x20 and be escaped
    // one by one.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The text is viewed, not copied, and must outlive the Reader.
Reader::Reader(std::string_view text, int depth_limit) : text_(text), depth_left_(depth_limit) {}

int Reader::peek_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  // The cast keeps byte 0xFF at 255; as a signed char it would equal the -1 that stands for the
  // end.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

ReadError Reader::error_at(std::size_t offset, std::string message) const {
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return ReadError(std::move(message), line, offset - line_start);
}

ReadError Reader::error_here(std::string message) const { return error_at(pos_, std::move(message)); }

// One byte past the cursor makes the column that of the offending byte: in "[1 2]" the cursor
// stops at index 3, before the 2, and the error says column 4.
ReadError Reader::error_next(std::string message) const {
  return error_at(pos_ < text_.size() ? pos_ + 1 : pos_, std::move(message));
}

// Must run before the value's first byte is consumed, so that the error points at it. With a cap
// of 3, "[1,2,3]" spends one each on the array, 1 and 2, then fails at the 3.
Result<void, ReadError> Reader::count_value() {
  if (value_limit_ == 0 || skipping_) return {};
  if (values_left_ == 0) return error_next(fmt::format("more than {} values", value_limit_));
  --values_left_;
  return {};
}

Result<void, ReadError> Reader::enter() {
  if (auto counted = count_value(); !counted) return counted;
  // Starting from 128, the 127th nested container leaves 1 and passes; the 128th would leave 0 and
  // is refused. The refused unit is given back because no leave() follows for a container that was
  // not opened.
  if (--depth_left_ <= 0) {
    ++depth_left_;
    return error_next("recursion limit exceeded");
  }
  return {};
}

// Matches the rest of a literal whose first letter the caller has consumed. The byte that differs
// is consumed too, so "nux" fails at column 3.
Result<void, ReadError> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return error_here("expected ident");
  }
  return {};
}

Result<std::string, ReadError> Reader::string() {
  // The caller has seen '"'.
  if (auto counted = count_value(); !counted) return counted.error();
  ++pos_;
  std::string out;
  // Set by raw bytes from 0x80 up only. Escapes are encoded by utf8::append from checked code
  // points, so a token without such raw bytes skips the validation at the end.
  bool high_bytes = false;
  for (;;) {
    // Copy the plain run at once.
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto u = static_cast<unsigned char>(text_[run]);
      if (u == '"' || u == '\\' || u < 0x20) break;
      if (u >= 0x80) high_bytes = true;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9.
        auto hex4 = [&]() -> Result<std::uint32_t, ReadError> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
            const int h = hex_value(text_[pos_++]);
            if (h < 0) return error_here("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto first = hex4();
        if (!first) return first.error();
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
          if (text_[pos_] != '\\') {
            ++pos_;
            return error_here("unexpected end of hex escape");
          }
          ++pos_;
          if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
          if (text_[pos_] != 'u') {
            ++pos_;
            return error_here("unexpected end of hex escape");
          }
          ++pos_;
          auto second = hex4();
          if (!second) return second.error();
          if (*second < 0xDC00 || *second > 0xDFFF) return error_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          if (cp > 0x10FFFF) return error_here("invalid unicode code point");
        }
        utf8::append(out, cp);
        break;
      }
      default:
        return error_here("invalid escape");
    }
  }
  if (high_bytes && !utf8::is_valid(out)) out = utf8::lossy(out);
  return out;
}

// Checks the grammar by hand, since from_chars alone would take "01", then converts the span it
// checked. The stored type follows the text: 5 is unsigned, -5 signed, 5.0 and 5e0 floats;
// to_unsigned and to_signed rely on this.
Result<Json, ReadError> Reader::number() {
  if (auto counted = count_value(); !counted) return counted.error();
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
  if (!is_digit(text_[pos_])) return error_next("invalid number");
  bool is_float = false;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return error_next("invalid number");
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return error_next("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return error_next("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (!is_float) {
    // An integer that does not fit falls through to the double below: 18446744073709551615 stays
    // exact, 18446744073709551616 becomes about 1.8e19.
    if (!negative) {
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && ptr == last) return Json(v);
    } else {
      // "-0" ends here as a signed 0 and loses its sign, whereas "-0.0" is read as a double and
      // keeps it.
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && ptr == last) return Json(v);
    }
    // Beyond 64 bits: read as a floating-point number.
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  // from_chars reports too large and too small with the same code and leaves d unchanged, so the
  // exponent's sign in the text decides: 1e-400 reads as 0, 1e400 is refused.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    bool tiny = false;
    for (const char* p = first; p < last; ++p) {
      if (*p == 'e' || *p == 'E') {
        tiny = p + 1 < last && p[1] == '-';
        break;
      }
    }
    if (!tiny) return error_here("number out of range");
    return Json(negative ? -0.0 : 0.0);
  }
  if (ec != std::errc() || ptr != last || !std::isfinite(d)) return error_here("number out of range");
  return Json(d);
}

Result<Json, ReadError> Reader::value(std::vector<std::string>* duplicate_keys) { return value_impl(duplicate_keys); }

// Picks the reader by the first byte and calls itself for elements and members. The depth check in
// begin_array and begin_object bounds this recursion, and with it the stack used.
Result<Json, ReadError> Reader::value_impl(std::vector<std::string>* duplicate_keys) {
  const int c = peek_ws();
  switch (c) {
    case -1:
      return error_here("EOF while parsing a value");
    case 'n': {
      if (auto counted = count_value(); !counted) return counted.error();
      ++pos_;
      if (auto r = ident("ull"); !r) return r.error();
      return Json(nullptr);
    }
    case 't': {
      if (auto counted = count_value(); !counted) return counted.error();
      ++pos_;
      if (auto r = ident("rue"); !r) return r.error();
      return Json(true);
    }
    case 'f': {
      if (auto counted = count_value(); !counted) return counted.error();
      ++pos_;
      if (auto r = ident("alse"); !r) return r.error();
      return Json(false);
    }
    case '"': {
      auto s = string();
      if (!s) return s.error();
      return Json(std::move(*s));
    }
    case '[': {
      if (auto r = begin_array(); !r) return r.error();
      Json out = Json::array();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return more.error();
        if (!*more) break;
        auto element = value_impl(nullptr);
        if (!element) return element.error();
        out.push_back(std::move(*element));
      }
      return out;
    }
    case '{': {
      if (auto r = begin_object(); !r) return r.error();
      Json out = Json::object();
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return key.error();
        if (!*key) break;
        if (auto r = colon(); !r) return r.error();
        auto member = value_impl(nullptr);
        if (!member) return member.error();
        // emplace keeps an existing entry and returns it, so assigning the value afterwards lets
        // the last one win: {"a":1,"a":2} gives 2 and reports "a" once. The name is read through
        // the iterator because the local key has been moved from.
        auto [it, inserted] = out.emplace(std::move(**key), nullptr);
        if (!inserted && duplicate_keys) duplicate_keys->push_back(it.key());
        it.value() = std::move(*member);
      }
      return out;
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) return number();
      return error_next("expected value");
  }
}

// Unlike skip_any, this builds the whole tree before dropping it and draws on the value cap.
Result<void, ReadError> Reader::skip_value() {
  auto v = value_impl(nullptr);
  if (!v) return v.error();
  return {};
}

// The outer loop reads the start of a value; the inner loop closes containers, reads separators
// and keys, and breaks out when another value is due. In "[[],1]" the inner array is pushed and
// popped, the comma is taken for the outer one, 1 is read, and the last ']' empties the stack,
// which ends the walk.
Result<void, ReadError> Reader::skip_any() {
  // What is passed over builds nothing: it is not counted against the cap.
  struct Skipping {
    bool& flag;
    bool was;
    explicit Skipping(bool& f) : flag(f), was(f) { flag = true; }
    // Restores the flag on every way out, early errors included; otherwise the cap would stay off
    // for values read later.
    ~Skipping() { flag = was; }
  } skipping(skipping_);
  // One entry per open container: '[' or '{'. `opened` tells that the
  // innermost container was opened just now and has had no member yet.
  std::vector<char> open;
  bool opened = false;
  for (;;) {
    // At the start of a value.
    int c = peek_ws();
    switch (c) {
      case -1:
        return error_here("EOF while parsing a value");
      case 'n':
        ++pos_;
        if (auto r = ident("ull"); !r) return r;
        break;
      case 't':
        ++pos_;
        if (auto r = ident("rue"); !r) return r;
        break;
      case 'f':
        ++pos_;
        if (auto r = ident("alse"); !r) return r;
        break;
      case '"':
        if (auto s = string(); !s) return s.error();
        break;
      case '[':
      case '{':
        ++pos_;
        // enter() is not called, so depth_left_ stays as it is and nesting costs one byte of this
        // vector per level.
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          if (auto n = number(); !n) return n.error();
          break;
        }
        return error_next("expected value");
    }
    // After a value, or just inside a container that was opened.
    for (;;) {
      if (open.empty()) return {};
      const bool object = open.back() == '{';
      c = peek_ws();
      if (c == (object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        // The container just closed is itself a finished value of the one around it, so a ',' or a
        // closing bracket must come next there.
        opened = false;
        continue;
      }
      // Just opened: the first member comes without a separator; otherwise
      // the previous value was just read and a ',' must follow.
      if (!opened) {
        if (c == -1) return error_here(object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (c != ',') return error_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        c = peek_ws();
        if (c == (object ? '}' : ']')) return error_next("trailing comma");
      }
      opened = false;
      if (c == -1) return error_here(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (object) {
        if (c != '"') return error_next("key must be a string");
        // The key and its ':' are consumed here so that the outer loop starts at the member's
        // value.
        if (auto k = string(); !k) return k.error();
        if (auto r = colon(); !r) return r;
      }
      break;  // read the member's value
    }
  }
}

// enter() comes before the brace is consumed, so a refusal for depth or for the cap points at the
// brace.
Result<void, ReadError> Reader::begin_object() {
  if (auto r = enter(); !r) return r;
  ++pos_;  // '{'
  return {};
}

// The caller sets `first` to true for each object and passes the same variable on every call; it
// decides whether a ',' is due before the key.
Result<std::optional<std::string>, ReadError> Reader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    leave();
    return std::optional<std::string>();
  }
  if (!first) {
    if (c == -1) return error_here("EOF while parsing an object");
    if (c != ',') return error_next("expected `,` or `}`");
    ++pos_;
    c = peek_ws();
    // Once the comma is consumed, '}' is no longer a normal end: {"a":1,} fails at the brace, in
    // column 8.
    if (c == '}') return error_next("trailing comma");
  }
  first = false;
  if (c == -1) return error_here("EOF while parsing an object");
  if (c != '"') return error_next("key must be a string");
  auto key = string();
  if (!key) return key.error();
  return std::optional<std::string>(std::move(*key));
}

Result<void, ReadError> Reader::colon() {
  const int c = peek_ws();
  if (c == -1) return error_here("EOF while parsing an object");
  if (c != ':') return error_next("expected `:`");
  ++pos_;
  return {};
}

Result<void, ReadError> Reader::begin_array() {
  if (auto r = enter(); !r) return r;
  ++pos_;  // '['
  return {};
}

// On true the cursor stands at the element's first byte, and the caller must read that element
// before calling again.
Result<bool, ReadError> Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (c == -1) return error_here("EOF while parsing a list");
    if (c != ',') return error_next("expected `,` or `]`");
    ++pos_;
    c = peek_ws();
    if (c == ']') return error_next("trailing comma");
  }
  first = false;
  if (c == -1) return error_here("EOF while parsing a list");
  return true;
}

// Takes the place of the last next_element call, so it must give the depth unit back itself. With
// one field read from "[1,2]", the comma is consumed and the error falls on the 2, in column 4.
Result<void, ReadError> Reader::end_fixed_array() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    leave();
    return {};
  }
  if (c == ',') {
    ++pos_;
    c = peek_ws();
    if (c == ']') return error_next("trailing comma");
    return error_next("trailing characters");
  }
  if (c == -1) return error_here("EOF while parsing a list");
  return error_next("expected `,` or `]`");
}

// Needed after the outermost value, because the value readers stop at its end: without this call
// "1 2" would pass as 1.
Result<void, ReadError> Reader::end() {
  if (peek_ws() != -1) return error_next("trailing characters");
  return {};
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text_point(value.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Left for the binary and discarded types of nlohmann::json, which the Reader does not
    // produce.
    default: return "bytes";
  }
}

std::string describe_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string invalid_type_kind(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_kind(found), expected);
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// Only `found` is put in backticks; `expected` goes in as given, so the caller words and quotes
// the list of names.
std::string unknown_variant(std::string_view found, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

// An integer out of range, such as 300 against a max of 255, is an invalid value; a float or a
// string is an invalid type. Integers too long for 64 bits were stored as floats by number(), so
// they count as the second.
Result<std::uint64_t, ReadError> to_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
  // Must be tested first, because is_number_integer() is true for unsigned values as well.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) return ReadError::plain(invalid_value(value, expected));
    return v;
  }
  if (value.is_number_integer()) {  // signed: negative, or a negative zero
    const auto v = value.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and let it
    // pass when max is that large.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return ReadError::plain(invalid_value(value, expected));
    return static_cast<std::uint64_t>(v);
  }
  return ReadError::plain(invalid_type(value, expected));
}

Result<std::int64_t, ReadError> to_signed(const Json& value, std::int64_t min, std::int64_t max,
                                   std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Compared as unsigned, so that 9223372036854775808 and above are refused before the cast to
    // int64_t.
    if (v > static_cast<std::uint64_t>(max)) return ReadError::plain(invalid_value(value, expected));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < min || v > max) return ReadError::plain(invalid_value(value, expected));
    return v;
  }
  return ReadError::plain(invalid_type(value, expected));
}

}  // namespace qn::strict_json
