/*
 * Checks two UTC texts of the same time point against one table. The first form drops the trailing
 * zeros of the fraction, and the fraction itself when it is zero; the second has six digits in
 * each row.
 */
#include "core/time_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// The cast fits the sum to the clock's own tick. The rows with single nanoseconds need a clock
// that counts them.
system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

TEST(Rfc3339, Table) {
  const sys_days day = year{2026} / December / 14;
  const auto base = hours(8) + minutes(58) + seconds(30);
  struct Case {
    system_clock::time_point time;
    const char* trimmed;
    const char* micros;
  } const cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000Z"},
      {at(day, base), "2026-12-14T08:58:30Z", "2026-12-14T08:58:30.000000Z"},
      {at(day, base + milliseconds(123)), "2026-12-14T08:58:30.123Z", "2026-12-14T08:58:30.123000Z"},
      {at(day, base + milliseconds(500)), "2026-12-14T08:58:30.5Z", "2026-12-14T08:58:30.500000Z"},
      {at(day, base + microseconds(123400)), "2026-12-14T08:58:30.1234Z", "2026-12-14T08:58:30.123400Z"},
      {at(day, base + nanoseconds(1)), "2026-12-14T08:58:30.000000001Z", "2026-12-14T08:58:30.000000Z"},
      {at(day, base + nanoseconds(999999999)), "2026-12-14T08:58:30.999999999Z",
       "2026-12-14T08:58:30.999999Z"},
      {at(year{2024} / February / 29, hours(23) + minutes(59) + seconds(59)), "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59.000000Z"},
      {system_clock::time_point{} - nanoseconds(1), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999Z"},
  };
  // Digits beyond microseconds are cut, not rounded: 999999999 ns gives .999999. One nanosecond
  // before 1970 must fall into the last second of 1969 with a positive fraction.
  for (const auto& c : cases) {
    EXPECT_EQ(qn::rfc3339_utc(c.time), c.trimmed);
    EXPECT_EQ(qn::rfc3339_utc_micros(c.time), c.micros);
  }
}

}  // namespace
