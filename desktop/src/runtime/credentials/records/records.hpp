#pragma once

// Saved-login records in the secret store: the only code that turns an
// owner and an account reference into a key, reads a record with its
// version, and writes one. Every write is a check-and-set on the version the
// caller read, proved by a read-back that must show exactly the written
// record at the next version: a concurrent writer outside the broker is
// caught by one or the other, and a reply lost after the store applied the
// write still counts as done. Callers hold the broker's state lock; nothing
// here locks or retries.
//
// Reason codes: "credential_reference_invalid", "credential_owner_invalid",
// "credential_not_found", "credential_record_invalid",
// "credential_version_conflict", "credential_vault_outcome_unknown", the
// record's own (types/record.hpp) and the session's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/credentials/types/record.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::records {

// The record with the store's current version of its key; the record's
// `cleanup_pending` tells whether versions it names for destruction remain.
using VersionedRecord = vault::Versioned<CredentialRecord>;

// The owner's prefix + "/" + the reference (64 lower-case hex): 219
// characters.
[[nodiscard]] Result<std::string> path(const CredentialOwner& owner, std::string_view reference);

[[nodiscard]] Result<VersionedRecord> read(vault::VaultSession& session, const CredentialOwner& owner,
                                           std::string_view reference);

// The record stored at a key as it is, none when nothing is: for callers
// that hold a key rather than an owner and check what they find themselves.
[[nodiscard]] Result<std::optional<VersionedRecord>> read_key(vault::VaultSession& session, std::string_view key);

// Writes `record` (under its own owner and `credential_id`) over the version
// the caller read; gives the new version, always expected + 1.
[[nodiscard]] Result<std::uint64_t> save_verified(vault::VaultSession& session, const CredentialRecord& record,
                                                  std::uint64_t expected_version);

}  // namespace kelto::credentials::records
