#pragma once
// Back-offs and the clamps of server-given times.
#include "core/clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace qn::service {

using Millis = std::chrono::milliseconds;

inline constexpr std::uint64_t kEnrollBackoffCap = 300;  // seconds
inline constexpr std::uint64_t kBackoffCap = 60;         // check-in and uploads, seconds

// min(cap, 2^min(attempt, 10)) seconds plus the sub-second part of `wall`
// since the Unix epoch in whole milliseconds (nothing before the epoch).
Millis backoff(std::uint32_t attempt, std::uint64_t cap_secs, WallTime wall);

// A delay the server asked for (Retry-After), held to 1 s ... 1 h: 0 would
// make the agent hammer the server, a huge value would stall it.
Millis clamp_server_delay(std::chrono::seconds delay);

// The wait before the next check-in: next_checkin_s held to 1 ... 3600 s.
Millis checkin_interval(std::uint64_t next_checkin_s);

// The wait after a failed call: the server's delay (clamped) when it gave
// one, else the back-off of `attempt` with `cap_secs`.
Millis retry_delay(std::optional<std::chrono::seconds> server_delay, std::uint32_t attempt, std::uint64_t cap_secs,
                   WallTime wall);

}  // namespace qn::service
