#include "service/timing.hpp"

#include <algorithm>

namespace qn::service {

Millis backoff(std::uint32_t attempt, std::uint64_t cap_secs, WallTime wall) {
  const std::uint64_t secs = std::min<std::uint64_t>(cap_secs, std::uint64_t{1} << std::min<std::uint32_t>(attempt, 10));
  auto since_epoch = wall.time_since_epoch();
  std::uint64_t sub_ms = 0;
  if (since_epoch.count() >= 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    sub_ms = static_cast<std::uint64_t>(ms % 1000);
  }
  return Millis(static_cast<Millis::rep>(secs * 1000 + sub_ms));
}

Millis clamp_server_delay(std::chrono::seconds delay) {
  // Held in seconds first: a count of seconds near its limit overflows when
  // it is turned into milliseconds.
  const auto held = std::clamp<std::chrono::seconds>(delay, std::chrono::seconds(1), std::chrono::hours(1));
  return std::chrono::duration_cast<Millis>(held);
}

Millis checkin_interval(std::uint64_t next_checkin_s) {
  return Millis(static_cast<Millis::rep>(std::clamp<std::uint64_t>(next_checkin_s, 1, 3600) * 1000));
}

Millis retry_delay(std::optional<std::chrono::seconds> server_delay, std::uint32_t attempt, std::uint64_t cap_secs,
                   WallTime wall) {
  if (server_delay) return clamp_server_delay(*server_delay);
  return backoff(attempt, cap_secs, wall);
}

}  // namespace qn::service
