#pragma once
// The canonical text of a valid spec document: one TOML form with fixed key
// orders, fixed choices between inline tables, sub-tables and arrays of
// tables, fixed quoting and number forms, and the comment lines of the source
// carried over to the same places.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "spec/types.hpp"

namespace qn::spec::canonical {

// A place in a document: decoded keys from the root, with the position of an
// element of an array of tables after the array's key ("spec", "stages", "1").
using Path = std::vector<std::string>;

// Comment lines of a source text, each trimmed and beginning with "#".
struct SourceComments {
  std::map<Path, std::vector<std::string>> before;  // lines above an entry or header
  std::map<Path, std::string> after;                // the comment at the end of an entry line
  std::vector<std::string> tail;                    // lines at the end of the text

  bool empty() const noexcept { return before.empty() && after.empty() && tail.empty(); }
  friend bool operator==(const SourceComments&, const SourceComments&) = default;
};

// The comments of a source text; empty when the text cannot be followed.
SourceComments collect_comments(std::string_view source);

// The canonical text of a document value (apiVersion, kind, metadata, spec).
std::string render_document(const SpecValue& document, SpecKind kind, const SourceComments& comments);

// The pieces of the text.
bool is_inline(std::string_view key, const SpecTable& table, bool nested);
std::string value_text(const SpecValue& value);
std::string key_text(std::string_view key);
std::string string_text(std::string_view text);
std::string basic_string(std::string_view text);
std::string float_text(double value);

}  // namespace qn::spec::canonical
