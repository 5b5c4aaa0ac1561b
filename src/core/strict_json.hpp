#pragma once
// A strict JSON reader for protocol messages: a cursor over one text that
// reads values token by token, so that record readers can check keys as they
// meet them (duplicates, unknown keys, required keys) and report every fault
// with the place where reading stopped:
//
//   "missing field `id` at line 1 column 12"
//
// The messages follow the usual wording of strict JSON deserializers ("EOF
// while parsing a value", "expected `,` or `}`", "trailing characters",
// "recursion limit exceeded", "invalid type: string \"x\", expected u64").
// Nesting is limited: with the default limit of 128, arrays and objects may
// be nested 127 deep (the outermost value included).
//
// Generic values are built as nlohmann::json. Text that is not valid UTF-8
// inside a string is decoded lossily (U+FFFD); reading never throws.
//
//   strict_json::Reader r(line);
//   if (r.peek_ws() == '{') { auto begun = r.begin_object(); ... }
//   every step returns a Result: the value or the ReadError.
#include <boost/system/result.hpp>

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn::strict_json {

using Json = nlohmann::json;

inline constexpr int kDefaultDepthLimit = 128;

// A reading error: the message and, when it was read from a text, the line
// (1-based) and column (bytes from the start of that line to the place where
// reading stopped).
struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: no position (the error comes from a value)
  std::size_t column = 0;

  ReadError() = default;
  ReadError(std::string m, std::size_t l, std::size_t c) : message(std::move(m)), line(l), column(c) {}
  // An error without position.
  static ReadError plain(std::string m) { return ReadError(std::move(m), 0, 0); }

  // "{message} at line {line} column {column}", or the message alone when it
  // has no position.
  std::string text() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

[[noreturn]] void throw_exception_from_error(const ReadError& e, const boost::source_location& loc);

// A cursor over one text.
class Reader {
 public:
  explicit Reader(std::string_view text, int depth_limit = kDefaultDepthLimit);

  // Bytes consumed so far.
  std::size_t offset() const noexcept { return pos_; }

  // Caps the values read from here on: every string (object keys included),
  // number, literal, array and object counts once, except what skip_any()
  // passes over. The value past the cap fails with "more than {} values".
  // A reader of outside text uses it to bound the memory that the values it
  // builds take (a small value costs many times its text).
  void limit_values(std::size_t max) noexcept {
    value_limit_ = max;
    values_left_ = max;
  }
  std::string_view text() const noexcept { return text_; }

  // Skips white space (space, tab, line feed, carriage return) and returns the
  // next byte without consuming it, or -1 at the end of the text.
  int peek_ws() noexcept;

  // An error placed where reading stopped (after the last byte consumed).
  ReadError error_here(std::string message) const;
  // An error placed at the next byte (its column counts it), or where reading
  // stopped at the end of the text.
  ReadError error_next(std::string message) const;
  // An error placed after `offset` bytes.
  ReadError error_at(std::size_t offset, std::string message) const;

  // Reads one value of any kind. In an object a key met twice keeps its last
  // value; when `duplicate_keys` is given and the value is an object, it
  // receives the keys that the object itself repeats, in the order met
  // (nested objects are not looked at).
  Result<Json, ReadError> value(std::vector<std::string>* duplicate_keys = nullptr);
  // Reads one value and drops it (the syntax and the nesting limit still count).
  Result<void, ReadError> skip_value();
  // Reads one value and drops it without counting its nesting against the
  // limit (the value of a key a record does not know): the syntax is still
  // checked, and any depth is walked without recursion.
  Result<void, ReadError> skip_any();
  // Reads a string token; the next byte must be '"'.
  Result<std::string, ReadError> string();

  // Objects: begin_object() consumes '{' (the next byte must be '{'); then
  // next_key() gives each key (consuming the separating ',') or std::nullopt
  // once the closing '}' is consumed; colon() consumes the ':' after a key,
  // before its value is read.
  Result<void, ReadError> begin_object();
  Result<std::optional<std::string>, ReadError> next_key(bool& first);
  Result<void, ReadError> colon();

  // Arrays: begin_array() consumes '['; next_element() tells whether another
  // element follows (consuming the separating ','), or consumes the closing ']'
  // and gives false.
  Result<void, ReadError> begin_array();
  Result<bool, ReadError> next_element(bool& first);

  // Only white space may follow: else "trailing characters" at the first
  // other byte.
  Result<void, ReadError> end();

  // After the fields of a fixed-length array have been read: the closing ']'
  // must follow; otherwise "trailing comma" when only a ',' stands before it,
  // else "trailing characters".
  Result<void, ReadError> end_fixed_array();

 private:
  Result<void, ReadError> enter();
  void leave() noexcept { ++depth_left_; }
  Result<Json, ReadError> number();
  Result<void, ReadError> ident(std::string_view rest);
  Result<Json, ReadError> value_impl(std::vector<std::string>* duplicate_keys);
  // Counts one value against the cap; the error is placed at the value.
  Result<void, ReadError> count_value();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_;
  std::size_t value_limit_ = 0;  // 0: no cap
  std::size_t values_left_ = 0;
  bool skipping_ = false;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence" or "map": how error messages show a value found.
std::string describe(const Json& value);

// The kind of a value alone ("null", "boolean", "integer", "floating point",
// "string", "sequence", "map"), for messages that must not show the value
// itself (a secret value read where something else was due).
std::string describe_kind(const Json& value);
// "invalid type: {kind}, expected {}" with describe_kind.
std::string invalid_type_kind(const Json& found, std::string_view expected);

// Error texts of the usual deserializer wording (no position).
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view found, std::string_view expected);

// The value as an unsigned integer of at most `max`: integers only (a number
// with a fraction or an exponent is refused as an invalid type), range
// faults as invalid values against `expected` ("u32", "u64", "u8").
Result<std::uint64_t, ReadError> to_unsigned(const Json& value, std::uint64_t max, std::string_view expected);
// The same for a signed integer within [min, max] ("i32").
Result<std::int64_t, ReadError> to_signed(const Json& value, std::int64_t min, std::int64_t max,
                                   std::string_view expected);

}  // namespace qn::strict_json
