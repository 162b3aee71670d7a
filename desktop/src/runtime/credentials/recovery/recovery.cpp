#include "runtime/credentials/recovery/recovery.hpp"

#include <optional>
#include <string>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/rotation/broker_rotation.hpp"

namespace kelto::credentials::recovery {

namespace {

constexpr std::string_view kOpenRotation = "credential_rotation_needs_reconciliation";
constexpr std::string_view kCleanupPending = "credential_cleanup_pending";

Result<std::unique_ptr<rotation::LockedState>> lock(rotation::RotationBroker& broker) {
  auto state = KELTO_TRY(broker.lock_state());
  if (!state) return fail("credential_owner_unavailable");
  return state;
}

// The session for an owner whose profile is not being purged.
Result<vault::VaultSession*> active_for_owner(rotation::LockedState& state, const CredentialOwner& owner) {
  vault::VaultSession* session = state.session();
  if (session == nullptr) return fail("credential_vault_session_unavailable");
  if (KELTO_TRY(state.profile_revoked(owner))) return fail("credential_profile_revoked");
  return session;
}

Result<records::VersionedRecord> read_at(vault::VaultSession& session, const CredentialOwner& owner,
                                         std::string_view reference, std::uint64_t expected_version) {
  auto read = KELTO_TRY(records::read(session, owner, reference));
  if (read.version != expected_version) return fail("credential_version_conflict");
  return read;
}

struct OpenRotation {
  std::string transaction_id;
  RotationPhase phase = RotationPhase::prepared;
};

// The stored rotation; the state lock is released on return.
Result<OpenRotation> stored_rotation(rotation::RotationBroker& broker, const CredentialOwner& owner,
                                     std::string_view reference, std::uint64_t expected_version) {
  auto state = KELTO_TRY(lock(broker));
  vault::VaultSession* session = KELTO_TRY(active_for_owner(*state, owner));
  const auto read = KELTO_TRY(read_at(*session, owner, reference, expected_version));
  if (!read.data.rotation) return fail("credential_rotation_missing");
  return OpenRotation{read.data.rotation->transaction_id, read.data.rotation->phase};
}

// The one rotation step the stored phase allows: the version after it, or
// none when no step can settle the rotation from what is stored.
Result<std::optional<std::uint64_t>> settle_rotation(rotation::RotationBroker& broker, const CredentialOwner& owner,
                                                     std::string_view reference, std::uint64_t expected_version) {
  const OpenRotation open = KELTO_TRY(stored_rotation(broker, owner, reference, expected_version));
  const std::string_view tx = open.transaction_id;
  switch (open.phase) {
    case RotationPhase::prepared:
      return KELTO_TRY(rotation::abort_rotation_before_release(broker, owner, reference, expected_version, tx))
          .version;
    case RotationPhase::candidate_verified: {
      const auto promoted =
          KELTO_TRY(rotation::promote_password_rotation(broker, owner, reference, expected_version, tx));
      return KELTO_TRY(rotation::finish_rotation_cleanup(broker, owner, reference, promoted.version, tx)).version;
    }
    case RotationPhase::promoted_cleanup_pending:
      return KELTO_TRY(rotation::finish_rotation_cleanup(broker, owner, reference, expected_version, tx)).version;
    case RotationPhase::release_may_have_happened:
    case RotationPhase::remote_accepted:
    case RotationPhase::needs_reconciliation:
      break;
  }
  return std::optional<std::uint64_t>();
}

// Destroys the versions below the caller's, with the state lock held
// throughout.
Status destroy_old_versions(rotation::RotationBroker& broker, const CredentialOwner& owner,
                            std::string_view reference, std::uint64_t expected_version) {
  auto state = KELTO_TRY(lock(broker));
  KELTO_TRY_STATUS(broker.cancel_admitted_chrome_use(owner, reference));
  vault::VaultSession* session = KELTO_TRY(active_for_owner(*state, owner));
  KELTO_TRY_STATUS(read_at(*session, owner, reference, expected_version));
  return session->destroy_versions(KELTO_TRY(records::path(owner, reference)), expected_version);
}

}  // namespace

Result<lifecycle::LifecycleReceipt> recover_account(rotation::RotationBroker& broker, const StatusQuery& status,
                                                    const CredentialOwner& owner, std::string_view reference,
                                                    std::uint64_t expected_version) {
  auto before = KELTO_TRY(status(expected_version));
  if (before.reason_code == kOpenRotation) {
    const auto settled = KELTO_TRY(settle_rotation(broker, owner, reference, expected_version));
    if (!settled) return before;
    return status(*settled);
  }
  if (before.reason_code == kCleanupPending) {
    KELTO_TRY_STATUS(destroy_old_versions(broker, owner, reference, expected_version));
    return status(expected_version);
  }
  return before;
}

}  // namespace kelto::credentials::recovery

namespace kelto::credentials {

Result<lifecycle::LifecycleReceipt> CredentialBroker::recover_account(const CredentialOwner& owner,
                                                                      std::string_view account_ref,
                                                                      std::uint64_t expected_version) {
  rotation::BrokerRotation broker(*this);
  return recovery::recover_account(
      broker, [&](std::uint64_t version) { return recovery_status(owner, account_ref, version); }, owner,
      account_ref, expected_version);
}

}  // namespace kelto::credentials
