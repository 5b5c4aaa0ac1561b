#pragma once
// Writing a text as a JSON string literal, for the hand-written JSON of run
// reports, worker messages and descriptions.
#include <string>
#include <string_view>

namespace qn {

// Appends `text` as a JSON string literal: quote and backslash escaped, \b \t
// \n \f \r, the other controls below U+0020 as \u00XX (lower-case hex),
// everything else as its UTF-8 bytes. Text that is not valid UTF-8 is
// written with one U+FFFD for each ill-formed part, so the result is always
// valid JSON and valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qn
