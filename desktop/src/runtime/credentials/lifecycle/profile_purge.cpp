#include "runtime/credentials/lifecycle/profile_purge.hpp"

#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::credentials::lifecycle::profile_purge {

Result<bool> apply(vault::VaultSession&, const ProfilePurgeIntent&) { return fail("credential_profile_purge_pending"); }

Status finish(BrokerState&, const ProfilePurgeIntent&) { return fail(kRevocationStorageUnavailable); }

}  // namespace kelto::credentials::lifecycle::profile_purge
