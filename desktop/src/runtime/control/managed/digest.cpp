#include "runtime/control/managed/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "kelto_core/secret.hpp"

namespace kelto::runtime_control::managed {

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return to_hex(std::span<const std::uint8_t>(digest.data(), length));
}

}  // namespace kelto::runtime_control::managed
