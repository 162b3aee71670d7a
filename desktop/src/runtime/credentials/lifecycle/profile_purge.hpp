#pragma once

// Purging every credential record of one agent profile: journaled first,
// applied idempotently, verified, and only then finished. Running a purge
// again after a crash is harmless: it deletes only what is there and ends
// with a verification pass.
//
// A purge never wedges on a large owner: each family of records is deleted
// in passes of at most its limit of names (1,024; 256 password-import
// receipts), listing again until the family is empty, with every listed name
// checked before a pass deletes anything.
//
// Reason codes: "credential_revocation_storage_unavailable",
// "credential_profile_purge_pending", "credential_catalog_limit",
// "credential_record_invalid", "credential_owner_invalid",
// "credential_rotation_forget_confirmation_required",
// "credential_vault_session_unavailable", the bindings', the session's and
// the record's.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/lifecycle/profile_purge_store.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {
struct BrokerState;
}  // namespace kelto::credentials

namespace kelto::credentials::lifecycle {

// The answer of a purge.
struct ProfilePurgeReceipt {
  std::string operation_id;
  std::string status;
  std::string reason_code;
  bool observation_protection_retained = true;

  friend bool operator==(const ProfilePurgeReceipt&, const ProfilePurgeReceipt&) = default;

  // An object value, so its text lists the keys sorted.
  [[nodiscard]] json::Value to_value() const;
};

// The command-network entries a purge cancels and deletes. Nothing of that
// kind is stored yet, so the defaults have nothing to do.
class ProfileNetworkEntries {
 public:
  virtual ~ProfileNetworkEntries() = default;
  // The provider editor tickets of the profile.
  virtual void cancel_profile_network_entries(std::string_view /*profile_id*/) {}
  // The profile's stored command-network key records.
  [[nodiscard]] virtual Status delete_profile_network_keys(BrokerState& /*state*/, std::string_view /*profile_id*/) {
    return ok();
  }
};

}  // namespace kelto::credentials::lifecycle

namespace kelto::credentials::lifecycle::profile_purge {

inline constexpr std::size_t kMaxOwners = 1024;
// The most names one pass of a family deletes.
inline constexpr std::size_t kRecordPass = 1024;
inline constexpr std::size_t kImportPass = 256;

using lifecycle::profile_hash;

// The owner directory names under "profiles/P/owners/".
[[nodiscard]] Result<std::vector<std::string>> owned_directories(vault::VaultSession& session,
                                                                 std::string_view profile_prefix);

// Fails with "credential_rotation_forget_confirmation_required" when the
// listed login is gone or has a password rotation under way.
[[nodiscard]] Status ensure_no_rotation(vault::VaultSession& session, std::string_view accounts_key,
                                        std::string_view reference);

// Deletes everything the intent covers and verifies it; whether any owner
// of the profile still has exposure entries.
[[nodiscard]] Result<bool> apply(vault::VaultSession& session, const ProfilePurgeIntent& intent);

// Drops the profile's pending revocations, receipts, the intent and the
// profile's phone delete grants. Called with the state lock held.
[[nodiscard]] Status finish(BrokerState& state, const ProfilePurgeIntent& intent);

// Applies and finishes the intent unless `deferred` says why it must wait;
// a failed apply is a pending receipt, a failed finish the operation's code.
[[nodiscard]] Result<ProfilePurgeReceipt> execute(BrokerState& state, const ProfilePurgeIntent& intent,
                                                  std::optional<std::string_view> deferred);

}  // namespace kelto::credentials::lifecycle::profile_purge
