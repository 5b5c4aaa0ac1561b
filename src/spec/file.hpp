#pragma once
// Validation of one spec file: the path rule, parsing, reading, the checks of
// the metadata and of the document's kind, and the canonical text of a valid
// file. Every fault of the input is a coded Diagnostic.
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spec/objects.hpp"

namespace qn::spec {

// One finding about a spec file, with a dotted lower-case code such as
// spec.invalid_name or journey.timeout.
struct Diagnostic {
  std::string code;
  std::string message;
  std::optional<std::string> file;   // the path given to parse_spec_file
  std::optional<std::string> field;  // e.g. metadata.name, spec.browser.startUrl
  std::optional<std::uint32_t> line; // 1-based; syntax findings only

  Diagnostic() = default;
  Diagnostic(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

using Diagnostics = std::vector<Diagnostic>;
[[noreturn]] void throw_exception_from_error(const Diagnostics& d, const boost::source_location& loc);

// A valid spec file.
struct SpecFile {
  std::string path;  // as given
  SpecDocument document;
  std::string canonical;  // the canonical text
};

namespace file {

// Validates one spec file given its path relative to the spec root (forward
// slashes) and its text. Returns the SpecFile, or a non-empty list of findings:
// a single one when the path, the syntax or the schema is at fault, otherwise
// every finding of the checks, sorted by message.
boost::system::result<SpecFile, Diagnostics> parse_spec_file(std::string_view path, std::string_view text);

// Path rule: 5 to 1024 bytes ending in ".toml", relative, no empty segment, no
// segment beginning with ".", no control character or backslash.
bool is_valid_spec_path(std::string_view path) noexcept;
// Team slug: 1 to 63 bytes of a-z, 0-9 and "-", first a letter or digit.
bool is_team_slug(std::string_view owner) noexcept;
// Label value: at most 256 characters, no C0 control, DEL or C1 control.
bool is_label_value(std::string_view value) noexcept;

// The directory a document of `kind` lives under ("journeys/", "policies/rollout/", ...).
std::string_view kind_directory(SpecKind kind) noexcept;

// Instance checks of a Layer or Bundle, appended to `out`.
void check_instances(std::string_view path, AgentKind kind, const Instances& instances, Diagnostics& out);
// Whether an instance key fits the agent kind's configuration sections; the
// error is the message of the finding.
Result<void> check_instance_key(AgentKind kind, std::string_view key);

}  // namespace file
}  // namespace qn::spec
