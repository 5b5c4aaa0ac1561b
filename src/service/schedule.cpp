/*
 * Hashing gives each name and instance pair a repeatable phase below the interval, from which
 * next_due_ms() steps in whole intervals.
 */
#include "service/schedule.hpp"

#include "core/sha256.hpp"

#include <string>

namespace qn::service {

std::uint64_t interval_ms(const Duration& interval) {
  if (interval <= Duration::from_secs(1)) return 1000;
  return interval.as_millis();
}

std::uint64_t phase_ms(std::string_view name, std::string_view instance_id, const Duration& interval) {
  std::string bytes;
  bytes.reserve(name.size() + 1 + instance_id.size());
  bytes.append(name);
  bytes.push_back('\0');
  bytes.append(instance_id);
  auto digest = sha256(bytes);
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | digest[static_cast<std::size_t>(i)];
  return n % interval_ms(interval);
}

std::uint64_t next_due_ms(std::uint64_t now_ms, std::uint64_t phase, std::uint64_t interval) {
  if (now_ms < phase) return phase;
  // A reading on a grid point moves on: phase 300, interval 1000 and now 2300 give 300 + (2 + 1) *
  // 1000 = 3300.
  return phase + ((now_ms - phase) / interval + 1) * interval;
}

}  // namespace qn::service
