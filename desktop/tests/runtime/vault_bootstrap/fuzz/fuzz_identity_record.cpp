// The installation identity record read from the vault root's journal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/vault_bootstrap/installation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::vault_bootstrap;
  std::string_view record(reinterpret_cast<const char*>(data), size);
  for (auto identity : {VaultBootstrapIdentity::development, VaultBootstrapIdentity::release}) {
    auto service = installation::service_from_record(record, identity, "/home/user/.kelto/vault");
    // A service is the app-owned name, a full stop and 64 hex digits.
    if (service && service->size() != names_of(identity).app_owned_service.size() + 65) __builtin_trap();
  }
  return 0;
}
