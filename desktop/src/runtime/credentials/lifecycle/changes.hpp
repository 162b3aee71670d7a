#pragma once

// Revoking, deleting and enabling saved logins: the intent is journaled
// before the secret store is touched and removed only after the change is
// known to be in the store, so a crash at any step leaves work the next
// activation finishes. A login with recorded work is fenced in memory: the
// broker's other operations treat it as revoked until its work ends.
//
// Reason codes: "credential_revocation_storage_unavailable",
// "credential_version_conflict", "credential_rotation_forget_confirmation_required",
// "credential_owner_invalid", "credential_record_invalid",
// "credential_entry_presentation_invalid", the record storage's and the
// session's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/lifecycle/revocation_intent.hpp"
#include "runtime/credentials/password_change_binding/bindings.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {
struct BrokerState;
}  // namespace kelto::credentials

namespace kelto::credentials::lifecycle {

// The answer of every lifecycle change and status query.
struct LifecycleReceipt {
  std::string account_ref;
  std::string operation_id;
  std::string status;
  std::string reason_code;
  std::optional<std::uint64_t> version;

  friend bool operator==(const LifecycleReceipt&, const LifecycleReceipt&) = default;

  // An object value, so its text lists the keys sorted.
  [[nodiscard]] json::Value to_value() const;
};

// Destroys the password-change binding filed under a login's account path.
using BindingDestroyer = Status (*)(vault::VaultSession& session, std::string_view account_path);

// Applies one recorded intent to the store: the record's new version for a
// revocation that left a record (the version read when it was already
// applied), none for a deletion or a revocation of a login that is gone.
// A deletion always disables the record first, so one cut short leaves a
// revoked login, never an enabled one.
[[nodiscard]] Result<std::optional<std::uint64_t>> apply_intent(
    vault::VaultSession& session, const RevocationIntent& intent,
    BindingDestroyer destroy_binding = password_change_binding::destroy_for_account_path);

// What the forget-rotation confirmation of a pending deletion shows:
// "<account label> at <destination label>", at most 512 bytes and without a
// control character, else "credential_entry_presentation_invalid".
[[nodiscard]] Result<std::string> deletion_confirmation_label(std::string_view account_label,
                                                              std::string_view destination_label);

// Fences the login and drops its prepared uses and enrollment tickets.
// Called with the state lock held.
[[nodiscard]] Status fence(BrokerState& state, const CredentialOwner& owner, std::string_view account_ref);

// The receipt of an intent: success without a failure code, else the
// pending, review or confirmation status the code calls for.
[[nodiscard]] LifecycleReceipt receipt(const RevocationIntent& intent, std::optional<std::string_view> failure,
                                       std::optional<std::uint64_t> version);

}  // namespace kelto::credentials::lifecycle
