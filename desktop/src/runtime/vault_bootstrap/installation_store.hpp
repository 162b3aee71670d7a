#pragma once

// The credential store the bootstrap broker uses: it binds the keychain
// entries to one secret-store installation on disk. The broker names the
// identity's app-owned and legacy services; for an installation with an
// identity record the app-owned name becomes the per-installation service
// and the legacy name maps to nothing (its entries are invisible there); a
// legacy installation uses both names unchanged. The installation is opened
// once, on the first operation, and its outcome (failures too) stays for the
// store's life; it is checked again before every operation.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/vault_bootstrap/credential_store.hpp"
#include "runtime/vault_bootstrap/installation.hpp"

namespace kelto::vault_bootstrap {

class InstallationCredentialStore final : public CredentialStore {
 public:
  // `vault_root` none: every operation is unavailable.
  InstallationCredentialStore(std::optional<std::filesystem::path> vault_root, NativeBackends backends,
                              VaultBootstrapIdentity identity)
      : vault_root_(std::move(vault_root)), backends_(std::move(backends)), identity_(identity) {}

  // The vault root resolved from `env`.
  [[nodiscard]] static std::shared_ptr<InstallationCredentialStore> production(VaultBootstrapIdentity identity,
                                                                               const Environment& env,
                                                                               NativeBackends backends);

  // The keychain service for the request (none: the entry is invisible to
  // this installation) or an error.
  [[nodiscard]] StoreResult<std::optional<std::string>> service(std::string_view service, std::string_view account);

  StoreResult<SecretValue> read(std::string_view service, std::string_view account) override;
  StoreResult<SecretValue> read_without_interaction(std::string_view service, std::string_view account) override;
  StoreResult<void> write(std::string_view service, std::string_view account, const SecretValue& value) override;
  StoreResult<void> remove(std::string_view service, std::string_view account) override;
  StoreResult<bool> exists_without_secret(std::string_view service, std::string_view account) override;

 private:
  struct Opened {
    std::shared_ptr<installation::Installation> installation;
    std::shared_ptr<CredentialStore> inner;
  };
  [[nodiscard]] StoreResult<Opened> opened();

  std::optional<std::filesystem::path> vault_root_;
  NativeBackends backends_;
  VaultBootstrapIdentity identity_;
  std::once_flag once_;
  StoreResult<Opened> opened_ = std::unexpected(CredentialStoreError::unavailable);
};

}  // namespace kelto::vault_bootstrap
