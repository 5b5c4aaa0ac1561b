#pragma once
// Reading a text a line at a time, for the small line formats the agent
// writes and reads itself (state records, comment lines of a document).
#include <string_view>

namespace qn::text {

// The first line of `rest` without its line feed; `rest` keeps what follows.
// A last line without a line feed is a line too.
constexpr std::string_view take_line(std::string_view& rest) noexcept {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace qn::text
