#pragma once

// Where a saved login's password-change binding lives beside the login, and
// how the bindings go when their login is forgotten or their owner's
// profile is purged. A binding's key mirrors its account's key with the
// "accounts" folder replaced, so the account key alone finds it and no
// binding can outlive the login it belongs to.
//
// Every function works on an open session; callers hold the broker's state
// lock. Nothing is retried here.
//
// Reason codes: "credential_binding_invalid", "credential_catalog_limit",
// "credential_profile_purge_pending", the session's.

#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::password_change_binding {

inline constexpr std::size_t kMaxOwnerBindings = 1024;

// "profiles/P/owners/O/accounts/ID" -> "profiles/P/owners/O/password-change-bindings/ID".
[[nodiscard]] Result<std::string> binding_path_from_account(std::string_view account_key);
// "profiles/P/owners/O/accounts" -> "profiles/P/owners/O/password-change-bindings".
[[nodiscard]] Result<std::string> binding_prefix_from_accounts(std::string_view accounts_prefix);

// The owner's binding keys in the listed order.
[[nodiscard]] Result<std::vector<std::string>> owner_binding_paths(vault::VaultSession& session,
                                                                   std::string_view accounts_prefix);
[[nodiscard]] Result<bool> owner_bindings_absent(vault::VaultSession& session, std::string_view accounts_prefix);

// Destroys one key with every version; a destroy that reported an error
// counts as done when the key is gone afterwards.
[[nodiscard]] Status destroy_binding_key(vault::VaultSession& session, std::string_view key);

// Every binding of the owner, in list order; bindings still listed
// afterwards are "credential_profile_purge_pending".
[[nodiscard]] Status destroy_owner_bindings(vault::VaultSession& session, std::string_view accounts_prefix);
// The login's binding, if it has one.
[[nodiscard]] Status destroy_for_account_path(vault::VaultSession& session, std::string_view account_key);

}  // namespace kelto::credentials::password_change_binding
