#include "kelto_core/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "kelto_core/secret.hpp"

namespace kelto {

namespace {

EVP_MD_CTX* context(void* raw) { return static_cast<EVP_MD_CTX*>(raw); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context(ctx_)); }

bool Sha256::update(const void* data, std::size_t size) noexcept {
  ok_ = ok_ && EVP_DigestUpdate(context(ctx_), data, size) == 1;
  return ok_;
}

std::optional<std::string> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(context(ctx_), digest.data(), &length) != 1 || length != digest.size()) {
    ok_ = false;
    return std::nullopt;
  }
  ok_ = false;
  return to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::optional<std::string> sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace kelto
