// The owner-only file store's item files: bytes from disk that anyone with
// the user's rights could have written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_platform/file_secret_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto secret = kelto::platform::FileSecretStore::decode_item(bytes, "kelto.dev.local-vault", "unseal_key");
  if (secret) {
    // Only an item written for this service and account reads.
    auto again = kelto::platform::FileSecretStore::encode_item("kelto.dev.local-vault", "unseal_key", secret->reveal());
    (void)kelto::platform::FileSecretStore::decode_item(again, "kelto.dev.local-vault", "unseal_key");
  }
  return 0;
}
