/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or piece by piece in a
 * context held behind impl_. A failing OpenSSL call aborts the process, so callers have no error
 * to check. Finishing also re-initialises the context, so the next update begins a new message.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace qn {
namespace {

[[noreturn]] void digest_failed() {
  // The digest only fails when OpenSSL cannot allocate or is broken; there is
  // no sound value to return then.
  std::abort();
}

}  // namespace

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: the byte 0xAF becomes "af".
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0F];
  }
  return out;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    digest_failed();
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  const auto d = sha256(data);
  return hex_lower(d.data(), d.size());
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) digest_failed();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  // A move leaves impl_ null; a new context lets the moved-from object start an empty hash.
  if (!impl_) impl_ = std::make_unique<Impl>();
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) digest_failed();
}

Sha256Digest Sha256::finish() {
  // On a moved-from object this gives the digest of empty input.
  if (!impl_) impl_ = std::make_unique<Impl>();
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) digest_failed();
  // A finalised context takes no more data until it is initialised again.
  if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) digest_failed();
  return out;
}

std::string Sha256::finish_hex() {
  const auto d = finish();
  return hex_lower(d.data(), d.size());
}

}  // namespace qn
