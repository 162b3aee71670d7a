#include <atomic>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/profile_purge.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

using lifecycle::ProfilePurgeIntent;
using lifecycle::ProfilePurgeReceipt;
using lifecycle::kRevocationStorageUnavailable;

constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";

// What the Chrome use cancellation leaves for the receipt: a use that had to
// be cancelled (or a poisoned lock) defers the deletion.
std::optional<std::string> deferring(const Status& cancelled_uses) {
  if (cancelled_uses) return std::nullopt;
  return cancelled_uses.error().code();
}

}  // namespace

Result<ProfilePurgeReceipt> CredentialBroker::purge_profile_credentials_cancellable(
    const CredentialOwner& owner, bool confirm_forget_rotation, const std::atomic<bool>& cancelled) {
  if (closed()) return fail(kOwnerUnavailable);
  const auto digest = KELTO_TRY(lifecycle::profile_hash(owner));
  auto locked = KELTO_TRY(state_.lock(kRevocationStorageUnavailable));
  BrokerState& state = *locked;
  if (cancelled.load(std::memory_order_acquire)) return fail("credential_entry_cancelled");
  if (!state.journals) return fail(kRevocationStorageUnavailable);
  auto& purges = state.journals->profile_purges();
  const auto held = purges.intents().find(digest);
  if (held == purges.intents().end() && purges.intents().size() >= lifecycle::ProfilePurgeStore::kMaxIntents) {
    return fail(kRevocationStorageUnavailable);
  }
  ProfilePurgeIntent intent;
  if (held != purges.intents().end()) {
    // A second start resumes the journaled purge; its confirmation can only
    // be added.
    intent = held->second;
  } else {
    intent.profile_hash = digest;
    intent.operation_id = KELTO_TRY(fresh_id(options_.entropy));
  }
  intent.confirmed_forget_rotation = intent.confirmed_forget_rotation || confirm_forget_rotation;
  // Revoked from here on, even if the journal write below fails.
  purges.intents().insert_or_assign(digest, intent);

  options_.hooks->cancel_network_keys();
  options_.profile_network_entries->cancel_profile_network_entries(owner.profile_id);
  std::erase_if(state.prepared_uses,
                [&](const auto& entry) { return entry.second.owner.profile_id == owner.profile_id; });
  std::erase_if(state.enrollments,
                [&](const auto& entry) { return entry.second.owner.profile_id == owner.profile_id; });

  KELTO_TRY_STATUS(purges.persist(intent));
  KELTO_TRY_STATUS(options_.profile_network_entries->delete_profile_network_keys(state, owner.profile_id));
  const auto deferred = deferring(cancel_admitted_chrome_profile_uses(owner.profile_id));
  return lifecycle::profile_purge::execute(state, intent, deferred);
}

Result<ProfilePurgeReceipt> CredentialBroker::complete_profile_purge_cancellable(const CredentialOwner& owner,
                                                                                 std::string_view operation_id,
                                                                                 bool proceed,
                                                                                 const std::atomic<bool>& cancelled) {
  if (closed()) return fail(kOwnerUnavailable);
  const auto digest = KELTO_TRY(lifecycle::profile_hash(owner));
  auto locked = KELTO_TRY(state_.lock(kRevocationStorageUnavailable));
  BrokerState& state = *locked;
  const bool proceed_now = proceed && !cancelled.load(std::memory_order_acquire);
  if (!state.journals) return fail(kRevocationStorageUnavailable);
  auto& purges = state.journals->profile_purges();
  const auto held = purges.intents().find(digest);
  if (held == purges.intents().end() || held->second.operation_id != operation_id ||
      held->second.confirmed_forget_rotation) {
    return fail("credential_profile_purge_changed");
  }
  ProfilePurgeIntent intent = held->second;
  if (!proceed_now) {
    KELTO_TRY_STATUS(purges.finish(intent));
    return ProfilePurgeReceipt{intent.operation_id, "credentials_deletion_cancelled",
                               "credential_profile_purge_cancelled", true};
  }
  intent.confirmed_forget_rotation = true;
  KELTO_TRY_STATUS(purges.persist(intent));
  const auto deferred = deferring(cancel_admitted_chrome_profile_uses(owner.profile_id));
  return lifecycle::profile_purge::execute(state, intent, deferred);
}

}  // namespace kelto::credentials
