#pragma once

// The credential store on one secret-item backend (the Secret Service, the
// owner-only file store, or a test's in-memory store): it refuses empty
// names, and a stored secret that is not UTF-8 or not a bounded bootstrap
// value reads as invalid, so no out-of-bounds value ever leaves it.

#include <memory>

#include "kelto_platform/secret_item_store.hpp"
#include "runtime/vault_bootstrap/credential_store.hpp"

namespace kelto::vault_bootstrap {

class NativeCredentialStore final : public CredentialStore {
 public:
  // A null backend answers unavailable to everything.
  explicit NativeCredentialStore(std::shared_ptr<platform::SecretItemStore> backend)
      : backend_(std::move(backend)) {}

  StoreResult<SecretValue> read(std::string_view service, std::string_view account) override;
  StoreResult<SecretValue> read_without_interaction(std::string_view service, std::string_view account) override;
  StoreResult<void> write(std::string_view service, std::string_view account, const SecretValue& value) override;
  StoreResult<void> remove(std::string_view service, std::string_view account) override;
  StoreResult<bool> exists_without_secret(std::string_view service, std::string_view account) override;

 private:
  std::shared_ptr<platform::SecretItemStore> backend_;
};

}  // namespace kelto::vault_bootstrap
