/*
 * Works out how long to wait before another try or check-in. after() passes on the server's
 * requested delay only for an error that carries a status, delay() follows it when the policy says
 * so, and otherwise backoff() doubles a base wait. Nothing is stored here, so callers keep the
 * attempt count.
 */
#include "service/timing.hpp"

#include <algorithm>
#include <limits>

#include "server/client.hpp"

namespace qn::service {

namespace {

Millis subsecond(WallTime wall) {
  const auto since_epoch = wall.time_since_epoch();
  if (since_epoch.count() < 0) return Millis(0);
  return Millis(std::chrono::duration_cast<Millis>(since_epoch).count() % 1000);
}

}  // namespace

Millis RetryPolicy::backoff(std::uint32_t attempt, WallTime wall) const {
  // At most 62, so the limit below stays above zero. A base of 500 ms at attempt 3 doubles to 4000
  // ms, if doublings is 3 or more.
  const std::uint32_t shift = std::min<std::uint32_t>({attempt, doublings, 62});
  // base * 2^shift, saturated rather than wrapped.
  const Millis::rep limit = std::numeric_limits<Millis::rep>::max() >> shift;
  const Millis doubled = base.count() <= 0     ? Millis(0)
                         : base.count() > limit ? Millis::max()
                                                : Millis(base.count() << shift);
  Millis wait = std::min(doubled, cap);
  if (jitter == Jitter::wall_subsecond) {
    // Added after the cap, so the wait can exceed it by up to 999 ms.
    const Millis extra = subsecond(wall);
    wait = wait > Millis::max() - extra ? Millis::max() : wait + extra;
  }
  return wait;
}

Millis RetryPolicy::server_delay(std::chrono::seconds asked) const {
  // Held in whole seconds first: a count of seconds near its limit
  // overflows when it is turned into milliseconds.
  const auto low = std::chrono::floor<std::chrono::seconds>(server_min);
  const auto high = std::chrono::ceil<std::chrono::seconds>(server_max);
  // The bounds are widened to whole seconds here and applied exactly below: with a maximum of
  // 10200 ms, 60 s is held at 11 s and ends as 10200 ms.
  const auto held = std::clamp<std::chrono::seconds>(asked, std::min(low, high), high);
  return std::clamp<Millis>(std::chrono::duration_cast<Millis>(held), std::min(server_min, server_max), server_max);
}

Millis RetryPolicy::delay(std::optional<std::chrono::seconds> asked, std::uint32_t attempt, WallTime wall) const {
  if (follows_server && asked) return server_delay(*asked);
  return backoff(attempt, wall);
}

Millis RetryPolicy::after(const server::ApiError& error, std::uint32_t attempt, WallTime wall) const {
  return delay(error.is_status() ? error.retry_after : std::nullopt, attempt, wall);
}

Millis checkin_interval(std::uint64_t next_checkin_s) {
  // Clamped before the multiplication, so it cannot overflow: 0 gives 1000 ms.
  return Millis(static_cast<Millis::rep>(std::clamp<std::uint64_t>(next_checkin_s, 1, 3600) * 1000));
}

}  // namespace qn::service
