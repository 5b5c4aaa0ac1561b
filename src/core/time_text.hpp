#pragma once
// RFC 3339 date-time texts in UTC.
#include <chrono>
#include <string>

namespace qn {

// "2026-12-14T08:58:30.123Z": the fraction of the second in nanoseconds with
// its trailing zeros removed (one to nine digits), and no fraction at all
// when it is zero ("2026-12-14T08:58:30Z").
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// "2026-12-14T08:58:30.123000Z": always six fraction digits (microseconds,
// truncated). The time stamp of log lines.
std::string rfc3339_utc_micros(std::chrono::system_clock::time_point time);

}  // namespace qn
