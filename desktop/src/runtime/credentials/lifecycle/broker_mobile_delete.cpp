#include <atomic>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/journals.hpp"
#include "runtime/credentials/lifecycle/mobile_delete.hpp"
#include "runtime/credentials/lifecycle/profile_purge.hpp"
#include "runtime/credentials/records/records.hpp"

namespace kelto::credentials {

namespace {

using lifecycle::kRevocationStorageUnavailable;
using lifecycle::MobileDeleteBinding;
using lifecycle::MobileDeleteGrants;
using lifecycle::MobileDeleteStatus;
using lifecycle::ReceiptFamily;
using lifecycle::ReceiptLookup;

constexpr std::string_view kEntryCancelled = "credential_entry_cancelled";
constexpr std::string_view kVersionConflict = "credential_version_conflict";

bool is_set(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

Status not_being_purged(const BrokerState& state, const CredentialOwner& owner) {
  if (KELTO_TRY(lifecycle::profile_revoked(state, owner))) return fail("credential_profile_revoked");
  return ok();
}

Result<lifecycle::RevocationStore*> journals_of(BrokerState& state) {
  if (!state.journals) return fail(kRevocationStorageUnavailable);
  return &*state.journals;
}

// A request that already has a receipt was taken on before.
Status not_replayed(BrokerState& state, ReceiptFamily family, const MobileDeleteBinding& binding,
                    std::string_view kind) {
  auto* journals = KELTO_TRY(journals_of(state));
  const auto row = KELTO_TRY(binding.row_for_kind(kind));
  if (KELTO_TRY(journals->receipts(family).state_kind(row, kind)) != ReceiptLookup::none) {
    return fail("credential_mobile_delete_request_replayed");
  }
  return ok();
}

Status login_deletable(const records::VersionedRecord& record, const MobileDeleteBinding& binding) {
  if (record.version != binding.expected_version) return fail(kVersionConflict);
  if (record.data.rotation) return fail("credential_mobile_delete_desktop_confirmation_required");
  return ok();
}

// A contact or a structured record of one category.
struct RecordFamily {
  ReceiptFamily receipts;
  std::string_view kind;
  MobileDeleteGrants BrokerState::*grants;
  // A structured record's category; none for contacts.
  std::optional<std::string_view> category;

  [[nodiscard]] Result<std::optional<std::uint64_t>> version(lifecycle::MobileDeleteRecords& records,
                                                             vault::VaultSession& session,
                                                             const MobileDeleteBinding& binding) const {
    if (category) return records.structured_version(session, binding.owner, *category, binding.account_ref);
    return records.contact_version(session, binding.owner, binding.account_ref);
  }
  [[nodiscard]] Status destroy(lifecycle::MobileDeleteRecords& records, vault::VaultSession& session,
                               const MobileDeleteBinding& binding) const {
    if (category) {
      return records.destroy_structured_exact(session, binding.owner, *category, binding.account_ref,
                                              binding.expected_version);
    }
    return records.destroy_contact_exact(session, binding.owner, binding.account_ref, binding.expected_version);
  }
};

constexpr RecordFamily kContacts{ReceiptFamily::contact, "contact", &BrokerState::mobile_contact_delete_grants,
                                 std::nullopt};

Result<RecordFamily> structured_family(std::size_t category) {
  if (category >= lifecycle::kStructuredKinds.size()) return fail(lifecycle::kMobileDeleteRequestInvalid);
  const auto name = lifecycle::kStructuredKinds[category];
  return RecordFamily{ReceiptFamily::structured, name, &BrokerState::mobile_structured_delete_grants, name};
}

Status at_expected_version(const Result<std::optional<std::uint64_t>>& current, const MobileDeleteBinding& binding) {
  if (!current) return std::unexpected(current.error());
  if (!*current || **current != binding.expected_version) return fail(kVersionConflict);
  return ok();
}

}  // namespace

// ---- saved logins

Result<std::string> CredentialBroker::prepare_mobile_delete_grant(MobileDeleteBinding binding) {
  if (closed()) return fail("credential_owner_unavailable");
  KELTO_TRY_STATUS(binding.validate());
  auto locked = KELTO_TRY(state_.lock(kRevocationStorageUnavailable));
  BrokerState& state = *locked;
  KELTO_TRY_STATUS(not_being_purged(state, binding.owner));
  vault::VaultSession& session = KELTO_TRY(active_for_owner(state, binding.owner));
  const auto record = KELTO_TRY(records::read(session, binding.owner, binding.account_ref));
  KELTO_TRY_STATUS(login_deletable(record, binding));
  return state.mobile_login_delete_grants.prepare_kind(binding, "password", options_.session.clock(),
                                                       options_.entropy);
}

Result<lifecycle::LifecycleReceipt> CredentialBroker::execute_mobile_delete_grant(std::string_view grant_id,
                                                                                  MobileDeleteBinding binding,
                                                                                  const std::atomic<bool>& cancelled) {
  if (closed() || is_set(cancelled)) return fail(kEntryCancelled);
  KELTO_TRY_STATUS(binding.validate());
  auto locked = KELTO_TRY(state_.lock(kRevocationStorageUnavailable));
  BrokerState& state = *locked;
  KELTO_TRY_STATUS(
      state.mobile_login_delete_grants.consume_kind(grant_id, binding, "password", options_.session.clock()));
  KELTO_TRY_STATUS(not_being_purged(state, binding.owner));
  KELTO_TRY_STATUS(not_replayed(state, ReceiptFamily::password, binding, "password"));
  const auto record_key = KELTO_TRY(records::path(binding.owner, binding.account_ref));
  auto* journals = KELTO_TRY(journals_of(state));
  for (const auto& head : KELTO_TRY(journals->heads())) {
    if (head.account_path() == record_key) return fail("credential_deletion_pending");
  }
  {
    vault::VaultSession& session = KELTO_TRY(active_for_owner(state, binding.owner));
    const auto record = KELTO_TRY(records::read(session, binding.owner, binding.account_ref));
    KELTO_TRY_STATUS(login_deletable(record, binding));
  }
  if (is_set(cancelled)) return fail(kEntryCancelled);

  auto intent = KELTO_TRY(lifecycle::RevocationIntent::create(binding.owner, binding.account_ref,
                                                              binding.expected_version, lifecycle::Action::remove,
                                                              /*confirmed_forget_rotation=*/false));
  journals = KELTO_TRY(journals_of(state));
  const auto row = KELTO_TRY(binding.row_for_kind("password"));
  const auto digest = KELTO_TRY(journals->receipts(ReceiptFamily::password).accept_kind(row, "password"));
  // The request digest names the deletion, so the receipt and the journaled
  // intent find each other after a restart.
  intent.operation_id = digest;
  intent.mobile_request_digest = digest;
  KELTO_TRY_STATUS(intent.validate());
  KELTO_TRY_STATUS(lifecycle::fence(state, binding.owner, binding.account_ref));
  journals = KELTO_TRY(journals_of(state));
  KELTO_TRY_STATUS(journals->persist(intent));

  // From here the deletion is recorded: whatever stops it now is reported
  // in the receipt and finished by the journal's reconciliation.
  if (auto in_use = cancel_admitted_chrome_use(binding.owner, binding.account_ref); !in_use) {
    return lifecycle::receipt(intent, in_use.error().code(), std::nullopt);
  }
  if (!state.session) return lifecycle::receipt(intent, "credential_vault_session_unavailable", std::nullopt);
  auto applied = lifecycle::apply_intent(*state.session, intent);
  if (!applied) return lifecycle::receipt(intent, applied.error().code(), std::nullopt);
  KELTO_TRY_STATUS(journals->finish_verified(intent));
  return lifecycle::receipt(intent, std::nullopt, *applied);
}

// ---- contacts and structured records

namespace {

Result<std::string> prepare_record_grant(CredentialBroker& broker, const CredentialBrokerOptions& options,
                                         const RecordFamily& family, const MobileDeleteBinding& binding) {
  if (broker.closed()) return fail("credential_owner_unavailable");
  KELTO_TRY_STATUS(binding.validate());
  auto locked = KELTO_TRY(broker.state().lock(kRevocationStorageUnavailable));
  BrokerState& state = *locked;
  KELTO_TRY_STATUS(not_being_purged(state, binding.owner));
  KELTO_TRY_STATUS(not_replayed(state, family.receipts, binding, family.kind));
  vault::VaultSession& session = KELTO_TRY(broker.active_for_owner(state, binding.owner));
  KELTO_TRY_STATUS(at_expected_version(family.version(*options.mobile_delete_records, session, binding), binding));
  return (state.*family.grants).prepare_kind(binding, family.kind, options.session.clock(), options.entropy);
}

Result<MobileDeleteStatus> execute_record_grant(CredentialBroker& broker, const CredentialBrokerOptions& options,
                                                const RecordFamily& family, std::string_view grant_id,
                                                const MobileDeleteBinding& binding,
                                                const std::atomic<bool>& cancelled) {
  if (broker.closed() || is_set(cancelled)) return fail(kEntryCancelled);
  KELTO_TRY_STATUS(binding.validate());
  auto locked = KELTO_TRY(broker.state().lock(kRevocationStorageUnavailable));
  BrokerState& state = *locked;
  KELTO_TRY_STATUS((state.*family.grants).consume_kind(grant_id, binding, family.kind, options.session.clock()));
  KELTO_TRY_STATUS(not_being_purged(state, binding.owner));
  KELTO_TRY_STATUS(not_replayed(state, family.receipts, binding, family.kind));
  auto& records = *options.mobile_delete_records;
  {
    vault::VaultSession& session = KELTO_TRY(broker.active_for_owner(state, binding.owner));
    KELTO_TRY_STATUS(at_expected_version(family.version(records, session, binding), binding));
  }
  if (is_set(cancelled)) return fail(kEntryCancelled);
  auto* journals = KELTO_TRY(journals_of(state));
  const auto row = KELTO_TRY(binding.row_for_kind(family.kind));
  KELTO_TRY_STATUS(journals->receipts(family.receipts).accept_kind(row, family.kind));

  vault::VaultSession& session = KELTO_TRY(broker.active_for_owner(state, binding.owner));
  if (auto destroyed = family.destroy(records, session, binding); !destroyed) {
    // The receipt stays accepted; a later status query closes it once the
    // record is gone.
    return MobileDeleteStatus{binding.request_id, "pending", destroyed.error().code()};
  }
  journals = KELTO_TRY(journals_of(state));
  KELTO_TRY_STATUS(journals->receipts(family.receipts).complete(row.request_digest));
  return MobileDeleteStatus{binding.request_id, "deleted", "credential_deleted"};
}

// A contact or structured request: pending while the record is there in
// any version; once it is gone the receipt is closed.
Result<MobileDeleteStatus> record_status(CredentialBroker& broker, const CredentialBrokerOptions& options,
                                         const RecordFamily& family, const MobileDeleteBinding& binding) {
  KELTO_TRY_STATUS(binding.validate());
  auto locked = KELTO_TRY(broker.state().lock(kRevocationStorageUnavailable));
  BrokerState& state = *locked;
  auto* journals = KELTO_TRY(journals_of(state));
  const auto row = KELTO_TRY(binding.row_for_kind(family.kind));
  const lifecycle::RecordStillExists still_exists = [&]() -> Result<bool> {
    vault::VaultSession& session = KELTO_TRY(broker.active_for_owner(state, binding.owner));
    const auto current = KELTO_TRY(family.version(*options.mobile_delete_records, session, binding));
    return current.has_value();
  };
  return lifecycle::record_delete_status(journals, family.receipts, row, family.kind, binding.request_id,
                                         still_exists);
}

}  // namespace

Result<std::string> CredentialBroker::prepare_mobile_contact_delete_grant(MobileDeleteBinding binding) {
  return prepare_record_grant(*this, options_, kContacts, binding);
}

Result<std::string> CredentialBroker::prepare_mobile_structured_delete_grant(MobileDeleteBinding binding,
                                                                             std::size_t category) {
  const auto family = KELTO_TRY(structured_family(category));
  return prepare_record_grant(*this, options_, family, binding);
}

Result<MobileDeleteStatus> CredentialBroker::execute_mobile_contact_delete_grant(std::string_view grant_id,
                                                                                 MobileDeleteBinding binding,
                                                                                 const std::atomic<bool>& cancelled) {
  return execute_record_grant(*this, options_, kContacts, grant_id, binding, cancelled);
}

Result<MobileDeleteStatus> CredentialBroker::execute_mobile_structured_delete_grant(
    std::string_view grant_id, MobileDeleteBinding binding, std::size_t category, const std::atomic<bool>& cancelled) {
  const auto family = KELTO_TRY(structured_family(category));
  return execute_record_grant(*this, options_, family, grant_id, binding, cancelled);
}

// ---- status of a phone's request

Result<MobileDeleteStatus> CredentialBroker::mobile_delete_status(MobileDeleteBinding binding) {
  KELTO_TRY_STATUS(binding.validate());
  auto locked = KELTO_TRY(state_.lock(kRevocationStorageUnavailable));
  BrokerState& state = *locked;
  const auto* journals = KELTO_TRY(journals_of(state));
  const auto row = KELTO_TRY(binding.row_for_kind("password"));
  return lifecycle::password_delete_status(journals, row, binding.request_id);
}

Result<MobileDeleteStatus> CredentialBroker::mobile_contact_delete_status(MobileDeleteBinding binding) {
  return record_status(*this, options_, kContacts, binding);
}

Result<MobileDeleteStatus> CredentialBroker::mobile_structured_delete_status(MobileDeleteBinding binding,
                                                                             std::size_t category) {
  const auto family = KELTO_TRY(structured_family(category));
  return record_status(*this, options_, family, binding);
}

}  // namespace kelto::credentials
