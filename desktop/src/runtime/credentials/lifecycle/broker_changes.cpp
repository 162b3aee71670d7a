// The broker's revoke, delete and enable of saved logins. Each runs with the
// state lock held for its whole length, secret-store requests included, so
// two changes of one broker never interleave; the steps keep the order that
// makes a stop between any two of them recoverable from the journal.

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/changes.hpp"
#include "runtime/credentials/lifecycle/journals.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

using lifecycle::kRevocationStorageUnavailable;
using lifecycle::LifecycleReceipt;
using lifecycle::RevocationIntent;

constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";
constexpr std::string_view kSessionUnavailable = "credential_vault_session_unavailable";
constexpr std::string_view kVersionConflict = "credential_version_conflict";

// The recorded head of the login at `path`, if any.
std::optional<RevocationIntent> head_for(std::vector<RevocationIntent> heads, std::string_view path) {
  for (auto& head : heads) {
    if (head.account_path() == path) return std::move(head);
  }
  return std::nullopt;
}

// Once the intent is recorded: stop the login's running Chrome use, apply
// the intent and finish the journal. Every outcome but a failed finish is a
// receipt; the fence stays in place whatever happens.
Result<LifecycleReceipt> settle(CredentialBroker& broker, BrokerState& state, const CredentialOwner& owner,
                                std::string_view account_ref, const RevocationIntent& intent, bool verified) {
  if (auto stopped = broker.cancel_admitted_chrome_use(owner, account_ref); !stopped) {
    return lifecycle::receipt(intent, stopped.error().code(), std::nullopt);
  }
  if (!state.session) return lifecycle::receipt(intent, kSessionUnavailable, std::nullopt);
  auto applied = lifecycle::apply_intent(*state.session, intent);
  if (!applied) return lifecycle::receipt(intent, applied.error().code(), std::nullopt);
  KELTO_TRY_STATUS(verified ? state.journals->finish_verified(intent) : state.journals->finish(intent));
  return lifecycle::receipt(intent, std::nullopt, *applied);
}

// Drops a pending deletion the person did not approve; the login stays
// fenced only while older work of it stays recorded.
Status cancel_pending_delete(BrokerState& state, const RevocationIntent& pending) {
  KELTO_TRY_STATUS(state.journals->cancel_delete(pending));
  const auto heads = KELTO_TRY(state.journals->heads());
  const std::string path = pending.account_path();
  if (!head_for(heads, path)) state.revoked_paths.erase(path);
  return ok();
}

// The record as a confirmed deletion needs it: at the version the caller
// saw, with the rotation whose candidates are to be forgotten.
Status check_confirmable(BrokerState& state, const CredentialOwner& owner, std::string_view account_ref,
                         std::uint64_t expected_version, records::VersionedRecord* out = nullptr) {
  if (!state.session) return fail(kSessionUnavailable);
  auto current = KELTO_TRY(records::read(*state.session, owner, account_ref));
  if (current.version != expected_version || !current.data.rotation) return fail(kVersionConflict);
  if (out != nullptr) *out = std::move(current);
  return ok();
}

}  // namespace

Result<LifecycleReceipt> CredentialBroker::change_account_lifecycle(const CredentialOwner& owner,
                                                                    std::string_view account_ref,
                                                                    std::uint64_t expected_version,
                                                                    lifecycle::Action action,
                                                                    const run_cancellation::CancelFlag& cancelled) {
  if (closed()) return fail(kOwnerUnavailable);
  auto intent = KELTO_TRY(RevocationIntent::create(owner, account_ref, expected_version, action, false));
  auto state = KELTO_TRY(state_.lock(kOwnerUnavailable));
  if (run_cancellation::is_set(cancelled)) return fail("credential_entry_cancelled");
  if (!state->journals) return fail(kRevocationStorageUnavailable);
  if (auto head = head_for(KELTO_TRY(state->journals->heads()), intent.account_path())) {
    if (expected_version < head->expected_version || (!intent.is_deletion() && head->is_deletion())) {
      return fail("credential_revocation_pending");
    }
    if (expected_version == head->expected_version && action == head->action) {
      // A repeated request continues the recorded operation.
      intent = std::move(*head);
    } else {
      intent.supersedes_operation_id = head->operation_id;
    }
  }
  KELTO_TRY_STATUS(lifecycle::fence(*state, owner, account_ref));
  KELTO_TRY_STATUS(state->journals->persist(intent));
  return settle(*this, *state, owner, account_ref, intent, false);
}

Result<LifecycleReceipt> CredentialBroker::enable_account(const CredentialOwner& owner, std::string_view account_ref,
                                                          std::uint64_t expected_version) {
  if (closed()) return fail(kOwnerUnavailable);
  const std::string path = KELTO_TRY(records::path(owner, account_ref));
  auto state = KELTO_TRY(state_.lock(kRevocationStorageUnavailable));
  if (KELTO_TRY(lifecycle::profile_revoked(*state, owner))) return fail("credential_profile_purge_pending");
  if (!state->journals) return fail(kRevocationStorageUnavailable);
  const auto head = head_for(KELTO_TRY(state->journals->heads()), path);
  if (head && head->is_deletion()) return fail("credential_deletion_pending");
  KELTO_TRY_STATUS(cancel_admitted_chrome_use(owner, account_ref));
  if (!state->session) return fail(kSessionUnavailable);

  auto current = KELTO_TRY(records::read(*state->session, owner, account_ref));
  if (current.version != expected_version) return fail(kVersionConflict);
  if (current.data.rotation) return fail("credential_rotation_needs_reconciliation");
  if (current.data.cleanup_pending) return fail("credential_cleanup_pending");
  CredentialRecord& record = current.data;
  if (record.generation == std::numeric_limits<std::uint64_t>::max()) return fail("credential_record_invalid");
  record.enabled = true;
  ++record.generation;
  record.operation_id = KELTO_TRY(fresh_id());
  const std::uint64_t version = KELTO_TRY(records::save_verified(*state->session, record, expected_version));

  if (!state->journals) return fail(kRevocationStorageUnavailable);
  if (head) KELTO_TRY_STATUS(state->journals->finish(*head));
  state->revoked_paths.erase(path);
  std::erase_if(state->prepared_uses, [&](const auto& entry) {
    return entry.second.owner == owner && entry.second.account_ref == account_ref;
  });
  return LifecycleReceipt{std::string(account_ref), record.operation_id, "ready", "credential_enabled", version};
}

Result<std::string> CredentialBroker::account_deletion_confirmation_label(const CredentialOwner& owner,
                                                                         std::string_view account_ref,
                                                                         std::uint64_t expected_version,
                                                                         std::string_view operation_id) {
  auto state = KELTO_TRY(state_.lock(kRevocationStorageUnavailable));
  if (!state->journals) return fail(kRevocationStorageUnavailable);
  KELTO_TRY_STATUS(state->journals->pending_delete(owner, account_ref, expected_version, operation_id));
  records::VersionedRecord current;
  KELTO_TRY_STATUS(check_confirmable(*state, owner, account_ref, expected_version, &current));
  return lifecycle::deletion_confirmation_label(current.data.account_label, current.data.destination.label());
}

Result<LifecycleReceipt> CredentialBroker::complete_account_deletion_cancellable(
    const CredentialOwner& owner, std::string_view account_ref, std::uint64_t expected_version,
    std::string_view operation_id, bool approved, const run_cancellation::CancelFlag& cancelled) {
  auto state = KELTO_TRY(state_.lock(kRevocationStorageUnavailable));
  const bool proceed = approved && !run_cancellation::is_set(cancelled);
  if (!state->journals) return fail(kRevocationStorageUnavailable);
  auto pending =
      KELTO_TRY(state->journals->pending_delete(owner, account_ref, expected_version, operation_id));
  if (!proceed) {
    KELTO_TRY_STATUS(cancel_pending_delete(*state, pending));
    return LifecycleReceipt{std::string(account_ref), pending.operation_id, "deletion_cancelled",
                            "credential_deletion_cancelled", expected_version};
  }
  if (closed()) return fail(kOwnerUnavailable);
  KELTO_TRY_STATUS(check_confirmable(*state, owner, account_ref, expected_version));
  // The person may have dismissed the question while the record was read.
  if (run_cancellation::is_set(cancelled)) {
    KELTO_TRY_STATUS(cancel_pending_delete(*state, pending));
    return fail("credential_entry_cancelled");
  }
  pending.confirmed_forget_rotation = true;
  KELTO_TRY_STATUS(state->journals->persist(pending));
  return settle(*this, *state, owner, account_ref, pending, true);
}

}  // namespace kelto::credentials
