/*
 * Talks to the standard descriptors directly: text goes out through write_fd, a line comes in
 * through read_line, and read_secret joins the two with echo switched off on a terminal. Nothing
 * is buffered here between calls. The console writes by descriptor number, so once
 * silence_standard_output has pointed those numbers at /dev/null, its later text goes there too.
 */
#include "platform/console.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace qn::platform {

namespace {

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text: of 10 bytes with 4 taken, the loop goes on with the
    // last 6.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line from standard input, byte by byte so nothing after it is taken.
Result<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // End of input closes the line without a newline; with no bytes at all the result is an empty
    // line, not an error.
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return Result<std::string>(boost::system::in_place_value, std::move(line));
}

class TerminalConsole final : public Console {
 public:
  void out(std::string_view text) override { write_fd(STDOUT_FILENO, text); }
  void err(std::string_view text) override { write_fd(STDERR_FILENO, text); }

  Result<std::string> read_secret(std::string_view prompt) override {
    termios old {};
    // Fails when input is a pipe or file; then no prompt is shown and no mode is changed.
    const bool terminal = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (terminal) {
      write_fd(STDERR_FILENO, prompt);
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // The result is held, not returned at once, so that echo comes back after a failed read too.
    auto line = read_line(STDIN_FILENO);
    if (terminal) {
      (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
      // The Enter that ended the secret was not echoed, so the cursor still stands behind the
      // prompt.
      write_fd(STDERR_FILENO, "\n");
    }
    if (!line) return line.error();
    return Result<std::string>(boost::system::in_place_value, strip_line_end(std::move(*line)));
  }
};

}  // namespace

std::unique_ptr<Console> system_console() { return std::make_unique<TerminalConsole>(); }

void silence_standard_output() noexcept {
  const UniqueFd null = open_fd(AT_FDCWD, "/dev/null", O_WRONLY);
  if (!null) return;
  (void)::dup2(null.get(), STDOUT_FILENO);
  (void)::dup2(null.get(), STDERR_FILENO);
}

}  // namespace qn::platform
