#pragma once
// An agent running as root says at every start of Chromium who runs it: with
// --no-sandbox where Chromium's account does not exist, a warning that
// Chromium runs as root without its sandbox; where the account exists (as
// install leaves it), a note that the option is ignored and Chromium runs as
// the account with its sandbox (shown where the command shows notes). These
// helpers take those lines out of a console output, so that the rest can be
// compared as it is whether or not this computer has the account.
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace qn::testing {

// The texts of the two lines (after the log line's time, level and target).
inline constexpr std::string_view kRootChromiumWarning = "browser: chromium runs as root without its sandbox (";
inline constexpr std::string_view kAccountChromiumNote = "browser: no_sandbox is ignored: chromium runs as ";

// `text` without those lines; `warnings` and `notes`, when given, get the
// number of each.
inline std::string without_run_as_lines(const std::string& text, std::size_t* warnings = nullptr,
                                        std::size_t* notes = nullptr) {
  std::string rest;
  std::size_t warned = 0;
  std::size_t noted = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + at, next - at);
    if (line.find(" WARN") != std::string_view::npos && line.find(kRootChromiumWarning) != std::string_view::npos) {
      ++warned;
    } else if (line.find(" INFO") != std::string_view::npos &&
               line.find(kAccountChromiumNote) != std::string_view::npos) {
      ++noted;
    } else {
      rest.append(line);
    }
    at = next;
  }
  if (warnings != nullptr) *warnings = warned;
  if (notes != nullptr) *notes = noted;
  return rest;
}

}  // namespace qn::testing
