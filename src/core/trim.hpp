#pragma once
// Trimming by a set of ASCII bytes, for formats and tools that name their own
// blanks (HTTP's optional white space, desktop entries, command output).
// Text in general loses Unicode White_Space instead: unicode::trim_white in
// core/unicode_props.hpp.
#include <string_view>

namespace qn::ascii {

// `s` without the bytes of `set` at its start.
constexpr std::string_view trim_start(std::string_view s, std::string_view set) noexcept {
  const auto b = s.find_first_not_of(set);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

// `s` without the bytes of `set` at its end.
constexpr std::string_view trim_end(std::string_view s, std::string_view set) noexcept {
  const auto e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

// `s` without the bytes of `set` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view set) noexcept {
  return trim_end(trim_start(s, set), set);
}

}  // namespace qn::ascii
