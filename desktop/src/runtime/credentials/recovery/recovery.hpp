#pragma once

// Account recovery: a login left blocked by an interrupted password rotation
// or by secret-store versions that should have been destroyed is moved
// forward using only what is stored, never by contacting its destination.
// The lifecycle's status says what blocks the login; recovery performs the
// one step the stored state allows and answers the status after it:
//
//   open rotation, "prepared"                 abort (the candidate was never sent)
//   open rotation, "candidate_verified"       promote, then clean up
//   open rotation, "promoted_cleanup_pending" clean up
//   open rotation, any other phase            nothing: only a verified sign-in
//                                             settles it
//   clean-up pending                          destroy the versions below the
//                                             caller's version
//   anything else                             nothing, and no lock is taken
//
// The rotation is read under the state lock and the lock is released before
// the step, which takes it again and re-checks version and transaction, so a
// change in between fails the step instead of acting on stale data. Version
// clean-up holds the lock throughout.
//
// Reason codes: "credential_version_conflict", "credential_rotation_missing",
// "credential_owner_unavailable", "credential_use_in_progress",
// "credential_vault_session_unavailable", "credential_profile_revoked", and
// those of the status query, the rotation steps and record storage.

#include <cstdint>
#include <functional>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/credentials/lifecycle/changes.hpp"
#include "runtime/credentials/rotation/rotation.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::recovery {

// The login's recovery status at a record version, asked with no lock held.
using StatusQuery = std::function<Result<lifecycle::LifecycleReceipt>(std::uint64_t version)>;

[[nodiscard]] Result<lifecycle::LifecycleReceipt> recover_account(rotation::RotationBroker& broker,
                                                                  const StatusQuery& status,
                                                                  const CredentialOwner& owner,
                                                                  std::string_view reference,
                                                                  std::uint64_t expected_version);

}  // namespace kelto::credentials::recovery
