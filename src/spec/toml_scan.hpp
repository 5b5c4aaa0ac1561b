#pragma once
// A small scanner over TOML source text that keeps what the TOML reader drops:
// the order of items, the text between them (comments) and the text after a
// value on its line. It also measures how deep keys nest, so that texts whose
// keys nest absurdly deep are refused before the TOML reader builds them, and
// finds the forms that the TOML reader takes but TOML 1.1 does not have.
// The scanner does not validate TOML; the TOML reader does that.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::spec::toml_scan {

struct Item {
  enum class Kind { KeyValue, Table, ArrayTable };
  Kind kind = Kind::KeyValue;
  std::vector<std::string> key;  // decoded key segments (header path for tables)
  std::string_view before;       // source text from the end of the previous item to the key or header
  std::string_view after;        // key/value: the text after the value up to the end of its line
};

struct Scan {
  std::vector<Item> items;
  std::string_view tail;      // text after the last item
  std::size_t max_depth = 0;  // the deepest nesting of a value, counted as the value tree counts it
};

// Scans `text`; none when the text is not TOML the scanner can follow. With
// `collect` false only `max_depth` is computed.
std::optional<Scan> scan(std::string_view text, bool collect);

// A form of TOML that the TOML reader takes and TOML 1.1 does not have.
struct Beyond {
  enum class Kind {
    bare_key,   // a bare key holding a character other than A-Z a-z 0-9 _ - ("+", "é")
    hex_float,  // a hexadecimal floating-point number (0x1p4)
  };
  Kind kind = Kind::bare_key;
  std::size_t offset = 0;  // of the character (bare key) or of the number's first character
};

// What a look at the whole text finds, as far as the scanner follows it: a
// text it cannot follow to its end is not TOML, and the TOML reader stops at
// the fault or before it, having built no more than what came before.
struct Measure {
  std::size_t max_depth = 0;    // as Scan's
  std::optional<Beyond> beyond;  // the first one in the text
};
Measure measure(std::string_view text);

}  // namespace qn::spec::toml_scan
