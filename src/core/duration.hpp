#pragma once
// Lengths of time as the system is given them in text ("90s", "1h30m",
// "250ms"), and the Duration they become.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace qn {

// A length of time: whole seconds and nanoseconds (always below 1e9).
// Durations compare by seconds first, then by nanoseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  static constexpr Duration from_secs(std::uint64_t s) noexcept { return Duration{s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) noexcept {
    return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
    return Duration{ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
  }

  // Whole milliseconds, the remainder dropped (saturates at the maximum).
  constexpr std::uint64_t as_millis() const noexcept {
    constexpr std::uint64_t max = ~std::uint64_t{0};
    if (seconds > (max - 999) / 1000) return max;
    return seconds * 1000 + nanos / 1'000'000;
  }
  // As std::chrono::nanoseconds, saturating at its maximum.
  constexpr std::chrono::nanoseconds to_chrono() const noexcept {
    constexpr auto max = std::chrono::nanoseconds::max().count();
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(max) / kNanosPerSecond;
    if (seconds >= max_secs) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * kNanosPerSecond + nanos);
  }
  // Seconds as a float (for display and arithmetic that tolerates rounding).
  constexpr double as_secs_f64() const noexcept {
    return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
  }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

namespace duration {

// The longest duration a text may name: 100 years of 365 days.
inline constexpr std::uint64_t kMaxSeconds = 3'153'600'000;

// Reads a duration text: "0", or one or more pairs of a number (ASCII digits
// and points) and a unit (d h m s ms us µs ns), summed. White space around the
// text is ignored. The error text is one of "empty duration",
// "missing unit in \"…\"", "invalid duration \"…\"", "invalid number in \"…\"",
// "unknown unit \"…\" in \"…\"" and "duration \"…\" exceeds 100 years".
Result<Duration> parse(std::string_view text);

// The whole seconds and nanoseconds of a finite, non-negative number of
// seconds: the fraction rounded to the nearest nanosecond, ties to even, on
// the exact value of the float; a fraction that rounds up to a full second
// carries into the seconds.
Duration from_secs_f64(double seconds) noexcept;

}  // namespace duration
}  // namespace qn
