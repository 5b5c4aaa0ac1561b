#pragma once
// Tests that run the agent as root pass --no-sandbox where Chromium's account
// does not exist, so the agent runs Chromium as root and warns of it with one
// log line at every start of Chromium. These helpers take those lines out of
// a console output, so the rest can be compared as it is.
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace qn::testing {

// The text of the warning (after the log line's time, level and target).
inline constexpr std::string_view kRootChromiumWarning = "browser: chromium runs as root without its sandbox (";

// `text` without its warning lines; `seen`, when given, gets their number.
inline std::string without_root_chromium_warnings(const std::string& text, std::size_t* seen = nullptr) {
  std::string rest;
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + at, next - at);
    if (line.find(" WARN") != std::string_view::npos && line.find(kRootChromiumWarning) != std::string_view::npos) {
      ++count;
    } else {
      rest.append(line);
    }
    at = next;
  }
  if (seen != nullptr) *seen = count;
  return rest;
}

}  // namespace qn::testing
