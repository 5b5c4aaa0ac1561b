#pragma once
// The grid of a journey's due times: spacing = the interval, offset = a
// phase taken from the journey's name and the runner's instance id, so that
// journeys spread over their interval and keep their due times across
// restarts and re-applied configurations.
#include "core/duration.hpp"

#include <cstdint>
#include <string_view>

namespace qn::service {

// The interval in milliseconds: 1000 for one second or less, else whole
// seconds * 1000 + nanoseconds / 1e6.
std::uint64_t interval_ms(const Duration& interval);

// SHA-256 of name, one zero byte and instance_id; its first 8 bytes (most
// significant first) modulo the interval in milliseconds.
std::uint64_t phase_ms(std::string_view name, std::string_view instance_id, const Duration& interval);

// The first grid point strictly later than `now_ms` (Unix milliseconds):
// p + (floor((now - p) / m) + 1) * m when now >= p, else p.
std::uint64_t next_due_ms(std::uint64_t now_ms, std::uint64_t phase, std::uint64_t interval);

}  // namespace qn::service
