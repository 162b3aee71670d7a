#include "runtime/credentials/password_change_binding/bindings.hpp"

#include <set>

#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials::password_change_binding {

namespace {

constexpr std::string_view kBindingInvalid = "credential_binding_invalid";
constexpr std::string_view kBindingFolder = "password-change-bindings";

}  // namespace

Result<std::string> binding_prefix_from_accounts(std::string_view accounts_prefix) {
  // "profiles" / P / "owners" / O / "accounts", nothing more or less.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = accounts_prefix.find('/', start);
    parts.push_back(accounts_prefix.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 5 || parts[0] != "profiles" || !lower_hex_id(parts[1]) || parts[2] != "owners" ||
      !lower_hex_id(parts[3]) || parts[4] != "accounts") {
    return fail(kBindingInvalid);
  }
  std::string folder(accounts_prefix.substr(0, accounts_prefix.size() - parts[4].size()));
  folder += kBindingFolder;
  return folder;
}

Result<std::string> binding_path_from_account(std::string_view account_key) {
  const auto slash = account_key.rfind('/');
  if (slash == std::string_view::npos) return fail(kBindingInvalid);
  const auto id = account_key.substr(slash + 1);
  if (!lower_hex_id(id)) return fail(kBindingInvalid);
  auto folder = KELTO_TRY(binding_prefix_from_accounts(account_key.substr(0, slash)));
  folder.push_back('/');
  folder += id;
  return folder;
}

Result<std::vector<std::string>> owner_binding_paths(vault::VaultSession& session,
                                                     std::string_view accounts_prefix) {
  const auto folder = KELTO_TRY(binding_prefix_from_accounts(accounts_prefix));
  const auto names = KELTO_TRY(session.list(folder));
  if (names.size() > kMaxOwnerBindings) return fail("credential_catalog_limit");
  std::set<std::string_view> seen;
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) {
    // A sub-folder lists with its trailing "/", so it fails here too.
    if (!lower_hex_id(name) || !seen.insert(name).second) return fail(kBindingInvalid);
    paths.push_back(folder + "/" + name);
  }
  return paths;
}

Result<bool> owner_bindings_absent(vault::VaultSession& session, std::string_view accounts_prefix) {
  return KELTO_TRY(owner_binding_paths(session, accounts_prefix)).empty();
}

Status destroy_binding_key(vault::VaultSession& session, std::string_view key) {
  if (!KELTO_TRY(session.metadata_exists(key))) return ok();
  auto destroyed = session.destroy(key);
  if (destroyed) return ok();
  // The reply may be lost after the store removed the key.
  auto still_there = session.metadata_exists(key);
  if (still_there && !*still_there) return ok();
  return destroyed;
}

Status destroy_owner_bindings(vault::VaultSession& session, std::string_view accounts_prefix) {
  for (const auto& key : KELTO_TRY(owner_binding_paths(session, accounts_prefix))) {
    KELTO_TRY_STATUS(destroy_binding_key(session, key));
  }
  const auto folder = KELTO_TRY(binding_prefix_from_accounts(accounts_prefix));
  if (!KELTO_TRY(session.list(folder)).empty()) return fail("credential_profile_purge_pending");
  return ok();
}

Status destroy_for_account_path(vault::VaultSession& session, std::string_view account_key) {
  const auto key = KELTO_TRY(binding_path_from_account(account_key));
  return destroy_binding_key(session, key);
}

}  // namespace kelto::credentials::password_change_binding
