// Edits of an existing saved login: a new label written at once, and the
// tickets that re-enter its secret or move it to another destination
// through the enrollment window.

#include <string>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";

// The session, the profile's fence, the record and the version the caller
// saw; called with the state lock held.
Result<records::VersionedRecord> current_record(CredentialBroker& broker, BrokerState& state,
                                                       const CredentialOwner& owner, std::string_view account_ref,
                                                       std::uint64_t expected_version) {
  vault::VaultSession& session = KELTO_TRY(broker.active_for_owner(state, owner));
  auto read = KELTO_TRY(records::read(session, owner, account_ref));
  if (read.version != expected_version) return fail("credential_version_conflict");
  return read;
}

}  // namespace

Result<AccountSummary> CredentialBroker::rename_account(const CredentialOwner& owner, std::string_view account_ref,
                                                        std::uint64_t expected_version, std::string_view label) {
  // The label is judged in bytes: what is stored and shown is its UTF-8.
  if (label.empty() || label.size() > kMaxAccountLabelBytes || unsafe_credential_presentation(label)) {
    return fail("credential_label_invalid");
  }
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  BrokerState& state = *locked;
  KELTO_TRY_STATUS(cancel_admitted_chrome_use(owner, account_ref));
  auto read = KELTO_TRY(current_record(*this, state, owner, account_ref, expected_version));
  CredentialRecord& record = read.data;
  record.account_label = std::string(label);
  record.operation_id = KELTO_TRY(fresh_id());
  // The lock stays held through the write and its read-back, so nothing
  // sees the record between the version check and the write.
  const std::uint64_t version = KELTO_TRY(records::save_verified(*state.session, record, expected_version));
  // A use prepared under the old label must not run after the rename.
  std::erase_if(state.prepared_uses, [&](const auto& entry) {
    return entry.second.owner == owner && entry.second.account_ref == account_ref;
  });
  return record.summary(version);
}

Result<std::string> CredentialBroker::prepare_update(const CredentialOwner& owner, std::string_view account_ref,
                                                     std::uint64_t expected_version) {
  Destination destination;
  std::string label;
  {
    auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
    BrokerState& state = *locked;
    KELTO_TRY_STATUS(cancel_admitted_chrome_use(owner, account_ref));
    auto read = KELTO_TRY(current_record(*this, state, owner, account_ref, expected_version));
    // Older versions still hold the previous secret; a new one is not
    // typed in while they remain.
    if (read.data.cleanup_pending) {
      const std::string path = KELTO_TRY(records::path(owner, account_ref));
      if (!state.session->destroy_versions(path, read.version)) return fail("credential_cleanup_pending");
    }
    destination = std::move(read.data.destination);
    label = std::move(read.data.account_label);
    // The rest of the record, its secrets among them, is wiped here.
  }
  return prepare_enrollment(owner, destination, label,
                            enrollment::ExistingAccount{std::string(account_ref), expected_version});
}

Result<std::string> CredentialBroker::prepare_rebind(const CredentialOwner& owner, std::string_view account_ref,
                                                     std::uint64_t expected_version, const Destination& destination) {
  std::string label;
  {
    auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
    auto read = KELTO_TRY(current_record(*this, *locked, owner, account_ref, expected_version));
    label = std::move(read.data.account_label);
  }
  // The lock is free in between: preparation checks the record again, and
  // the mark is set only on a ticket that is still pending.
  std::string handle = KELTO_TRY(prepare_enrollment(
      owner, destination, label, enrollment::ExistingAccount{std::string(account_ref), expected_version}));
  KELTO_TRY_STATUS(set_enrollment_rebind(handle));
  return handle;
}

}  // namespace kelto::credentials
