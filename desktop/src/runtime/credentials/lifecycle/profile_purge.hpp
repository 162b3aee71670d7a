#pragma once

// Purging every credential record of one agent profile: journaled first,
// applied idempotently, verified, and only then finished.
//
// Reason codes: "credential_revocation_storage_unavailable",
// "credential_profile_purge_pending", "credential_catalog_limit",
// "credential_record_invalid", "credential_rotation_forget_confirmation_required",
// the session's and the record storage's.

#include <string>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/lifecycle/profile_purge_store.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {
struct BrokerState;
}  // namespace kelto::credentials

namespace kelto::credentials::lifecycle::profile_purge {

// Deletes everything the intent covers and verifies it; whether any owner
// of the profile still has exposure entries.
[[nodiscard]] Result<bool> apply(vault::VaultSession& session, const ProfilePurgeIntent& intent);

// Drops the profile's pending revocations, receipts, the intent and the
// profile's phone delete grants. Called with the state lock held.
[[nodiscard]] Status finish(BrokerState& state, const ProfilePurgeIntent& intent);

}  // namespace kelto::credentials::lifecycle::profile_purge
