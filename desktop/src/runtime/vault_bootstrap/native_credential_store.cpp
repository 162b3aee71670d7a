#include "runtime/vault_bootstrap/native_credential_store.hpp"

#include <string>

#include "kelto_core/utf8.hpp"

namespace kelto::vault_bootstrap {

namespace {

std::unexpected<CredentialStoreError> failed(CredentialStoreError error) { return std::unexpected(error); }

// Refuses what the store would refuse before it is asked.
std::optional<CredentialStoreError> refused(const std::shared_ptr<platform::SecretItemStore>& backend,
                                            std::string_view service, std::string_view account) {
  if (!backend) return CredentialStoreError::unavailable;
  if (service.empty() || account.empty()) return CredentialStoreError::invalid;
  return std::nullopt;
}

StoreResult<SecretValue> bounded(platform::SecretItemResult<SecretString> read) {
  if (!read) return failed(read.error());
  std::string text(read->reveal());
  read->clear();
  if (!utf8::valid(text)) {
    secure_wipe(text);
    return failed(CredentialStoreError::invalid);
  }
  auto value = SecretValue::from(text);
  if (!value) return failed(CredentialStoreError::invalid);
  return std::move(*value);
}

}  // namespace

StoreResult<SecretValue> NativeCredentialStore::read(std::string_view service, std::string_view account) {
  if (auto error = refused(backend_, service, account)) return failed(*error);
  return bounded(backend_->read(service, account));
}

StoreResult<SecretValue> NativeCredentialStore::read_without_interaction(std::string_view service,
                                                                         std::string_view account) {
  if (auto error = refused(backend_, service, account)) return failed(*error);
  return bounded(backend_->read_without_interaction(service, account));
}

StoreResult<void> NativeCredentialStore::write(std::string_view service, std::string_view account,
                                               const SecretValue& value) {
  if (auto error = refused(backend_, service, account)) return failed(*error);
  return backend_->write(service, account, value.reveal());
}

StoreResult<void> NativeCredentialStore::remove(std::string_view service, std::string_view account) {
  if (auto error = refused(backend_, service, account)) return failed(*error);
  return backend_->remove(service, account);
}

StoreResult<bool> NativeCredentialStore::exists_without_secret(std::string_view service, std::string_view account) {
  if (auto error = refused(backend_, service, account)) return failed(*error);
  return backend_->exists_without_secret(service, account);
}

}  // namespace kelto::vault_bootstrap
