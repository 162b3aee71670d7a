#pragma once

// Changing a saved password is a transaction that can fail halfway: the
// destination may or may not have taken the new password. The record keeps
// the candidate next to the current password and moves it through its
// phases, each persisted by a verified save before the caller goes on, so
// the password that actually works is never lost:
//
//   no rotation     --prepare-->           prepared
//   prepared        --release-->           release_may_have_happened
//   prepared        --abort-->             no rotation (candidate discarded)
//   release_may_have_happened, remote_accepted, needs_reconciliation
//                   --observation, certain-->   candidate_verified
//                   --observation, uncertain--> needs_reconciliation
//   candidate_verified       --promote-->  promoted_cleanup_pending
//   promoted_cleanup_pending --clean-up--> no rotation (new password kept)
//
// Every step runs with the broker's state lock held, secret-store traffic
// included; the check-and-set version of the save catches any other writer.
// Superseded secret versions are destroyed only by clean-up and abort, once
// the record no longer needs them.
//
// Reason codes: "credential_version_conflict",
// "credential_rotation_transaction_invalid",
// "credential_rotation_needs_reconciliation",
// "credential_rotation_candidate_unchanged",
// "credential_rotation_release_already_possible",
// "credential_rotation_transition_invalid",
// "credential_rotation_candidate_unverified", "credential_cleanup_pending",
// "credential_revoked", "credential_vault_session_unavailable",
// "credential_owner_unavailable", "credential_revocation_storage_unavailable",
// "credential_profile_purge_pending", "credential_entropy_unavailable",
// "credential_record_invalid", "credential_entry_presentation_invalid",
// "credential_entry_busy", and those of record storage and the session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_platform/native_dialogs.hpp"
#include "runtime/credentials/secret.hpp"
#include "runtime/credentials/types/record.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::rotation {

inline constexpr std::string_view kInProgress = "credential_rotation_in_progress";
inline constexpr std::string_view kResolved = "credential_rotation_resolved";

// The outcome of every step; `version` is the expected version of the next.
struct RotationReceipt {
  std::string account_ref;
  std::string transaction_id;
  std::uint64_t version = 0;
  std::optional<RotationPhase> phase;  // none once no rotation remains
  std::string reason_code;

  friend bool operator==(const RotationReceipt&, const RotationReceipt&) = default;
  // {"accountRef", "transactionId", "version", "phase" (null when none),
  // "reasonCode"}.
  [[nodiscard]] json::Value to_value() const;
};

// The broker's state as a step sees it while the state lock is held. The
// broker implements it over its own state; the lock is released when the
// object goes.
class LockedState {
 public:
  virtual ~LockedState() = default;

  // The active secret-store session, or null.
  [[nodiscard]] virtual vault::VaultSession* session() noexcept = 0;
  // Whether the record path belongs to a revoked account or one pending
  // deletion.
  [[nodiscard]] virtual bool path_revoked(std::string_view record_path) const = 0;
  // Whether the credential journals are open.
  [[nodiscard]] virtual bool journals_open() const = 0;
  // Whether the owner's profile is revoked (its check may fail).
  [[nodiscard]] virtual Result<bool> profile_revoked(const CredentialOwner& owner) = 0;
  // Drop the prepared sign-in leases and the enrollment tickets of the
  // account.
  virtual void drop_prepared_uses(const CredentialOwner& owner, std::string_view reference) = 0;
  virtual void drop_enrollments(const CredentialOwner& owner, std::string_view reference) = 0;
  // Where fresh identifiers come from.
  [[nodiscard]] virtual const EntropySource& entropy() const = 0;
};

// What the broker wrappers need of the broker before any state is locked.
class RotationBroker {
 public:
  virtual ~RotationBroker() = default;

  // Waits for the state lock; "credential_owner_unavailable" when the
  // broker is shut down or the lock is poisoned.
  [[nodiscard]] virtual Result<std::unique_ptr<LockedState>> lock_state() = 0;
  // Cancels an admitted Chrome use of the account
  // ("credential_use_in_progress" when one was running).
  [[nodiscard]] virtual Status cancel_admitted_chrome_use(const CredentialOwner& owner,
                                                          std::string_view reference) = 0;
};

// ---- helpers over a record

// The record's rotation when `transaction_id` is 64 lower-case hex and names
// it; else "credential_rotation_transaction_invalid".
[[nodiscard]] Result<Rotation*> rotation(CredentialRecord& record, std::string_view transaction_id);
// Drops the rotation (wiping its candidate) and marks every version up to
// `cleanup_version` for destruction, with a new generation and operation.
[[nodiscard]] Status clear_rotation(CredentialRecord& record, std::uint64_t cleanup_version,
                                    const EntropySource& entropy);
[[nodiscard]] RotationReceipt rotation_receipt(const CredentialRecord& record, std::string_view transaction_id,
                                               std::uint64_t version);
// No prepared sign-in or enrollment outlives a change of the secret.
void cancel_account_activity(LockedState& state, const CredentialOwner& owner, std::string_view reference);

// ---- the steps, with the state lock held

// The candidate is wiped on every way out.
[[nodiscard]] Result<RotationReceipt> prepare_password_rotation_locked(LockedState& state,
                                                                       const CredentialOwner& owner,
                                                                       std::string_view reference,
                                                                       std::uint64_t expected_version,
                                                                       Secret candidate);
// Called right before the candidate is sent to the destination.
[[nodiscard]] Result<RotationReceipt> mark_rotation_release_locked(LockedState& state, const CredentialOwner& owner,
                                                                   std::string_view reference,
                                                                   std::uint64_t expected_version,
                                                                   std::string_view transaction_id);
[[nodiscard]] Result<RotationReceipt> record_rotation_observation_locked(
    LockedState& state, const CredentialOwner& owner, std::string_view reference, std::uint64_t expected_version,
    std::string_view transaction_id, bool uncertain);
[[nodiscard]] Result<RotationReceipt> promote_password_rotation_locked(LockedState& state,
                                                                       const CredentialOwner& owner,
                                                                       std::string_view reference,
                                                                       std::uint64_t expected_version,
                                                                       std::string_view transaction_id);
[[nodiscard]] Result<RotationReceipt> finish_rotation_cleanup_locked(LockedState& state, const CredentialOwner& owner,
                                                                     std::string_view reference,
                                                                     std::uint64_t expected_version,
                                                                     std::string_view transaction_id);
[[nodiscard]] Result<RotationReceipt> abort_rotation_before_release_locked(LockedState& state,
                                                                           const CredentialOwner& owner,
                                                                           std::string_view reference,
                                                                           std::uint64_t expected_version,
                                                                           std::string_view transaction_id);

// ---- through the broker

// The locked state for a step on the account: the record path first (owner
// and reference checked), then the lock, the journals, the owner's profile
// and, if asked, the cancellation of an admitted Chrome use of the account.
[[nodiscard]] Result<std::unique_ptr<LockedState>> rotation_access_state(RotationBroker& broker,
                                                                         const CredentialOwner& owner,
                                                                         std::string_view reference,
                                                                         bool cancel_chrome_use);

[[nodiscard]] Result<RotationReceipt> promote_password_rotation(RotationBroker& broker, const CredentialOwner& owner,
                                                                std::string_view reference,
                                                                std::uint64_t expected_version,
                                                                std::string_view transaction_id);
[[nodiscard]] Result<RotationReceipt> finish_rotation_cleanup(RotationBroker& broker, const CredentialOwner& owner,
                                                              std::string_view reference,
                                                              std::uint64_t expected_version,
                                                              std::string_view transaction_id);
[[nodiscard]] Result<RotationReceipt> abort_rotation_before_release(RotationBroker& broker,
                                                                    const CredentialOwner& owner,
                                                                    std::string_view reference,
                                                                    std::uint64_t expected_version,
                                                                    std::string_view transaction_id);

// ---- before unresolved candidates are forgotten

// On the main thread, with no broker lock held. True only when the person
// confirmed and the flag stayed clear.
[[nodiscard]] Result<bool> confirm_forget_rotation(platform::CredentialWindows& windows, std::string_view label,
                                                   const shell::CredentialCancel& cancelled);

}  // namespace kelto::credentials::rotation
