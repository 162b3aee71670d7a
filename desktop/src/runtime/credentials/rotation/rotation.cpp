#include "runtime/credentials/rotation/rotation.hpp"

#include <limits>
#include <utility>

#include "runtime/credentials/enrollment/entry.hpp"
#include "runtime/credentials/enrollment/native_entry.hpp"
#include "runtime/credentials/enrollment/text_rules.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials::rotation {

namespace {

constexpr std::uint64_t kMaxVersion = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view kForgetTitle = "Forget passwords that may still be needed?";
constexpr std::string_view kForgetButton = "Forget saved candidates";
constexpr std::string_view kForgetText =
    "Some password changes have not been reconciled. A saved candidate may already be the password in use at its "
    "destination. Continuing permanently removes those saved candidates and may leave you unable to sign in. "
    "Recover the affected accounts first unless you have another way to sign in.";
constexpr std::size_t kMaxForgetLabelBytes = 512;

// The record a step works on, read at the version the caller expects.
struct Loaded {
  vault::VaultSession* session = nullptr;
  std::string key;
  CredentialRecord record;
  std::uint64_t version = 0;
};

// The checks every step shares: the record path (owner and reference), then
// for prepare the revocation, then the session, the expected version, and
// for the other steps the transaction.
Result<Loaded> load(LockedState& state, const CredentialOwner& owner, std::string_view reference,
                    std::uint64_t expected_version, std::optional<std::string_view> transaction_id) {
  Loaded loaded;
  loaded.key = KELTO_TRY(records::path(owner, reference));
  if (!transaction_id && state.path_revoked(loaded.key)) return fail("credential_revoked");
  loaded.session = state.session();
  if (loaded.session == nullptr) return fail("credential_vault_session_unavailable");
  if (expected_version == 0 || expected_version == kMaxVersion) return fail("credential_version_conflict");
  // A malformed transaction is refused before the store is asked.
  if (transaction_id && !lower_hex_id(*transaction_id)) return fail("credential_rotation_transaction_invalid");
  auto read = KELTO_TRY(records::read(*loaded.session, owner, reference));
  if (read.version != expected_version) return fail("credential_version_conflict");
  loaded.record = std::move(read.data);
  loaded.version = read.version;
  if (transaction_id) KELTO_TRY_STATUS(rotation(loaded.record, *transaction_id));
  return loaded;
}

// The record whose rotation is in `phase`, else `code`.
Result<Loaded> load_in(LockedState& state, const CredentialOwner& owner, std::string_view reference,
                       std::uint64_t expected_version, std::string_view transaction_id, RotationPhase phase,
                       std::string_view code) {
  auto loaded = KELTO_TRY(load(state, owner, reference, expected_version, transaction_id));
  if (loaded.record.rotation->phase != phase) return fail(code);
  return loaded;
}

Status next_generation(CredentialRecord& record) {
  if (record.generation == kMaxVersion) return fail("credential_record_invalid");
  ++record.generation;
  return ok();
}

Status new_operation(CredentialRecord& record, const EntropySource& entropy) {
  auto id = fresh_id(entropy);
  if (!id) return fail("credential_entropy_unavailable");
  record.operation_id = std::move(*id);
  return ok();
}

// The verified save, then the account's activity, then the receipt.
Result<RotationReceipt> save(LockedState& state, Loaded& loaded, std::string_view transaction_id) {
  const std::uint64_t version = KELTO_TRY(records::save_verified(*loaded.session, loaded.record, loaded.version));
  cancel_account_activity(state, loaded.record.owner, loaded.record.credential_id);
  return rotation_receipt(loaded.record, transaction_id, version);
}

// Clears the rotation, saves it at v + 1, then destroys every version below
// v + 1: version v still holds the secret the rotation dropped.
Result<RotationReceipt> close_rotation(LockedState& state, Loaded& loaded, std::string_view transaction_id) {
  KELTO_TRY_STATUS(clear_rotation(loaded.record, loaded.version, state.entropy()));
  const std::uint64_t version = KELTO_TRY(records::save_verified(*loaded.session, loaded.record, loaded.version));
  // The secret state changed whether or not the old versions go now; a
  // failure below leaves `cleanup_through` naming them for recovery.
  cancel_account_activity(state, loaded.record.owner, loaded.record.credential_id);
  KELTO_TRY_STATUS(loaded.session->destroy_versions(loaded.key, version));
  return rotation_receipt(loaded.record, transaction_id, version);
}

using LockedStep = Result<RotationReceipt> (*)(LockedState&, const CredentialOwner&, std::string_view,
                                               std::uint64_t, std::string_view);

// Every record change first stops a Chrome sign-in running on the account.
Result<RotationReceipt> through_broker(LockedStep step, RotationBroker& broker, const CredentialOwner& owner,
                                       std::string_view reference, std::uint64_t expected_version,
                                       std::string_view transaction_id) {
  auto state = KELTO_TRY(rotation_access_state(broker, owner, reference, true));
  return step(*state, owner, reference, expected_version, transaction_id);
}

}  // namespace

json::Value RotationReceipt::to_value() const {
  json::Value out = json::Object{};
  out.push("accountRef", account_ref);
  out.push("transactionId", transaction_id);
  out.push("version", version);
  out.push("phase", phase ? credentials::to_value(*phase) : json::Value(nullptr));
  out.push("reasonCode", reason_code);
  return out;
}

Result<Rotation*> rotation(CredentialRecord& record, std::string_view transaction_id) {
  if (!lower_hex_id(transaction_id) || !record.rotation || record.rotation->transaction_id != transaction_id) {
    return fail("credential_rotation_transaction_invalid");
  }
  return &*record.rotation;
}

Status clear_rotation(CredentialRecord& record, std::uint64_t cleanup_version, const EntropySource& entropy) {
  record.rotation.reset();
  record.cleanup_through = cleanup_version;
  record.requires_attention = false;
  KELTO_TRY_STATUS(next_generation(record));
  return new_operation(record, entropy);
}

RotationReceipt rotation_receipt(const CredentialRecord& record, std::string_view transaction_id,
                                 std::uint64_t version) {
  RotationReceipt receipt;
  receipt.account_ref = record.credential_id;
  receipt.transaction_id = std::string(transaction_id);
  receipt.version = version;
  if (record.rotation) receipt.phase = record.rotation->phase;
  receipt.reason_code = std::string(record.rotation ? kInProgress : kResolved);
  return receipt;
}

void cancel_account_activity(LockedState& state, const CredentialOwner& owner, std::string_view reference) {
  state.drop_prepared_uses(owner, reference);
  state.drop_enrollments(owner, reference);
}

Result<RotationReceipt> prepare_password_rotation_locked(LockedState& state, const CredentialOwner& owner,
                                                         std::string_view reference, std::uint64_t expected_version,
                                                         Secret candidate) {
  auto loaded = KELTO_TRY(load(state, owner, reference, expected_version, std::nullopt));
  CredentialRecord& record = loaded.record;
  if (record.cleanup_pending) return fail("credential_cleanup_pending");
  if (!record.enabled) return fail("credential_revoked");
  if (record.rotation) return fail("credential_rotation_needs_reconciliation");
  if (candidate == record.password) return fail("credential_rotation_candidate_unchanged");
  auto transaction_id = fresh_id(state.entropy());
  if (!transaction_id) return fail("credential_entropy_unavailable");
  record.rotation = Rotation{*transaction_id, RotationPhase::prepared, std::move(candidate)};
  record.requires_attention = true;
  KELTO_TRY_STATUS(next_generation(record));
  KELTO_TRY_STATUS(new_operation(record, state.entropy()));
  return save(state, loaded, *transaction_id);
}

Result<RotationReceipt> mark_rotation_release_locked(LockedState& state, const CredentialOwner& owner,
                                                     std::string_view reference, std::uint64_t expected_version,
                                                     std::string_view transaction_id) {
  auto loaded = KELTO_TRY(load_in(state, owner, reference, expected_version, transaction_id, RotationPhase::prepared,
                                  "credential_rotation_release_already_possible"));
  CredentialRecord& record = loaded.record;
  if (state.path_revoked(loaded.key) || !record.enabled) return fail("credential_revoked");
  record.rotation->phase = RotationPhase::release_may_have_happened;
  record.requires_attention = true;
  KELTO_TRY_STATUS(new_operation(record, state.entropy()));
  return save(state, loaded, transaction_id);
}

Result<RotationReceipt> record_rotation_observation_locked(LockedState& state, const CredentialOwner& owner,
                                                           std::string_view reference, std::uint64_t expected_version,
                                                           std::string_view transaction_id, bool uncertain) {
  auto loaded = KELTO_TRY(load(state, owner, reference, expected_version, transaction_id));
  CredentialRecord& record = loaded.record;
  switch (record.rotation->phase) {
    case RotationPhase::release_may_have_happened:
    case RotationPhase::remote_accepted:
    case RotationPhase::needs_reconciliation:
      break;
    default:
      return fail("credential_rotation_transition_invalid");
  }
  record.rotation->phase = uncertain ? RotationPhase::needs_reconciliation : RotationPhase::candidate_verified;
  record.requires_attention = true;
  KELTO_TRY_STATUS(new_operation(record, state.entropy()));
  return save(state, loaded, transaction_id);
}

Result<RotationReceipt> promote_password_rotation_locked(LockedState& state, const CredentialOwner& owner,
                                                         std::string_view reference, std::uint64_t expected_version,
                                                         std::string_view transaction_id) {
  auto loaded = KELTO_TRY(load_in(state, owner, reference, expected_version, transaction_id,
                                  RotationPhase::candidate_verified, "credential_rotation_candidate_unverified"));
  CredentialRecord& record = loaded.record;
  // The old password stays in the rotation until its versions are gone.
  std::swap(record.password, record.rotation->candidate);
  record.rotation->phase = RotationPhase::promoted_cleanup_pending;
  KELTO_TRY_STATUS(next_generation(record));
  KELTO_TRY_STATUS(new_operation(record, state.entropy()));
  return save(state, loaded, transaction_id);
}

Result<RotationReceipt> finish_rotation_cleanup_locked(LockedState& state, const CredentialOwner& owner,
                                                       std::string_view reference, std::uint64_t expected_version,
                                                       std::string_view transaction_id) {
  auto loaded = KELTO_TRY(load_in(state, owner, reference, expected_version, transaction_id,
                                  RotationPhase::promoted_cleanup_pending, "credential_rotation_candidate_unverified"));
  KELTO_TRY_STATUS(loaded.session->destroy_versions(loaded.key, loaded.version));
  return close_rotation(state, loaded, transaction_id);
}

Result<RotationReceipt> abort_rotation_before_release_locked(LockedState& state, const CredentialOwner& owner,
                                                             std::string_view reference,
                                                             std::uint64_t expected_version,
                                                             std::string_view transaction_id) {
  auto loaded = KELTO_TRY(load_in(state, owner, reference, expected_version, transaction_id, RotationPhase::prepared,
                                  "credential_rotation_needs_reconciliation"));
  return close_rotation(state, loaded, transaction_id);
}

Result<std::unique_ptr<LockedState>> rotation_access_state(RotationBroker& broker, const CredentialOwner& owner,
                                                           std::string_view reference, bool cancel_chrome_use) {
  KELTO_TRY_STATUS(records::path(owner, reference));
  auto state = KELTO_TRY(broker.lock_state());
  if (!state) return fail("credential_owner_unavailable");
  if (!state->journals_open()) return fail("credential_revocation_storage_unavailable");
  if (KELTO_TRY(state->profile_revoked(owner))) return fail("credential_profile_purge_pending");
  if (cancel_chrome_use) KELTO_TRY_STATUS(broker.cancel_admitted_chrome_use(owner, reference));
  return state;
}

Result<RotationReceipt> promote_password_rotation(RotationBroker& broker, const CredentialOwner& owner,
                                                  std::string_view reference, std::uint64_t expected_version,
                                                  std::string_view transaction_id) {
  return through_broker(promote_password_rotation_locked, broker, owner, reference, expected_version,
                        transaction_id);
}

Result<RotationReceipt> finish_rotation_cleanup(RotationBroker& broker, const CredentialOwner& owner,
                                                std::string_view reference, std::uint64_t expected_version,
                                                std::string_view transaction_id) {
  return through_broker(finish_rotation_cleanup_locked, broker, owner, reference, expected_version,
                        transaction_id);
}

Result<RotationReceipt> abort_rotation_before_release(RotationBroker& broker, const CredentialOwner& owner,
                                                      std::string_view reference, std::uint64_t expected_version,
                                                      std::string_view transaction_id) {
  return through_broker(abort_rotation_before_release_locked, broker, owner, reference, expected_version,
                        transaction_id);
}

Result<bool> confirm_forget_rotation(platform::CredentialWindows& windows, std::string_view label,
                                     const shell::CredentialCancel& cancelled) {
  if (label.size() > kMaxForgetLabelBytes || blank_text(label) || unsafe_credential_presentation(label)) {
    return fail("credential_entry_presentation_invalid");
  }
  if (run_cancellation::is_set(cancelled)) return false;
  auto active = enrollment::EntryActive::claim();
  if (!active) return fail(active.error());
  std::string explanation(label);
  explanation += "\n\n";
  explanation += kForgetText;
  auto answer = enrollment::window::confirm(windows, std::move(explanation), std::string(kForgetTitle),
                                            std::string(kForgetButton), cancelled);
  if (!answer) return answer;
  return *answer && !run_cancellation::is_set(cancelled);
}

}  // namespace kelto::credentials::rotation
