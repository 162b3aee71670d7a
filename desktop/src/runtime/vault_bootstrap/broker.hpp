#pragma once

// The bootstrap broker: how the runtime's bootstrap requests and the launch
// preparation read, store and delete the secret store's two keychain-held
// values. It prefers reads that show nothing, asks the user's consent at
// most once per broker before it reads an app-owned entry that cannot be
// read silently or migrates or deletes a legacy entry, copies legacy values
// into the application's own entries (verified by reading them back), and
// remembers a refusal or a failure so that one broker never asks twice.
//
// A broker is used by one thread at a time; its owner holds it behind a
// lock, also while a consent dialog is up.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/native_dialogs.hpp"
#include "runtime/vault_bootstrap/credential_store.hpp"
#include "runtime/vault_bootstrap/installation.hpp"

namespace kelto::vault_bootstrap {

// In this order (the control channel's items follow it).
enum class VaultBootstrapItem : std::uint8_t { unseal_key, runtime_token };

// In this order; each value has its reason code and sentence.
enum class VaultBootstrapError : std::uint8_t {
  item_invalid,
  material_invalid,
  access_denied,
  store_locked,
  store_unavailable,
  migration_denied,
  migration_failed,
  verification_failed,
};

[[nodiscard]] std::string_view reason_code(VaultBootstrapError error);
[[nodiscard]] std::string_view sentence(VaultBootstrapError error);
[[nodiscard]] std::string_view account_of(VaultBootstrapItem item);
// "unseal_key" or "runtime_token"; anything else is none (item_invalid).
[[nodiscard]] std::optional<VaultBootstrapItem> item_named(std::string_view account);
[[nodiscard]] VaultBootstrapError broker_error(CredentialStoreError error);

struct BootstrapRead {
  std::optional<SecretValue> value;  // none: absent
  bool migrated = false;             // copied from the legacy entry by this call
};

template <class T>
using BrokerResult = std::expected<T, VaultBootstrapError>;

class MigrationConsent {
 public:
  virtual ~MigrationConsent() = default;
  // Blocks until the user answers; true only for consent.
  [[nodiscard]] virtual bool confirm() = 0;
};

// The consent question as a native message box.
class NativeMigrationConsent final : public MigrationConsent {
 public:
  // Null dialogs: every question is answered no.
  explicit NativeMigrationConsent(std::shared_ptr<platform::NativeDialogs> dialogs) : dialogs_(std::move(dialogs)) {}
  [[nodiscard]] static shell::ConfirmDialog dialog();
  bool confirm() override;

 private:
  std::shared_ptr<platform::NativeDialogs> dialogs_;
};

// What the production broker is built from.
struct NativeBootstrapServices {
  Environment environment;  // locates the vault root
  NativeBackends backends;
  std::shared_ptr<platform::NativeDialogs> dialogs;
};

enum class NativeAccessState : std::uint8_t { unasked, granted, denied, failed };

class VaultBootstrapBroker {
 public:
  VaultBootstrapBroker(std::shared_ptr<CredentialStore> store, std::shared_ptr<MigrationConsent> consent,
                       VaultBootstrapIdentity identity)
      : store_(std::move(store)), consent_(std::move(consent)), identity_(identity) {}

  // Over a fresh installation store of the identity and the native consent.
  [[nodiscard]] static std::unique_ptr<VaultBootstrapBroker> production(VaultBootstrapIdentity identity,
                                                                        const NativeBootstrapServices& services);

  [[nodiscard]] BrokerResult<BootstrapRead> read(VaultBootstrapItem item);
  // Takes the value and wipes it before returning, whatever the outcome.
  [[nodiscard]] BrokerResult<void> write(VaultBootstrapItem item, SecretValue value);
  [[nodiscard]] BrokerResult<void> remove(VaultBootstrapItem item);
  [[nodiscard]] BrokerResult<void> verify_native(VaultBootstrapItem item, const SecretValue& expected);
  [[nodiscard]] BrokerResult<void> ensure_native_access_if_existing(VaultBootstrapItem item);

  [[nodiscard]] NativeAccessState state() const noexcept { return state_; }

 private:
  [[nodiscard]] BrokerResult<void> ask_consent(VaultBootstrapError on_refusal);
  [[nodiscard]] std::unexpected<VaultBootstrapError> fail_with(VaultBootstrapError error);
  [[nodiscard]] std::optional<VaultBootstrapError> held() const;

  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<MigrationConsent> consent_;
  VaultBootstrapIdentity identity_;
  NativeAccessState state_ = NativeAccessState::unasked;
  VaultBootstrapError held_ = VaultBootstrapError::store_unavailable;
};

// Reads both values once with a fresh broker, so any consent, prompt or
// migration happens before the runtime starts; absent values are fine.
// Fails with the broker's reason code.
[[nodiscard]] Status prepare_vault_bootstrap_for_launch(VaultBootstrapIdentity identity,
                                                        const NativeBootstrapServices& services);

}  // namespace kelto::vault_bootstrap
