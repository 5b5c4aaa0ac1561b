#pragma once
// The retry policy of every server call, and the clamp of the check-in
// interval the server gives.
#include "core/clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace qn::server {
struct ApiError;
}  // namespace qn::server

namespace qn::service {

using Millis = std::chrono::milliseconds;

// How long a caller waits before it tries a failed server call again. One
// value per kind of call; the enrollment, the check-in and uploads, the
// exploration poll and the posting of an exploration answer each have theirs.
struct RetryPolicy {
  // What is added to each back-off so that runners that failed together do
  // not all come back at once: nothing, or the sub-second part of the wall
  // clock (in whole milliseconds since the Unix epoch; nothing before it).
  enum class Jitter : std::uint8_t { none, wall_subsecond };

  // Attempt n (counted by the caller; 0 is the first wait) waits
  // base * 2^min(n, doublings), held to `cap`, plus the jitter.
  Millis base{1000};
  std::uint32_t doublings = 10;
  Millis cap = Millis::max();
  Jitter jitter = Jitter::none;
  // The server's retry delay rule: a status answer's Retry-After replaces
  // the back-off, held to server_min ... server_max (0 would make the agent
  // hammer the server, a huge value would stall it). Off: the back-off
  // alone, whatever the server asked.
  bool follows_server = true;
  Millis server_min{1000};
  Millis server_max{std::chrono::hours(1)};

  // The back-off of attempt `attempt`; `wall` is the jitter's source.
  Millis backoff(std::uint32_t attempt, WallTime wall = {}) const;
  // A delay the server asked for, held to the bounds (exactly, however large
  // or small the count of seconds).
  Millis server_delay(std::chrono::seconds asked) const;
  // The wait after a failure: the server's delay when the policy follows it
  // and one was given, else the back-off.
  Millis delay(std::optional<std::chrono::seconds> asked, std::uint32_t attempt, WallTime wall = {}) const;
  // The same after a failed call: only a status answer's Retry-After counts.
  Millis after(const server::ApiError& error, std::uint32_t attempt, WallTime wall = {}) const;
};

// Enrolling: 1 s doubling up to 300 s, with the clock's jitter.
inline constexpr RetryPolicy kEnrollRetry{.cap = Millis(300'000), .jitter = RetryPolicy::Jitter::wall_subsecond};
// Check-in, uploads and a queued report the server left unsettled: 1 s
// doubling up to 60 s, with the clock's jitter.
inline constexpr RetryPolicy kServerRetry{.cap = Millis(60'000), .jitter = RetryPolicy::Jitter::wall_subsecond};

// The wait before the next check-in: next_checkin_s held to 1 ... 3600 s.
Millis checkin_interval(std::uint64_t next_checkin_s);

}  // namespace qn::service
