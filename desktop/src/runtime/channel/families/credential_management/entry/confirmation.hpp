#pragma once

// Asking the person on the main thread while the connection's thread waits:
// the waiting side looks at the answer, the request's lifetime, the
// session's stop and the deadline at every poll, and sets the lifetime flag
// when it gives up so that the dialog and every other part of the request
// stop too. A late answer is discarded.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/channel/families/credential_management/entry/context.hpp"
#include "runtime/credentials/lifecycle/changes.hpp"
#include "runtime/credentials/lifecycle/profile_purge.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::runtime_control::management::confirmation {

// Deleting a login, or purging a profile, would forget a rotation.
struct ForgetRotation {
  std::string label;
};
struct BrowserReset {};
// The two texts of a password-change or password-service enrollment
// preflight.
struct PasswordServiceDecision {
  std::string first_line;
  std::string second_line;
  bool change = false;
};
// The two texts of a password-change recovery preflight (the account's
// label and the service's address), which the dialog, like the decision's,
// shows only when both can be presented.
struct PasswordChangeRecovery {
  std::string first_line;
  std::string second_line;
};
// An agent run's prepared sign-in that the person must allow, named by the
// saved login's labels.
struct SignInUse {
  std::string account_label;
  std::string destination_label;
};
// An autofill an agent run prepared, which the person allows before it
// runs: what is used and where.
struct AgentUse {
  std::string account_label;
  std::string destination_label;
};
using ConfirmationAction =
    std::variant<ForgetRotation, BrowserReset, PasswordServiceDecision, PasswordChangeRecovery, SignInUse, AgentUse>;

// What a profile purge's forget-rotation prompt names.
inline constexpr std::string_view kProfileLabel = "the selected KELTO profile";

// The person's answer; "credential_entry_cancelled" (cancelled, stopping,
// past the deadline) or "credential_entry_native_unavailable" (no event
// loop, the job not posted, the dialog gone without an answer).
[[nodiscard]] Result<bool> request_native_confirmation(EntryContext& context, ConfirmationAction action,
                                                       const Lifetime& lifetime);

// The broker's delete, and only when its receipt asks for it the label, the
// dialog and the completion with the answer.
[[nodiscard]] Result<credentials::lifecycle::LifecycleReceipt> delete_account(EntryContext& context,
                                                                             const credentials::CredentialOwner& owner,
                                                                             std::string_view account_ref,
                                                                             std::uint64_t expected_version,
                                                                             const Lifetime& lifetime);
[[nodiscard]] Result<credentials::lifecycle::ProfilePurgeReceipt> purge_profile(
    EntryContext& context, const credentials::CredentialOwner& owner, const Lifetime& lifetime);

}  // namespace kelto::runtime_control::management::confirmation
