#include "runtime/credentials/lifecycle/journals.hpp"

#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::credentials::lifecycle {

Result<bool> profile_revoked(const BrokerState&, const CredentialOwner&) {
  return fail(kRevocationStorageUnavailable);
}

Result<std::vector<LifecycleReceipt>> pending_receipts(const BrokerState&, const CredentialOwner&) {
  return fail(kRevocationStorageUnavailable);
}

Status restore_exposures(BrokerState&, vault::VaultSession&) {
  return fail("credential_exposure_storage_unavailable");
}

Status reconcile_pending(BrokerState&, vault::VaultSession&) { return fail(kRevocationStorageUnavailable); }

}  // namespace kelto::credentials::lifecycle

namespace kelto::credentials {

Status CredentialBroker::initialize_credential_journals(const std::filesystem::path&, const std::filesystem::path&) {
  return fail(lifecycle::kRevocationStorageUnavailable);
}

Result<lifecycle::LifecycleReceipt> CredentialBroker::recovery_status(const CredentialOwner&, std::string_view,
                                                                      std::uint64_t) {
  return fail(lifecycle::kRevocationStorageUnavailable);
}

}  // namespace kelto::credentials
