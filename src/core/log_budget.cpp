/*
 * Caps how much one source can write to the log. Each line passes through a counter under a mutex
 * that picks a level or drops the line, and the writing itself happens after the lock is released.
 * Dropped lines survive only as a count, which the next window's first line or a flush turns into
 * one summary. Callers naming the same target get one counter from a process-wide map.
 */
#include "core/log_budget.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/mask.hpp"
#include "core/utf8.hpp"

namespace qn::log {

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string masked = mask_log_text(text);
  // Masking may shorten the text enough to fit, and then nothing is cut and no "…" is added.
  if (masked.size() <= max_bytes) return masked;
  masked.resize(utf8::cut_point(masked, max_bytes));
  masked += "\u2026";
  return masked;
}

LineBudget::LineBudget(std::string target, Level level, std::shared_ptr<Clock> clock, LineBounds bounds)
    : target_(std::move(target)),
      level_(level),
      quiet_(level > Level::debug ? level : Level::debug),
      clock_(std::move(clock)),
      bounds_(bounds) {}

void LineBudget::line(std::string_view text) {
  const auto now = clock_->now();
  std::size_t ended = 0;  // left out in the window that has just ended
  std::optional<Level> level;
  {
    std::lock_guard lock(mutex_);
    // The clock was read before the lock, so another thread may have set a later start; the
    // negative difference then counts as inside the window.
    if (!window_start_ || now - *window_start_ >= bounds_.window) {
      ended = std::exchange(left_out_, 0);
      window_start_ = now;
      seen_ = 0;
    }
    ++seen_;
    if (seen_ <= bounds_.loud && seen_ <= bounds_.lines) {
      level = level_;
    } else if (seen_ <= bounds_.lines) {
      level = quiet_;
    } else {
      ++left_out_;
    }
  }
  if (ended > 0) summary(ended);
  if (!level || !enabled(*level, target_)) return;
  if (text.size() <= bounds_.line_bytes) {
    event(*level, target_, text);
    return;
  }
  event(*level, target_, bounded_text(text, bounds_.line_bytes), {{"line_bytes", text.size()}});
}

void LineBudget::flush() {
  std::size_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    // Taking and zeroing the count in one locked step means no dropped line is reported twice.
    // seen_ stays, so a spent window remains spent.
    left_out = std::exchange(left_out_, 0);
  }
  if (left_out > 0) summary(left_out);
}

void LineBudget::summary(std::size_t left_out) const {
  const auto window = bounds_.window;
  // 60000 ms prints as "60 s", 1500 ms as "1500 ms".
  const std::string span = window % std::chrono::seconds(1) == std::chrono::milliseconds(0)
                               ? fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(window).count())
                               : fmt::format("{} ms", window.count());
  event(level_, target_,
        fmt::format("{} {} left out (more than {} in {})", left_out, left_out == 1 ? "line" : "lines", bounds_.lines,
                    span),
        {{"left_out", left_out}});
}

std::shared_ptr<LineBudget> shared_budget(std::string_view target, Level level, LineBounds bounds) {
  // Never destroyed: a stream may still be read while the process exits.
  static std::mutex* mutex = new std::mutex;
  static auto* budgets = new std::map<std::string, std::shared_ptr<LineBudget>, std::less<>>;
  // Held across lookup and insertion, so two simultaneous first callers get the same budget.
  std::lock_guard lock(*mutex);
  auto found = budgets->find(target);
  if (found == budgets->end()) {
    found = budgets
                ->emplace(std::string(target),
                          std::make_shared<LineBudget>(std::string(target), level, system_clock(), bounds))
                .first;
  }
  return found->second;
}

}  // namespace qn::log
