// The record of an installation's secret-item backend.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/vault_bootstrap/installation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::vault_bootstrap;
  auto backend = installation::backend_from_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (backend && installation::backend_from_record(installation::encode_backend(*backend)) != backend) __builtin_trap();
  return 0;
}
