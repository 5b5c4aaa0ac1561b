// The one translation unit that compiles toml++ itself.
#define TOML_IMPLEMENTATION
#include "spec/toml_read.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "spec/toml_scan.hpp"

namespace qn::spec::toml_read {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The line and column (both 1-based, the column in characters) of byte
// `offset` of `text`.
std::pair<std::size_t, std::size_t> place_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

Fault beyond_fault(std::string_view text, const toml_scan::Beyond& beyond) {
  const auto [line, column] = place_of(text, beyond.offset);
  switch (beyond.kind) {
    case toml_scan::Beyond::Kind::hex_float:
      return Fault{"Error while parsing hexadecimal floating-point: TOML 1.1 has no hexadecimal floating-point "
                   "numbers; write the number in decimal (16.0, 1.5e-3)",
                   line, column};
    case toml_scan::Beyond::Kind::bare_key:
      break;
  }
  return Fault{"Error while parsing key: a bare key holds only the letters A to Z and a to z, the digits 0 to 9, "
               "_ and -; any other key is written in double quotes",
               line, column};
}

}  // namespace

boost::system::result<toml::table, Fault> read(std::string_view text) {
  // The library would skip this one too, and take the text as begun after it.
  if (text.starts_with(kByteOrderMark))
    return Fault{"Error while parsing root table: a second byte order mark; one may only begin the file", 1, 1};
  // The reader takes a few forms beyond TOML 1.1; the scanner finds the
  // first of them. Of a fault of the reader's and one of those, the first in
  // the text is the one reported; a hexadecimal floating-point number is
  // reported as such also where the reader stops at its first character.
  const std::optional<toml_scan::Beyond> beyond = toml_scan::measure(text).beyond;
  try {
    toml::table table = toml::parse(text);
    if (beyond) return beyond_fault(text, *beyond);
    return table;
  } catch (const toml::parse_error& e) {
    Fault fault{std::string(e.description()), e.source().begin.line, e.source().begin.column};
    if (beyond) {
      Fault ours = beyond_fault(text, *beyond);
      const auto at = std::pair(ours.line, ours.column);
      const auto theirs = std::pair(fault.line, fault.column);
      if (at < theirs || (at == theirs && beyond->kind == toml_scan::Beyond::Kind::hex_float)) return ours;
    }
    return fault;
  } catch (const std::exception& e) {
    return Fault{e.what(), 0, 0};
  }
}

}  // namespace qn::spec::toml_read
