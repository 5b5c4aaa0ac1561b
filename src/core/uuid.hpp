#pragma once
// UUIDs of version 7 (time-ordered): a 48-bit Unix time in milliseconds, the
// version and variant bits, and random bits from OpenSSL.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace qn {

using UuidBytes = std::array<std::uint8_t, 16>;

// A new version-7 UUID. Within the process the values are strictly
// increasing: several taken in the same millisecond count up in the 12 bits
// after the version (starting from a random value), and when that counter
// runs over, the time part moves one millisecond ahead of the clock.
UuidBytes uuid_v7_bytes();

// A new version-7 UUID in hyphenated lower-case form
// ("0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b").
std::string uuid_v7();

// The hyphenated lower-case form of a UUID.
std::string uuid_text(const UuidBytes& bytes);

// The version-7 UUID of a given time in milliseconds and 10 bytes of random
// data (the first two give the 12 bits after the version, the other eight
// the 62 bits after the variant). Used by uuid_v7_bytes and its tests.
UuidBytes uuid_v7_from(std::uint64_t unix_ms, std::uint16_t rand_a,
                       const std::array<std::uint8_t, 8>& rand_b);

}  // namespace qn
