/*
 * Reads duration texts and splits float seconds into whole seconds and nanoseconds. parse walks
 * the trimmed text pair by pair, with read_number for the number and unit_seconds for its weight,
 * and adds the products up as a double. Only the finished sum is checked against the limit, and
 * from_secs_f64 then does the one rounding to nanoseconds.
 */
#include "core/duration.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "core/quoted.hpp"
#include "core/unicode_props.hpp"

namespace qn::duration {
namespace {

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Seconds per unit; 0 for a text that is not a unit.
double unit_seconds(std::string_view unit) {
  if (unit == "d") return 86400.0;
  if (unit == "h") return 3600.0;
  if (unit == "m") return 60.0;
  if (unit == "s") return 1.0;
  if (unit == "ms") return 0.001;
  // The escaped bytes are the micro sign U+00B5 in UTF-8; the Greek letter mu is another code
  // point and does not match.
  if (unit == "us" || unit == "\xC2\xB5s") return 0.000001;
  if (unit == "ns") return 0.000000001;
  return 0.0;
}

// Reads a run of ASCII digits and points as a correctly rounded double.
// Returns false when the run is not a decimal number (a lone point, two points).
bool read_number(std::string_view run, double& out) {
  std::size_t points = 0, digits = 0;
  for (char c : run) (c == '.' ? points : digits)++;
  if (points > 1 || digits == 0) return false;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), out, std::chars_format::fixed);
  // from_chars leaves `out` untouched here, so the value has to be set by hand. The integer digits
  // after leading zeros tell the two cases apart: a run of 400 nines has 400 and becomes infinity,
  // which parse rejects, while a point, 400 zeros and a 1 has none and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large for a finite float (reads as infinity) or too small (zero).
    std::size_t int_digits = 0;
    bool leading = true;
    for (char c : run) {
      if (c == '.') break;
      if (leading && c == '0') continue;
      leading = false;
      ++int_digits;
    }
    out = int_digits > 300 ? HUGE_VAL : 0.0;
    return true;
  }
  return ec == std::errc() && ptr == run.data() + run.size();
}

}  // namespace

Duration from_secs_f64(double secs) noexcept {
  // Written as a negation so that NaN also gives zero.
  if (!(secs > 0.0)) return Duration{};
  // From 2^64 on the cast to an unsigned 64-bit integer would be undefined, so the result
  // saturates.
  if (secs >= 18446744073709551616.0) return Duration{~std::uint64_t{0}, Duration::kNanosPerSecond - 1};
  const double whole = std::floor(secs);
  const double frac = secs - whole;  // exact for doubles
  auto seconds = static_cast<std::uint64_t>(whole);
  std::uint64_t nanos = 0;
  if (frac > 0.0) {
    // frac = mantissa * 2^-shift exactly, with a 53-bit integer mantissa.
    int exp = 0;
    const double f = std::frexp(frac, &exp);  // frac = f * 2^exp, f in [0.5, 1)
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(f, 53));
    const int shift = 53 - exp;  // >= 53
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
    // `scaled` is below 2^83, so a shift of 127 or more would leave far less than half a
    // nanosecond: nanos stays 0, and no shift reaches the 128-bit width.
    if (shift < 127) {
      const unsigned __int128 q = scaled >> shift;
      const unsigned __int128 rem = scaled - (q << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      nanos = static_cast<std::uint64_t>(q);
      // 2^-10 s is 976562.5 ns, a tie that stays at the even 976562; 3 * 2^-10 s is 2929687.5 ns
      // and goes up to 2929688.
      if (rem > half || (rem == half && (nanos & 1) != 0)) ++nanos;
    }
    // 0.9999999999 s rounds up to 1000000000 ns, which must become one second to keep nanos below
    // 1e9.
    if (nanos >= Duration::kNanosPerSecond) {
      nanos -= Duration::kNanosPerSecond;
      ++seconds;
    }
  }
  return Duration{seconds, static_cast<std::uint32_t>(nanos)};
}

Result<Duration> parse(std::string_view raw) {
  const std::string_view text = unicode::trim_white(raw);
  if (text.empty()) return make_error("empty duration");
  if (text == "0") return Duration{};
  double sum = 0.0;
  std::size_t pos = 0;
  // "1h30m" adds 1 * 3600, then 30 * 60, giving 5400. A unit runs up to the next digit or point,
  // so the inner space of "1h 30m" makes the unknown unit "h ".
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && is_number_char(text[end])) ++end;
    if (end == text.size()) return make_error(fmt::format("missing unit in {}", quoted(text)));
    if (end == pos) return make_error(fmt::format("invalid duration {}", quoted(text)));
    double number = 0.0;
    if (!read_number(text.substr(pos, end - pos), number))
      return make_error(fmt::format("invalid number in {}", quoted(text)));
    std::size_t unit_end = end;
    while (unit_end < text.size() && !is_number_char(text[unit_end])) ++unit_end;
    const std::string_view unit = text.substr(end, unit_end - end);
    const double per_unit = unit_seconds(unit);
    if (per_unit == 0.0)
      return make_error(fmt::format("unknown unit {} in {}", quoted(unit), quoted(text)));
    sum += number * per_unit;
    pos = unit_end;
  }
  if (!std::isfinite(sum) || sum > static_cast<double>(kMaxSeconds))
    return make_error(fmt::format("duration {} exceeds 100 years", quoted(text)));
  return from_secs_f64(sum);
}

}  // namespace qn::duration
