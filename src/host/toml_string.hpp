#pragma once
// One text as one TOML string literal, in the plainest form that holds it:
//   1. no '"', '\', control byte or line feed: "basic"
//   2. no control byte, line feed or '\'': 'literal'
//   3. no control byte or '\' and never three '"' in a row: """multi-line basic"""
//   4. a control byte, or three or more '\'' in a row: a basic string with
//      escapes (one-line without a line feed, multi-line with one)
//   5. otherwise: '''multi-line literal'''
// A control byte is below 0x20 other than tab and line feed, or 0x7F. A
// multi-line form starts with a line feed when the text holds one.
#include <string>
#include <string_view>

namespace qn::host {

std::string toml_string(std::string_view text);

}  // namespace qn::host
