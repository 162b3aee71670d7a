// Fuzz target: the acceptance of the secret store's endpoint URL (and the
// URL and host readers under it); an accepted endpoint is loopback.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/credentials/vault/local_vault.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::credentials::vault;
  auto address = accept_endpoint(std::string_view(reinterpret_cast<const char*>(data), size));
  if (address && (address->port == 0 || (!address->ipv6 && (address->ipv4 >> 24) != 127))) std::abort();
  return 0;
}
