#pragma once
// Asynchronous use of child processes on an io_context: starting a child,
// waiting for it to end, reading a pipe line by line, writing to a pipe.
// Include this only where the coroutines are written; platform/process.hpp
// stays Asio-free.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace qn::platform {

// Starts a child as spawn() does, without blocking the calling thread while
// the child prepares its exec: the fork happens at once (a matter of
// milliseconds), and the wait for the exec, bounded by options.start_limit,
// is asynchronous. Every start of a child that switches user from a
// coroutine goes through here (the account may stop such a child before its
// exec; spawn() would hold the agent's thread meanwhile). A cancelled start
// kills and reaps the child and throws the cancellation.
boost::asio::awaitable<Result<Process>> async_spawn(ProcessOptions options);

// Waits without blocking a thread until the child has ended. Like try_wait()
// it leaves the child for reap() or the destructor. Fails when the wait is
// cancelled ("operation cancelled") or the system refuses it.
boost::asio::awaitable<Result<ExitStatus>> async_wait(Process& process);

// Reads a pipe (a child's stdout or stderr) line by line.
// Lines end at '\n'; one '\r' before it is removed; text is decoded lossily
// (invalid UTF-8 becomes U+FFFD), unless the reader keeps the bytes as they
// are for its caller to judge. A last line without '\n' is still returned.
// A line longer than `max_line` bytes is cut there (at a character boundary)
// and returned at once; the rest of it is read and dropped, never buffered.
// A long line is handed out in the memory it was read into, and the reader
// does not keep that much room for the lines after it.
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 1024 * 1024;
  // What becomes of bytes that are not UTF-8: replaced by U+FFFD (a line
  // may then take up to three times its bytes), or kept.
  enum class Invalid { replace, keep };

  LineReader(boost::asio::any_io_executor executor, Pipe pipe,
             std::size_t max_line = kDefaultMaxLine, Invalid invalid = Invalid::replace);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // The next line, or nullopt at the end of the output. A read error also ends
  // the output. A cancelled read returns nullopt without losing buffered data:
  // a later call carries on.
  boost::asio::awaitable<std::optional<std::string>> next_line();
  // True once the end of the output was seen and every line returned.
  bool at_end() const noexcept;
  // True when the line last returned ran past `max_line` and was cut there.
  bool last_line_cut() const noexcept;
  // The bytes read from the pipe so far, those of dropped line ends included.
  std::uint64_t bytes_read() const noexcept;
  // Reads stop once bytes_read() reaches `total` (none: no bound): next_line
  // then returns nullopt with held() true, the bytes read but not yet
  // returned kept; after a higher bound a later call carries on.
  void hold_at(std::optional<std::uint64_t> total) noexcept;
  // True when the last next_line returned nullopt at the bound of hold_at.
  bool held() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes to a pipe (a child's stdin).
class PipeWriter {
 public:
  PipeWriter(boost::asio::any_io_executor executor, Pipe pipe);
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  // Writes all of `data`. A closed reader gives "Broken pipe (os error 32)".
  boost::asio::awaitable<Result<void>> write_all(std::string_view data);
  // Closes the pipe: the child sees the end of its input.
  void close() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn::platform
