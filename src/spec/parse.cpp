/*
 * Turns the text of a TOML document into a value tree under fixed limits, and turns the TOML
 * reader's faults into messages a person can act on. parse_document checks the size, drops a byte
 * order mark, measures the nesting and only then lets the reader build its tables; toml_to_value
 * copies those into the value tree and stops at the first value it refuses. A syntax error takes
 * another path: its line and column are mapped back to a byte of the same text, so that a string
 * left open can be told from other faults. reason_without_text words such a fault without quoting
 * the document.
 */
#include "spec/parse.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <sstream>

#include "spec/toml_read.hpp"
#include "spec/toml_scan.hpp"

namespace qn::spec {

// Boost.System calls this when value() is taken from a result that holds a ParseError. The
// exception carries the message alone; the line number stored beside it is dropped.
void throw_exception_from_error(const ParseError& e, const boost::source_location&) {
  throw ErrorException(e.message);
}

namespace parse {
namespace {

// Keys nested this deep are refused before the TOML reader sees the text: the
// reader builds (and frees) its tables recursively, and a text of 1 MiB can
// hold keys of half a million segments. Any value this deep is far beyond the
// depth limit anyway.
constexpr std::size_t kScanDepthGuard = 256;

// Shared by the scan before reading and by the conversion after it, so both refusals read the same
// and name kMaxDepth, even when it was kScanDepthGuard that was passed.
std::string nesting_message() { return fmt::format("nesting deeper than {}", kMaxDepth); }

// Goes through operator<<, which the reader's date and time types provide, to show the refused
// value in the error message.
template <class T>
std::string toml_text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Converts one value of the TOML reader at depth `depth`; `keys` counts the
// table entries of the whole document.
Result<SpecValue> toml_to_value(const toml::node& node, std::size_t depth, std::size_t& keys) {
  // The root table is depth 0 and each table or array adds one: in a = [[1]] the outer array is at
  // 1, the inner at 2 and the number at 3. A scalar counts as a level too, and a value exactly at
  // kMaxDepth is still accepted.
  if (depth > kMaxDepth) return make_error(nesting_message());
  switch (node.type()) {
    case toml::node_type::string: {
      const std::string& s = node.as_string()->get();
      if (s.size() > kMaxStringBytes)
        return make_error(fmt::format("string of {} bytes, the limit is {}", s.size(), kMaxStringBytes));
      return SpecValue(s);
    }
    case toml::node_type::integer:
      return SpecValue::signed_int(node.as_integer()->get());
    case toml::node_type::floating_point: {
      const double d = node.as_floating_point()->get();
      // TOML has literals for nan and inf, so the reader lets them through and they have to be
      // refused here.
      if (!std::isfinite(d)) return make_error("nan and inf are not allowed");
      return SpecValue::float_number(d);
    }
    case toml::node_type::boolean:
      return SpecValue(node.as_boolean()->get());
    case toml::node_type::date:
      return make_error(
          fmt::format("datetime {} is not supported; quote it as a string", toml_text(node.as_date()->get())));
    case toml::node_type::time:
      return make_error(
          fmt::format("datetime {} is not supported; quote it as a string", toml_text(node.as_time()->get())));
    case toml::node_type::date_time:
      return make_error(
          fmt::format("datetime {} is not supported; quote it as a string", toml_text(node.as_date_time()->get())));
    case toml::node_type::array: {
      const toml::array& arr = *node.as_array();
      SpecArray out;
      out.reserve(arr.size());
      for (const toml::node& item : arr) {
        auto v = toml_to_value(item, depth + 1, keys);
        // The first fault inside an element ends the whole conversion; the partly filled array is
        // discarded.
        if (!v) return v.error();
        out.push_back(std::move(*v));
      }
      return SpecValue(std::move(out));
    }
    case toml::node_type::table: {
      SpecTable out;
      for (const auto& [key, value] : *node.as_table()) {
        // The counter is shared by reference through the recursion, so keys of nested tables and
        // of tables inside arrays add to one total. It is raised before the value is converted:
        // exactly kMaxKeys entries pass, and the next is refused without descending into it. Array
        // elements themselves are not counted.
        if (++keys > kMaxKeys) return make_error(fmt::format("more than {} keys", kMaxKeys));
        auto v = toml_to_value(value, depth + 1, keys);
        if (!v) return v.error();
        out.set(std::string(key.str()), std::move(*v));
      }
      return SpecValue(std::move(out));
    }
    case toml::node_type::none:
      break;
  }
  return make_error("unsupported value");
}

// The byte offset of `column` (1-based, in characters) on `line` (1-based)
// of `text`, or text.size() when the text ends before it.
std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t at = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return text.size();
    at = nl + 1;
  }
  // Steps over whole UTF-8 characters: one byte, then its continuation bytes (bit pattern
  // 10xxxxxx). For é=1 and column 2, the first step moves from 0 to 1, the continuation byte moves
  // it to 2, and the result is the offset of the equals sign.
  for (std::size_t c = 1; c < column && at < text.size(); ++c) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::min(at, text.size());
}

// The reader's description of a syntax error, with its column and, for a
// string left open (the fault most often made by hand), the cause in plain
// words before it.
std::string syntax_message(std::string_view text, const toml_read::Fault& fault) {
  const std::string_view description = fault.description;
  const auto cause = open_string_cause(text, description, fault.line, fault.column);
  // Column 0 means the reader gave no column, so the prefix is left out.
  std::string out = fault.column > 0 ? fmt::format("column {}: ", fault.column) : std::string();
  if (!cause) return out + std::string(description);
  return fmt::format("{}{} (TOML reader: {})", out, *cause, description);
}

// The letter after the backslash of the escape that a fault at `line` and
// `column` stops in, or 0.
char escape_letter(std::string_view text, std::size_t line, std::size_t column) {
  // Walks backwards from the byte before the fault. In "\x4g" with the fault at g (offset 4), it
  // passes 4 and x, finds the backslash at offset 1 and returns x.
  const std::size_t offset = offset_of(text, line, column);
  // The longest escape, \UXXXXXXXX, stops at most 9 bytes past its backslash.
  for (std::size_t back = 1; back <= 10 && back <= offset; ++back) {
    const char c = text[offset - back];
    // A backslash on an earlier line does not belong to the escape that failed.
    if (c == '\n') break;
    // When the backslash is the last byte of the text there is no letter after it to read.
    if (c == '\\') return offset - back + 1 < text.size() ? text[offset - back + 1] : '\0';
  }
  return '\0';
}

}  // namespace

std::optional<std::string> open_string_cause(std::string_view text, std::string_view description, std::size_t line,
                                             std::size_t column) {
  const std::size_t offset = offset_of(text, line, column);
  // offset_of gives text.size() for a position past the end, so the end of the text counts as a
  // line end; the carriage return covers CRLF files.
  const bool line_end = offset >= text.size() || text[offset] == '\n' || text[offset] == '\r';
  // The two prefixes cannot both match, since the word literal comes before string in the second.
  // That lets basic alone choose which quote the message names.
  const bool basic = description.starts_with("Error while parsing string");
  const bool literal = description.starts_with("Error while parsing literal string");
  if ((basic || literal) && description.ends_with("encountered end-of-file"))
    return fmt::format("the string is not closed: the file ends before its closing {}", basic ? '"' : '\'');
  // A line break inside a single-line string reaches the reader as a forbidden control character.
  // Only at a line end does that mean a missing quote; a control character in mid-line is a
  // different fault and gets no cause here.
  if ((basic || literal) && line_end && description.find("control characters") != std::string_view::npos)
    return fmt::format("the string is not closed: the line ends before its closing {}", basic ? '"' : '\'');
  return std::nullopt;
}

// Gives a sentence chosen from fixed wordings, unlike syntax_message, which passes on the reader's
// description and whatever it quotes. The tests depend on the reader's exact phrases, so a reader
// that words its faults differently would fall through to the general sentences.
std::string reason_without_text(std::string_view text, std::string_view description, std::size_t line,
                                std::size_t column) {
  if (auto cause = open_string_cause(text, description, line, column)) return *cause;
  // The reader says "Error while parsing {what}: {fault}"; only its own
  // words, the kind of thing it was reading and the kind of fault, choose
  // the sentence, and nothing of either is copied.
  constexpr std::string_view kLead = "Error while parsing ";
  // Stays empty when the description lacks the expected lead or colon; no branch below matches
  // then, and the last sentence is returned. Otherwise "Error while parsing key-value pair:
  // expected '=', saw 'x'" splits into "key-value pair" and "expected '=', saw 'x'".
  std::string_view what;
  std::string_view fault = description;
  if (description.starts_with(kLead)) {
    const std::string_view rest = description.substr(kLead.size());
    const std::size_t colon = rest.find(": ");
    if (colon != std::string_view::npos) {
      what = rest.substr(0, colon);
      fault = rest.substr(colon + 2);
    }
  }
  const auto has = [&](std::string_view words) { return fault.find(words) != std::string_view::npos; };
  const bool at_end = fault.starts_with("encountered end-of-file");
  constexpr std::string_view kAsText = "; a value meant as text is written in double quotes";
  // Matches by ending, so a word for the number base in front of integer is covered too.
  if (what.ends_with("integer")) {
    if (has("is not representable")) return fmt::format("a number too large: an integer must fit in 64 bits{}", kAsText);
    if (has("leading zeroes")) return fmt::format("a malformed number: a decimal integer does not begin with 0{}", kAsText);
    return fmt::format("a malformed number{}", kAsText);
  }
  // Has to come before the general floating-point test, whose ending it also matches.
  if (what == "hexadecimal floating-point")
    return fmt::format("a hexadecimal floating-point number, which TOML 1.1 does not have: write the number in "
                       "decimal{}",
                       kAsText);
  if (what.ends_with("floating-point")) {
    if (has("could not be interpreted") || has("is not representable") || has("as a value"))
      return fmt::format("a number out of range: a floating-point number must fit in 64 bits{}", kAsText);
    return fmt::format("a malformed number{}", kAsText);
  }
  if (what == "boolean") return fmt::format("a malformed boolean: one is written true or false, in lower case{}", kAsText);
  if (what == "date" || what.starts_with("time") || what.starts_with("date-time"))
    return fmt::format("a malformed date or time{}", kAsText);
  if (what == "value") {
    if (has("control character")) return "a control character where a value belongs";
    if (has("nested value depth")) return "values nested too deep";
    if (has("numeric value")) return fmt::format("a malformed number{}", kAsText);
    return fmt::format("a value of no TOML kind (a string, a number, a boolean, a date or time, an array or a table){}",
                       kAsText);
  }
  if (what == "string" || what == "literal string" || what == "unicode scalar sequence") {
    if (what == "unicode scalar sequence" || has("surrogates") || has("greater than")) {
      if (escape_letter(text, line, column) == 'x')
        return "a malformed escape in a string: x after a backslash names a character by 2 hexadecimal digits";
      return "a malformed \\u or \\U escape in a string: it names a character by 4 or 8 hexadecimal digits";
    }
    if (has("escape sequence"))
      return "an escape sequence TOML does not know in a string: write a backslash as \\\\, or use a literal "
             "string in single quotes";
    // Control characters at a line end were already answered by open_string_cause as an unclosed
    // string, so those left here stand within a line.
    if (has("control character")) return "a control character in a string: only TAB may be written as it is";
    return "a malformed string";
  }
  if (what == "key")
    return "a malformed key: a key is a bare word of the letters A to Z and a to z, digits, _ and -, or a quoted "
           "string";
  if (what == "key-value pair") {
    if (has("redefine")) return "a key given twice";
    if (fault.starts_with("expected '='")) return "expected = after the key";
    // A text that ends right after the key also lands here, since its fault is the end of the file
    // and not a missing equals sign.
    if (fault.starts_with("expected value") || at_end) return "a key without a value: a line holds key = value";
    if (has("comment or whitespace")) return "more text after the value: a line holds one key = value";
    return "a malformed key = value line";
  }
  if (what == "table header") {
    if (has("redefine") || has("cannot insert")) return "a table given twice, or a key given as a table";
    if (at_end || fault.starts_with("expected ']'")) return "a table header that is not closed: expected ]";
    if (has("comment or whitespace")) return "more text after the table header on its line";
    return "a malformed table header";
  }
  if (what == "root table") return "expected a key = value line, a [table] header or a comment";
  if (what == "array") {
    // The end of the file is tested first, so an unclosed array is reported as such and not as a
    // missing comma.
    if (at_end) return "an array that is not closed: expected ]";
    if (has("saw comma")) return "a comma with no value before it in an array";
    return "expected , or ] after a value in an array";
  }
  if (what == "inline table") {
    if (at_end) return "an inline table that is not closed: expected }";
    if (has("saw comma")) return "a comma with no key = value before it in an inline table";
    if (fault.starts_with("expected key or")) return "expected a key or } in an inline table";
    return "expected , or } after a value in an inline table";
  }
  if (what == "comment") return "a control character in a comment";
  return "not valid TOML here";
}

// Only a syntax error with a known position carries a line number; limits and refused values are
// reported without one. The size limit is checked before the byte order mark is removed, so the
// mark's three bytes count towards it.
boost::system::result<SpecValue, ParseError> parse_document(std::string_view text) {
  if (text.size() > kMaxTextBytes)
    return ParseError{fmt::format("file is {} bytes, the limit is {}", text.size(), kMaxTextBytes), std::nullopt};
  // A byte order mark begins the file, not its text: the reader's columns
  // count from after it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Nesting between kMaxDepth and the guard passes this check and is refused later by
  // toml_to_value, with the same message.
  if (toml_scan::measure(text).max_depth > kScanDepthGuard) return ParseError{nesting_message(), std::nullopt};
  auto root = toml_read::read(text);
  if (!root) {
    const toml_read::Fault& fault = root.error();
    if (fault.line == 0) return ParseError{fault.description, std::nullopt};
    return ParseError{syntax_message(text, fault), static_cast<std::uint32_t>(fault.line)};
  }
  std::size_t keys = 0;
  auto value = toml_to_value(*root, 0, keys);
  if (!value) return ParseError{value.error().message, std::nullopt};
  return std::move(*value);
}

}  // namespace parse
}  // namespace qn::spec
