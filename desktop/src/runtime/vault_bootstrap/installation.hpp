#pragma once

// The secret store's installation on disk, to which its keychain entries are
// bound: the vault root found from the environment, the "native-bootstrap"
// journal under it with the write-once identity record (whose random
// instance names the per-installation keychain service), and the record of
// which secret-item backend the installation's entries live in.
//
// The backend is chosen when an installation is first used (the Secret
// Service when it answers, else the owner-only file store) and recorded
// write-once: a later start whose recorded backend does not answer fails as
// unavailable and never falls over to the other backend, which would not
// hold the installation's unseal value.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/content_free_journal.hpp"
#include "kelto_platform/secret_item_store.hpp"
#include "runtime/vault_bootstrap/credential_store.hpp"

namespace kelto::vault_bootstrap {

enum class SecretBackend : std::uint8_t { secret_service, files };

// The backends this process can reach: either may be null (no Secret Service
// library, no application state folder).
struct NativeBackends {
  std::shared_ptr<platform::SecretItemStore> secret_service;
  std::shared_ptr<platform::SecretItemStore> files;

  [[nodiscard]] std::shared_ptr<platform::SecretItemStore> of(SecretBackend backend) const {
    return backend == SecretBackend::secret_service ? secret_service : files;
  }
  // The choice for an installation that has none recorded yet: the Secret
  // Service when it answers, else the files; none when neither exists.
  [[nodiscard]] std::optional<SecretBackend> first_choice() const;
};

namespace installation {

// The vault root for the identity, from HOME, KELTO_VAULT_ROOT (development
// only), KELTO_HOME and KELTO_DATA_ROOT; a leading "~" is HOME; the result
// is absolute without a ".." component, or none.
[[nodiscard]] std::optional<std::filesystem::path> vault_root_from_environment(VaultBootstrapIdentity identity,
                                                                              const Environment& env);

// SHA-256 of "kelto.vault.native-bootstrap.identity.v1" in hex, ".0.json".
[[nodiscard]] const std::string& record_name();
// SHA-256 of "kelto.vault.native-bootstrap.backend.v1" in hex, ".0.json".
[[nodiscard]] const std::string& backend_record_name();
[[nodiscard]] std::string root_digest(const std::filesystem::path& path);

// The identity record's bytes for a new installation.
[[nodiscard]] std::string encode_identity(VaultBootstrapIdentity identity, const std::filesystem::path& canonical_root,
                                          std::string_view instance);
// The per-installation service named by a record, or unavailable when the
// record is not one this identity wrote for this root.
[[nodiscard]] StoreResult<std::string> service_from_record(std::string_view record, VaultBootstrapIdentity identity,
                                                           const std::filesystem::path& canonical_root);
// The backend record's bytes, and its reader (unavailable for anything else).
[[nodiscard]] std::string encode_backend(SecretBackend backend);
[[nodiscard]] StoreResult<SecretBackend> backend_from_record(std::string_view record);

// Yes when "data" or "bootstrap-receipt-v1.json" exists at the root (not
// following links).
[[nodiscard]] StoreResult<bool> has_existing_vault(const std::filesystem::path& root);

class Installation {
 public:
  [[nodiscard]] const std::filesystem::path& canonical_root() const noexcept { return canonical_root_; }
  // None for a legacy installation (a secret store older than identities).
  [[nodiscard]] const std::optional<std::string>& service() const noexcept { return service_; }
  [[nodiscard]] SecretBackend backend() const noexcept { return backend_; }
  // The root is still the private folder that was opened, and the records
  // are still the ones it was opened with.
  [[nodiscard]] StoreResult<void> validate() const;

 private:
  friend StoreResult<std::shared_ptr<Installation>> open_installation(const std::filesystem::path&,
                                                                      VaultBootstrapIdentity, const NativeBackends&);
  Installation(std::filesystem::path canonical_root, platform::ContentFreeJournal root,
               platform::ContentFreeJournal native)
      : canonical_root_(std::move(canonical_root)), root_(std::move(root)), native_(std::move(native)) {}

  std::filesystem::path canonical_root_;
  platform::ContentFreeJournal root_;
  platform::ContentFreeJournal native_;
  std::optional<std::string> record_;
  std::optional<std::string> service_;
  std::string backend_record_;
  SecretBackend backend_ = SecretBackend::files;
};

// Opens (and on a fresh root creates) the installation; every failure is
// unavailable.
[[nodiscard]] StoreResult<std::shared_ptr<Installation>> open_installation(const std::filesystem::path& vault_root,
                                                                           VaultBootstrapIdentity identity,
                                                                           const NativeBackends& backends);

}  // namespace installation
}  // namespace kelto::vault_bootstrap
