#pragma once

// The keychain side of the local secret store's two bootstrap values: the
// store interface with its five operations by service and account, the
// error they share, and the identity of the build that asks, which selects
// the service names and the vault root.

#include <cstdint>
#include <expected>
#include <string_view>

#include "kelto_platform/secret_item_store.hpp"
#include "runtime/vault_bootstrap/secret_value.hpp"

namespace kelto::vault_bootstrap {

// missing, access_denied, locked, unavailable, invalid: the order the
// broker's and the removal's mapping tables follow.
using CredentialStoreError = platform::SecretItemError;
template <class T>
using StoreResult = std::expected<T, CredentialStoreError>;

inline constexpr std::string_view kUnsealKeyAccount = "unseal_key";
inline constexpr std::string_view kRuntimeTokenAccount = "runtime_token";

// Which build asks: the packaged one (stored as 1) or one that runs the
// runtime from source (0).
enum class VaultBootstrapIdentity : std::uint8_t { development = 0, release = 1 };

struct IdentityNames {
  std::string_view runtime_word;      // in the identity record
  std::string_view home_folder;       // under HOME
  bool honours_vault_root;            // KELTO_VAULT_ROOT
  std::string_view legacy_service;    // entries an older component wrote
  std::string_view app_owned_service; // the application's own entries
};

[[nodiscard]] constexpr IdentityNames names_of(VaultBootstrapIdentity identity) {
  if (identity == VaultBootstrapIdentity::release) {
    return {"packaged", ".kelto", false, "kelto.local-vault", "kelto.local-vault.kelto-owned-v1"};
  }
  return {"source", ".kelto-dev", true, "kelto.dev.local-vault", "kelto.dev.local-vault.kelto-owned-v1"};
}

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // May let the system ask the user.
  [[nodiscard]] virtual StoreResult<SecretValue> read(std::string_view service, std::string_view account) = 0;
  // Never shows anything: where the system would ask, access_denied or locked.
  [[nodiscard]] virtual StoreResult<SecretValue> read_without_interaction(std::string_view service,
                                                                          std::string_view account) = 0;
  // Creates the item or replaces its data; the caller keeps and wipes the value.
  [[nodiscard]] virtual StoreResult<void> write(std::string_view service, std::string_view account,
                                                const SecretValue& value) = 0;
  // Deleting an item that does not exist succeeds.
  [[nodiscard]] virtual StoreResult<void> remove(std::string_view service, std::string_view account) = 0;
  // Looks at the item's attributes only, never its secret; shows nothing.
  [[nodiscard]] virtual StoreResult<bool> exists_without_secret(std::string_view service,
                                                                std::string_view account) = 0;
};

}  // namespace kelto::vault_bootstrap
