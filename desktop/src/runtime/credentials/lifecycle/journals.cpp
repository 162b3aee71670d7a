#include "runtime/credentials/lifecycle/journals.hpp"

#include <memory>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/profile_purge.hpp"
#include "runtime/credentials/records/records.hpp"

namespace kelto::credentials::lifecycle {

namespace {

constexpr std::string_view kRevocationPending = "credential_revocation_pending";
constexpr std::string_view kVersionConflict = "credential_version_conflict";
constexpr std::string_view kSessionUnavailable = "credential_vault_session_unavailable";

std::unexpected<Reason> storage_unavailable() { return fail(kRevocationStorageUnavailable); }

// The head of the login at `path`, if it has recorded work.
std::optional<RevocationIntent> head_of(std::vector<RevocationIntent>& heads, std::string_view path) {
  for (auto& head : heads) {
    if (head.account_path() == path) return std::move(head);
  }
  return std::nullopt;
}

// A pending head's receipt as the recovery status reports it.
LifecycleReceipt head_receipt(const RevocationIntent& head, std::string_view code,
                              std::optional<std::uint64_t> version) {
  LifecycleReceipt out = receipt(head, code, std::nullopt);
  out.version = version;
  return out;
}

// The status of a login without recorded work, from its record.
LifecycleReceipt record_receipt(const CredentialRecord& record, std::string_view account_ref, bool fenced,
                                std::uint64_t version) {
  LifecycleReceipt out{.account_ref = std::string(account_ref),
                       .operation_id = record.operation_id,
                       .status = {},
                       .reason_code = {},
                       .version = version};
  if (record.rotation) {
    out.status = "needs_reconciliation";
    out.reason_code = "credential_rotation_needs_reconciliation";
    out.operation_id = record.rotation->transaction_id;
  } else if (record.cleanup_pending) {
    out.status = "cleanup_pending";
    out.reason_code = "credential_cleanup_pending";
  } else if (record.enabled && !fenced) {
    out.status = record.requires_attention ? "needs_attention" : "ready";
    out.reason_code = record.requires_attention ? "credential_requires_attention" : "credential_ready";
  } else {
    out.status = "revoked";
    out.reason_code = "credential_revoked";
  }
  return out;
}

}  // namespace

Result<bool> profile_revoked(const BrokerState& state, const CredentialOwner& owner) {
  const std::string digest = KELTO_TRY(profile_hash(owner));
  if (!state.journals) return storage_unavailable();
  return state.journals->profile_purges().intents().contains(digest);
}

Result<std::vector<LifecycleReceipt>> pending_receipts(const BrokerState& state, const CredentialOwner& owner) {
  const std::string prefix = KELTO_TRY(owner.prefix()) + "/";
  if (!state.journals) return storage_unavailable();
  std::vector<LifecycleReceipt> out;
  for (const auto& head : KELTO_TRY(state.journals->heads())) {
    if (head.account_path().starts_with(prefix)) out.push_back(receipt(head, kRevocationPending, std::nullopt));
  }
  return out;
}

Status restore_exposures(BrokerState& state, vault::VaultSession& session) {
  // A reference of its own keeps the store for the whole pass.
  std::shared_ptr<exposure::ExposureRecoveryStore> store;
  if (state.journals) store = state.journals->exposure_store();
  if (!store) return fail(exposure::kExposureStorageUnavailable);
  return store->restore(session);
}

Status reconcile_pending(BrokerState& state, vault::VaultSession& session) {
  if (!state.journals) return storage_unavailable();
  // A copy: finishing a purge removes its intent from the store.
  const auto purges = state.journals->profile_purges().intents();
  for (const auto& [digest, intent] : purges) {
    // A purge that fails stays recorded for the next activation.
    if (profile_purge::apply(session, intent)) (void)profile_purge::finish(state, intent);
  }

  if (!state.journals) return storage_unavailable();
  RevocationStore& journals = *state.journals;
  for (const auto& head : KELTO_TRY(journals.heads())) {
    // Each failure leaves the intent recorded and moves on to the next.
    state.revoked_paths.insert(head.account_path());
    if (!apply_intent(session, head)) continue;
    if (head.mobile_request_digest &&
        !journals.receipts(ReceiptFamily::password).complete(*head.mobile_request_digest)) {
      continue;
    }
    (void)journals.finish(head);
  }
  return ok();
}

}  // namespace kelto::credentials::lifecycle

namespace kelto::credentials {

Status CredentialBroker::initialize_credential_journals(const std::filesystem::path& state_root,
                                                        const std::filesystem::path& exposure_root) {
  auto locked = state_.lock(lifecycle::kRevocationStorageUnavailable);
  if (!locked) return fail(lifecycle::kRevocationStorageUnavailable);
  BrokerState& state = **locked;
  // Only once, and only before the secret store is reachable.
  if (state.session || state.journals) return fail(lifecycle::kRevocationStorageUnavailable);
  auto store = KELTO_TRY(
      lifecycle::RevocationStore::open_with_exposure_root(state_root, exposure_root, options_.exposure_registry));
  // Every recorded intent, not only the heads: a login with recorded work
  // counts as revoked until its work ends.
  for (const auto& [id, intent] : store.intents()) state.revoked_paths.insert(intent.account_path());
  state.journals = std::move(store);
  return ok();
}

Result<lifecycle::LifecycleReceipt> CredentialBroker::recovery_status(const CredentialOwner& owner,
                                                                      std::string_view account_ref,
                                                                      std::uint64_t version) {
  using lifecycle::head_receipt;
  const std::string path = KELTO_TRY(records::path(owner, account_ref));
  auto locked = state_.lock(lifecycle::kRevocationStorageUnavailable);
  if (!locked) return fail(lifecycle::kRevocationStorageUnavailable);
  BrokerState& state = **locked;
  if (!state.journals) return fail(lifecycle::kRevocationStorageUnavailable);
  auto heads = KELTO_TRY(state.journals->heads());
  const auto head = lifecycle::head_of(heads, path);

  if (!state.session) {
    if (!head) return fail(lifecycle::kSessionUnavailable);
    if (head->expected_version != version) return fail(lifecycle::kVersionConflict);
    return head_receipt(*head, lifecycle::kSessionUnavailable, std::nullopt);
  }

  const auto read = KELTO_TRY(records::read(*state.session, owner, account_ref));
  if (read.version != version) return fail(lifecycle::kVersionConflict);
  if (head) {
    if (head->unconfirmed_deletion() && read.data.rotation) {
      return head_receipt(*head, "credential_rotation_forget_confirmation_required", version);
    }
    // The change may already be in the record, written under its operation.
    if (head->expected_version == version || read.data.operation_id == head->operation_id) {
      return head_receipt(*head, lifecycle::kRevocationPending, version);
    }
    return head_receipt(*head, lifecycle::kVersionConflict, version);
  }
  return lifecycle::record_receipt(read.data, account_ref, state.revoked_paths.contains(path), version);
}

}  // namespace kelto::credentials
