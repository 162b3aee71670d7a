#include "runtime/credentials/records/records.hpp"

#include <limits>

#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/vault/typed_records.hpp"

namespace kelto::credentials::records {

namespace {

// What a read-back must show of the written record. The schema version, the
// reference and the owner are bound by the key and by validation already.
bool stored_as_written(const CredentialRecord& stored, const CredentialRecord& written) {
  return stored.operation_id == written.operation_id && stored.consent_version == written.consent_version &&
         stored.generation == written.generation && stored.destination == written.destination &&
         stored.account_label == written.account_label && stored.binding_revision == written.binding_revision &&
         stored.requires_attention == written.requires_attention &&
         stored.cleanup_through == written.cleanup_through && stored.username == written.username &&
         stored.password == written.password && stored.enabled == written.enabled &&
         stored.rotation == written.rotation;
}

}  // namespace

Result<std::string> path(const CredentialOwner& owner, std::string_view reference) {
  if (!lower_hex_id(reference)) return fail("credential_reference_invalid");
  auto prefix = KELTO_TRY(owner.prefix());
  prefix.push_back('/');
  prefix.append(reference);
  return prefix;
}

Result<std::optional<VersionedRecord>> read_key(vault::VaultSession& session, std::string_view key) {
  return session.read<CredentialRecord>(key);
}

Result<VersionedRecord> read(vault::VaultSession& session, const CredentialOwner& owner, std::string_view reference) {
  const auto key = KELTO_TRY(path(owner, reference));
  auto found = KELTO_TRY(session.read<CredentialRecord>(key));
  if (!found) return fail("credential_not_found");
  VersionedRecord& versioned = *found;
  KELTO_TRY_STATUS(versioned.data.validate(owner, reference));
  if (versioned.version == 0) return fail("credential_record_invalid");
  versioned.data.cleanup_pending = false;
  if (!versioned.data.cleanup_through) return std::move(versioned);
  const std::uint64_t through = *versioned.data.cleanup_through;
  if (through == 0 || through >= versioned.version) return fail("credential_record_invalid");
  const bool destroyed = KELTO_TRY(session.versions_destroyed_through(key, versioned.version, through));
  versioned.data.cleanup_pending = !destroyed;
  return std::move(versioned);
}

Result<std::uint64_t> save_verified(vault::VaultSession& session, const CredentialRecord& record,
                                    std::uint64_t expected_version) {
  if (expected_version == std::numeric_limits<std::uint64_t>::max()) return fail("credential_version_conflict");
  if (record.cleanup_through && (*record.cleanup_through == 0 || *record.cleanup_through > expected_version)) {
    return fail("credential_record_invalid");
  }
  KELTO_TRY_STATUS(record.validate(record.owner, record.credential_id));
  const auto key = KELTO_TRY(path(record.owner, record.credential_id));

  // The write's answer alone does not decide: a reply lost after the store
  // applied the write still shows up in the read-back.
  const auto written = session.write(key, expected_version, record);
  const auto back = read(session, record.owner, record.credential_id);
  if (back && back->version == expected_version + 1 && stored_as_written(back->data, record)) return back->version;
  if (!written) return std::unexpected(written.error());
  return fail("credential_vault_outcome_unknown");
}

}  // namespace kelto::credentials::records
