#include "core/uuid.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <random>

#include "core/sha256.hpp"

namespace qn {
namespace {

void random_bytes(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  // OpenSSL's generator failing is close to impossible; UUIDs need no
  // secrecy, so the standard library's source stands in.
  std::random_device rd;
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(rd());
}

// The last identifier's millisecond and counter: identifiers made in one
// millisecond (or after the wall clock went back) count up from it, so they
// stay ordered.
struct Sequence {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::uint16_t counter = 0;  // the 12 bits after the version
};

Sequence& sequence() {
  static Sequence s;
  return s;
}

}  // namespace

UuidBytes uuid_v7_from(std::uint64_t unix_ms, std::uint16_t rand_a,
                       const std::array<std::uint8_t, 8>& rand_b) {
  UuidBytes u{};
  for (int i = 0; i < 6; ++i) u[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  u[6] = static_cast<std::uint8_t>(0x70 | ((rand_a >> 8) & 0x0F));
  u[7] = static_cast<std::uint8_t>(rand_a & 0xFF);
  for (int i = 0; i < 8; ++i) u[8 + i] = rand_b[i];
  u[8] = static_cast<std::uint8_t>(0x80 | (u[8] & 0x3F));
  return u;
}

UuidBytes uuid_v7_bytes() {
  std::array<std::uint8_t, 10> rnd{};
  random_bytes(rnd.data(), rnd.size());
  std::array<std::uint8_t, 8> rand_b{};
  for (int i = 0; i < 8; ++i) rand_b[i] = rnd[2 + i];
  // A fresh counter starts in the lower half so that it has room to count up.
  const auto fresh = static_cast<std::uint16_t>(((rnd[0] << 8) | rnd[1]) & 0x07FF);

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::uint64_t ms = now < 0 ? 0 : static_cast<std::uint64_t>(now) & 0xFFFFFFFFFFFFull;

  Sequence& seq = sequence();
  std::uint16_t counter = 0;
  {
    std::lock_guard lock(seq.mutex);
    if (ms > seq.last_ms) {
      counter = fresh;
    } else {
      // Same millisecond, or the clock went back: stay ordered.
      ms = seq.last_ms;
      counter = static_cast<std::uint16_t>(seq.counter + 1);
      if (counter > 0x0FFF) {
        ms = seq.last_ms + 1;
        counter = fresh;
      }
    }
    seq.last_ms = ms;
    seq.counter = counter;
  }
  return uuid_v7_from(ms, counter, rand_b);
}

std::string uuid_text(const UuidBytes& b) {
  const std::string hex = hex_lower(b.data(), b.size());
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8);
  out.push_back('-');
  out.append(hex, 8, 4);
  out.push_back('-');
  out.append(hex, 12, 4);
  out.push_back('-');
  out.append(hex, 16, 4);
  out.push_back('-');
  out.append(hex, 20, 12);
  return out;
}

std::string uuid_v7() { return uuid_text(uuid_v7_bytes()); }

}  // namespace qn
