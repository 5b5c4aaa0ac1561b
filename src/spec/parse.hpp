#pragma once
// The text of a spec document turned into its value tree, within fixed limits.
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "spec/types.hpp"

namespace qn::spec {

// Why a text could not be parsed; `line` (1-based) is known for TOML syntax
// errors only, whose message begins with the column ("column 9: ...") and
// gives the TOML reader's description, after the cause in plain words for a
// string left open.
struct ParseError {
  std::string message;
  std::optional<std::uint32_t> line;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};
[[noreturn]] void throw_exception_from_error(const ParseError& e, const boost::source_location& loc);

namespace parse {

inline constexpr std::size_t kMaxTextBytes = 1'048'576;
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxStringBytes = 262'144;
inline constexpr std::size_t kMaxKeys = 10'000;

// Reads a TOML 1.1 text into a value tree (always a table). Refuses texts above
// 1 MiB, values nested deeper than 32, strings above 256 KiB, more than
// 10,000 table entries in all, nan and inf, and dates and times.
boost::system::result<SpecValue, ParseError> parse_document(std::string_view text);

// The plain cause of a TOML reader's syntax error at a string left open,
// which the reader only sees as a line end or the end of the text where no
// string may have one: "the string is not closed: the line ends before its
// closing \"" (or "the file ends", or "'" for a literal string); nothing for
// any other error. `line` and `column` (1-based, in characters) are where
// the reader stopped in `text`, `description` what it said.
std::optional<std::string> open_string_cause(std::string_view text, std::string_view description, std::size_t line,
                                             std::size_t column);

// A TOML reader's syntax error said in our own words, for a place whose text
// may be a secret: the reader's description may repeat what it read there (a
// number too large, the word it saw), so none of it is given. The answer is
// one of a fixed set of sentences chosen by the kind of fault ("a number too
// large: ...", "a malformed date or time", "an array that is not closed", the
// string left open of open_string_cause), or "not valid TOML here" for a fault
// of no kind known. Arguments as for open_string_cause.
std::string reason_without_text(std::string_view text, std::string_view description, std::size_t line,
                                std::size_t column);

}  // namespace parse
}  // namespace qn::spec
