/*
 * Formats system-clock times as UTC date-time texts: split() breaks a time into calendar fields,
 * and the two public functions differ only in how they print the fraction.
 */
#include "core/time_text.hpp"

#include <fmt/format.h>

namespace qn {
namespace {

struct Parts {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
  std::int64_t nanos;  // 0..999'999'999
};

Parts split(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(time);
  // Rounding down also serves times before 1970: one millisecond before the epoch falls on
  // 1969-12-31 with 23:59:59.999 in the day.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const auto in_day = ns - day;  // 0 .. 24h, never negative thanks to floor
  const hh_mm_ss hms{duration_cast<nanoseconds>(in_day)};
  return Parts{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<long>(hms.hours().count()),
               static_cast<long>(hms.minutes().count()),
               static_cast<long>(hms.seconds().count()),
               static_cast<std::int64_t>(hms.subseconds().count())};
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const Parts p = split(time);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day,
                                p.hours, p.minutes, p.seconds);
  if (p.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns gives "005000000", then "005".
    // The loop stops because a non-zero count has a non-zero digit.
    std::string frac = fmt::format("{:09}", p.nanos);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

std::string rfc3339_utc_micros(std::chrono::system_clock::time_point time) {
  const Parts p = split(time);
  // Integer division drops the rest: 1999 ns prints as .000001.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", p.year, p.month, p.day, p.hours,
                     p.minutes, p.seconds, p.nanos / 1000);
}

}  // namespace qn
