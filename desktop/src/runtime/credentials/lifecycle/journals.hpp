#pragma once

// What the broker does with the credential journals: restore the exposure
// state and re-apply recorded work when a secret-store session is
// activated, and answer the queries through which other operations see
// pending lifecycle state. Every function is called with the state lock
// held.
//
// Reason codes: "credential_revocation_storage_unavailable",
// "credential_exposure_storage_unavailable", the owner's and the journals'.

#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/credentials/lifecycle/changes.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {
struct BrokerState;
}  // namespace kelto::credentials

namespace kelto::credentials::lifecycle {

// Whether the owner's profile is being purged.
[[nodiscard]] Result<bool> profile_revoked(const BrokerState& state, const CredentialOwner& owner);

// The owner's logins with recorded work, in operation id order.
[[nodiscard]] Result<std::vector<LifecycleReceipt>> pending_receipts(const BrokerState& state,
                                                                     const CredentialOwner& owner);

[[nodiscard]] Status restore_exposures(BrokerState& state, vault::VaultSession& session);
[[nodiscard]] Status reconcile_pending(BrokerState& state, vault::VaultSession& session);

}  // namespace kelto::credentials::lifecycle
