#pragma once
// Lines that others write, logged under a budget. A child's error stream
// (the desktop worker's, where the desktop user's own files decide what GTK
// prints) and Chromium's output are written by programs the agent does not
// control, as fast and as long as they like; logged as they come they would
// fill the service log, rotate its history away and cost the agent its CPU.
// So each such source has a LineBudget:
//
//   - lines are counted in windows (a minute): the first window starts with
//     the first line, each later one with the first line after the previous
//     window ended;
//   - the first `loud` lines of a window are logged at the source's level,
//     the next ones up to `lines` at debug (or at the source's level when
//     that is quieter), and the rest of the window's lines are left out;
//   - lines were left out: the first line of the next window, or the end of
//     the source's stream (flush), is preceded by one line at the source's
//     level, "N lines left out (more than L in S s)", with field left_out=N;
//   - a line's text is cut at `line_bytes` bytes on a character boundary,
//     after masking (a cut never shows the start of a protected value), and
//     "…" is added; the field line_bytes gives the length it had.
//
// With the default figures, a source that writes without end puts at most
// six lines a minute into a log at info (about 4 KiB a minute of ordinary
// text, 5 MiB a day, where the flood that prompted this wrote 32 MB a
// minute: the service log keeps days of history under the longest flood),
// fifty-one into one at debug. A line left out costs a lock and a count.
//
//   auto budget = log::shared_budget("desktop_worker", log::Level::info);
//   while (auto line = co_await reader.next_line()) budget->line(*line);
//   budget->flush();
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace qn {
class Clock;
}  // namespace qn

namespace qn::log {

// The longest text from outside (a line of another program, an app's name
// or a window's title in a message) a log line carries.
inline constexpr std::size_t kMaxOutsideText = 512;

struct LineBounds {
  std::chrono::milliseconds window{std::chrono::minutes(1)};
  // Lines of a window logged at the source's own level.
  std::size_t loud = 5;
  // Lines of a window logged at all (those past `loud` at debug).
  std::size_t lines = 50;
  // The longest text of a line that is written.
  std::size_t line_bytes = kMaxOutsideText;
};

// `text` as a log line may carry it in at most `max_bytes` bytes (then
// "…"): masked first with the log's masking, so that the cut never splits
// a protected value, then cut on a character boundary. Unchanged, and not
// masked, when it is short enough (the log masks it as it writes it).
std::string bounded_text(std::string_view text, std::size_t max_bytes);

class LineBudget {
 public:
  // Lines from `target` at `level`, counted on `clock`'s monotonic time.
  LineBudget(std::string target, Level level, std::shared_ptr<Clock> clock, LineBounds bounds = {});
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // Logs one line of the source (or counts it left out). Thread-safe.
  void line(std::string_view text);
  // Writes the count of the lines left out since the last count, if any:
  // the source's stream has ended. The window goes on.
  void flush();

  const LineBounds& bounds() const { return bounds_; }

 private:
  void summary(std::size_t left_out) const;

  const std::string target_;
  const Level level_;
  const Level quiet_;
  const std::shared_ptr<Clock> clock_;
  const LineBounds bounds_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> window_start_;  // guarded by mutex_
  std::size_t seen_ = 0;                                               // lines of the window; guarded
  std::size_t left_out_ = 0;                                           // not yet counted; guarded
};

// The budget of the lines from `target` that the whole process shares
// (system clock), made by the first call: every stream of that source draws
// on it, so a source that is ended and started again starts no new budget.
// `level` and `bounds` are those of the first call.
std::shared_ptr<LineBudget> shared_budget(std::string_view target, Level level, LineBounds bounds = {});

}  // namespace qn::log
