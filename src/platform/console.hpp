#pragma once
// The console of the installer: progress and prompts on standard error,
// results on standard output, and one line read with echo off (termios).
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qn::platform {

class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
  // Reads one secret line: when standard input is a terminal, `prompt` goes
  // to standard error, echo is off while the line is read and a line end
  // follows; otherwise the line is read without a prompt. Every line feed and
  // carriage return at the end is removed, nothing else.
  virtual Result<std::string> read_secret(std::string_view prompt) = 0;
};

std::unique_ptr<Console> system_console();

// Points standard output and standard error at the null device, for a
// process that is ending on a stop signal: what it printed stays, and what
// its other threads would still print as their work is cut short does not
// reach the person. Flush the stdio buffers first.
void silence_standard_output() noexcept;

// The line as read_secret returns it: trailing "\r" and "\n" removed.
std::string strip_line_end(std::string line);

}  // namespace qn::platform
