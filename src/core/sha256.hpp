#pragma once
// SHA-256 digests (OpenSSL).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qn {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `data`.
Sha256Digest sha256(std::string_view data);

// The digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Lower-case hexadecimal text of bytes.
std::string hex_lower(const std::uint8_t* data, std::size_t size);

// Incremental hashing for data that comes in pieces (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // Ends the hash and returns the digest; the object starts afresh after it.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn
