#pragma once

// Finding and removing this installation's keychain entries when the
// application's data is removed. The targets are computed before the vault
// data goes (the identity record and the backend record live inside it);
// the removal works on the secret-item backend directly, never reads a
// secret, and stops at the first failure.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "runtime/vault_bootstrap/installation.hpp"

namespace kelto::vault_bootstrap {

// The same resolution as installation::vault_root_from_environment.
[[nodiscard]] std::optional<std::filesystem::path> identity_vault_root(VaultBootstrapIdentity identity,
                                                                       const Environment& env);

struct KeychainRemovalTargets {
  // Services whose "unseal_key" and "runtime_token" items go, legacy first.
  std::vector<std::string> services;
  // The installation's recorded backend; none: the one a first use would choose.
  std::optional<SecretBackend> backend;
  friend bool operator==(const KeychainRemovalTargets&, const KeychainRemovalTargets&) = default;
};

// Fails with "vault_bootstrap_store_unavailable".
[[nodiscard]] Result<KeychainRemovalTargets> keychain_removal_targets(VaultBootstrapIdentity identity,
                                                                      const Environment& env);

enum class KeychainRemoval : std::uint8_t { removed, nothing_to_remove };

// Removed when at least one item was deleted; fails with the store error's
// reason code ("vault_bootstrap_access_denied", "..._store_locked",
// "..._store_unavailable", "..._material_invalid").
[[nodiscard]] Result<KeychainRemoval> remove_keychain_entries(const KeychainRemovalTargets& targets,
                                                              const NativeBackends& backends);

}  // namespace kelto::vault_bootstrap
