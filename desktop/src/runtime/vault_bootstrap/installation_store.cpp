#include "runtime/vault_bootstrap/installation_store.hpp"

#include "runtime/vault_bootstrap/native_credential_store.hpp"

namespace kelto::vault_bootstrap {

namespace {

std::unexpected<CredentialStoreError> failed(CredentialStoreError error) { return std::unexpected(error); }

}  // namespace

std::shared_ptr<InstallationCredentialStore> InstallationCredentialStore::production(VaultBootstrapIdentity identity,
                                                                                    const Environment& env,
                                                                                    NativeBackends backends) {
  return std::make_shared<InstallationCredentialStore>(installation::vault_root_from_environment(identity, env),
                                                       std::move(backends), identity);
}

StoreResult<InstallationCredentialStore::Opened> InstallationCredentialStore::opened() {
  std::call_once(once_, [this] {
    if (!vault_root_) return;  // stays unavailable
    auto installation = installation::open_installation(*vault_root_, identity_, backends_);
    if (!installation) {
      opened_ = failed(installation.error());
      return;
    }
    auto inner = std::make_shared<NativeCredentialStore>(backends_.of((*installation)->backend()));
    opened_ = Opened{std::move(*installation), std::move(inner)};
  });
  return opened_;
}

StoreResult<std::optional<std::string>> InstallationCredentialStore::service(std::string_view service,
                                                                             std::string_view account) {
  if (account != kRuntimeTokenAccount && account != kUnsealKeyAccount) return failed(CredentialStoreError::invalid);
  const auto names = names_of(identity_);
  const bool app_owned = service == names.app_owned_service;
  if (!app_owned && service != names.legacy_service) return failed(CredentialStoreError::invalid);
  auto open = KELTO_TRY(opened());
  KELTO_TRY_STATUS(open.installation->validate());
  const auto& own = open.installation->service();
  if (!own) return std::optional<std::string>(std::string(service));
  if (app_owned) return std::optional<std::string>(*own);
  return std::optional<std::string>{};
}

StoreResult<SecretValue> InstallationCredentialStore::read(std::string_view service, std::string_view account) {
  auto mapped = KELTO_TRY(this->service(service, account));
  if (!mapped) return failed(CredentialStoreError::missing);
  return opened_->inner->read(*mapped, account);
}

StoreResult<SecretValue> InstallationCredentialStore::read_without_interaction(std::string_view service,
                                                                               std::string_view account) {
  auto mapped = KELTO_TRY(this->service(service, account));
  if (!mapped) return failed(CredentialStoreError::missing);
  return opened_->inner->read_without_interaction(*mapped, account);
}

StoreResult<void> InstallationCredentialStore::write(std::string_view service, std::string_view account,
                                                     const SecretValue& value) {
  auto mapped = KELTO_TRY(this->service(service, account));
  if (!mapped) return failed(CredentialStoreError::invalid);
  return opened_->inner->write(*mapped, account, value);
}

StoreResult<void> InstallationCredentialStore::remove(std::string_view service, std::string_view account) {
  auto mapped = KELTO_TRY(this->service(service, account));
  if (!mapped) return {};
  return opened_->inner->remove(*mapped, account);
}

StoreResult<bool> InstallationCredentialStore::exists_without_secret(std::string_view service,
                                                                     std::string_view account) {
  auto mapped = KELTO_TRY(this->service(service, account));
  if (!mapped) return false;
  return opened_->inner->exists_without_secret(*mapped, account);
}

}  // namespace kelto::vault_bootstrap
