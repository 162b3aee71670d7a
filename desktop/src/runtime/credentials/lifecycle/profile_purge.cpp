#include "runtime/credentials/lifecycle/profile_purge.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/mobile_delete_receipts.hpp"
#include "runtime/credentials/password_change_binding/bindings.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials::lifecycle {

json::Value ProfilePurgeReceipt::to_value() const {
  json::Value out = json::Object{};
  out.push("observationProtectionRetained", observation_protection_retained);
  out.push("operationId", operation_id);
  out.push("reasonCode", reason_code);
  out.push("status", status);
  return out;
}

}  // namespace kelto::credentials::lifecycle

namespace kelto::credentials::lifecycle::profile_purge {

namespace {

constexpr std::string_view kRecordInvalid = "credential_record_invalid";
constexpr std::string_view kPurgePending = "credential_profile_purge_pending";
constexpr std::string_view kConfirmationRequired = "credential_rotation_forget_confirmation_required";

using RemoveEntry = std::function<Status(const std::string& key, std::string_view name)>;

Status all_names_valid(const std::vector<std::string>& names, std::string_view bad_name) {
  for (const auto& name : names) {
    if (!lower_hex_id(name)) return fail(bad_name);
  }
  return ok();
}

// Empties one family folder in passes of at most `pass` names. Each pass
// lists the folder again and checks every listed name before it deletes
// one; a name listed again after its deletion means another writer is
// putting records back, which no number of passes would outrun.
Status delete_in_passes(vault::VaultSession& session, const std::string& folder, std::size_t pass,
                        std::string_view bad_name, const RemoveEntry& remove) {
  std::set<std::string, std::less<>> removed;
  for (;;) {
    const auto names = KELTO_TRY(session.list(folder));
    if (names.empty()) return ok();
    KELTO_TRY_STATUS(all_names_valid(names, bad_name));
    const std::size_t count = std::min(pass, names.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (!removed.insert(names[i]).second) return fail(kPurgePending);
      KELTO_TRY_STATUS(remove(folder + "/" + names[i], names[i]));
    }
  }
}

Status destroy_record(vault::VaultSession& session, const std::string& key, std::string_view) {
  return session.destroy(key);
}

Result<bool> lists_anything(vault::VaultSession& session, const std::string& folder) {
  return !KELTO_TRY(session.list(folder)).empty();
}

Status purge_owner(vault::VaultSession& session, const std::string& owner_key, bool confirmed) {
  const std::string accounts = owner_key + "/accounts";
  const RemoveEntry destroy = [&](const std::string& key, std::string_view name) {
    return destroy_record(session, key, name);
  };
  // Nothing of the owner goes while one listed login name is malformed.
  KELTO_TRY_STATUS(all_names_valid(KELTO_TRY(session.list(accounts)), kRecordInvalid));
  const auto bindings = KELTO_TRY(password_change_binding::binding_prefix_from_accounts(accounts));
  KELTO_TRY_STATUS(delete_in_passes(session, bindings, password_change_binding::kMaxOwnerBindings,
                                    "credential_binding_invalid", [&](const std::string& key, std::string_view) {
                                      return password_change_binding::destroy_binding_key(session, key);
                                    }));
  KELTO_TRY_STATUS(session.destroy(owner_key + "/command-network/catalog"));
  KELTO_TRY_STATUS(delete_in_passes(session, accounts, kRecordPass, kRecordInvalid,
                                    [&](const std::string& key, std::string_view name) -> Status {
                                      if (!confirmed) KELTO_TRY_STATUS(ensure_no_rotation(session, accounts, name));
                                      return session.destroy(key);
                                    }));
  KELTO_TRY_STATUS(delete_in_passes(session, owner_key + "/contacts", kRecordPass, kRecordInvalid, destroy));
  for (const auto category : kStructuredKinds) {
    KELTO_TRY_STATUS(delete_in_passes(session, owner_key + "/autofill/" + std::string(category), kRecordPass,
                                      kRecordInvalid, destroy));
  }
  return delete_in_passes(session, owner_key + "/password-imports", kImportPass, kRecordInvalid, destroy);
}

// Whether the owner still holds anything the purge deletes; its exposure
// entries are reported through `exposures`.
Status verify_owner(vault::VaultSession& session, const std::string& owner_key, bool& exposures) {
  if (KELTO_TRY(session.metadata_exists(owner_key + "/command-network/catalog"))) return fail(kPurgePending);
  const std::string accounts = owner_key + "/accounts";
  if (KELTO_TRY(lists_anything(session, accounts))) return fail(kPurgePending);
  if (!KELTO_TRY(password_change_binding::owner_bindings_absent(session, accounts))) return fail(kPurgePending);
  if (KELTO_TRY(lists_anything(session, owner_key + "/contacts"))) return fail(kPurgePending);
  for (const auto category : kStructuredKinds) {
    if (KELTO_TRY(lists_anything(session, owner_key + "/autofill/" + std::string(category)))) {
      return fail(kPurgePending);
    }
  }
  if (KELTO_TRY(lists_anything(session, owner_key + "/password-imports"))) return fail(kPurgePending);
  if (KELTO_TRY(lists_anything(session, owner_key + "/exposures"))) exposures = true;
  return ok();
}

ProfilePurgeReceipt pending(const ProfilePurgeIntent& intent, std::string_view code) {
  return ProfilePurgeReceipt{intent.operation_id, "credentials_deletion_pending", std::string(code), true};
}

}  // namespace

Result<std::vector<std::string>> owned_directories(vault::VaultSession& session, std::string_view profile_prefix) {
  auto entries = KELTO_TRY(session.list(profile_prefix));
  if (entries.size() > kMaxOwners) return fail("credential_catalog_limit");
  for (auto& entry : entries) {
    if (entry.size() != kIdLength + 1 || entry.back() != '/') return fail(kRecordInvalid);
    entry.pop_back();
    if (!lower_hex_id(entry)) return fail(kRecordInvalid);
  }
  return entries;
}

Status ensure_no_rotation(vault::VaultSession& session, std::string_view accounts_key, std::string_view reference) {
  if (!lower_hex_id(reference)) return fail(kRecordInvalid);
  std::string key(accounts_key);
  key.push_back('/');
  key += reference;
  const auto found = KELTO_TRY(records::read_key(session, key));
  if (!found) return fail(kConfirmationRequired);
  const CredentialRecord& record = found->data;
  KELTO_TRY_STATUS(record.validate(record.owner, reference));
  // A login filed under another owner's folder is not this purge's to judge.
  if (KELTO_TRY(records::path(record.owner, reference)) != key) return fail("credential_owner_invalid");
  if (record.rotation) return fail(kConfirmationRequired);
  return ok();
}

Result<bool> apply(vault::VaultSession& session, const ProfilePurgeIntent& intent) {
  if (!intent.valid()) return fail(kRevocationStorageUnavailable);
  const std::string profile_key = "profiles/" + intent.profile_hash;
  const std::string prefix = profile_key + "/owners/";
  const bool confirmed = intent.confirmed_forget_rotation;
  const auto owners = KELTO_TRY(owned_directories(session, prefix));
  if (!confirmed) {
    // Every listed login is read before anything is deleted.
    for (const auto& owner : owners) {
      const std::string accounts = prefix + owner + "/accounts";
      for (const auto& reference : KELTO_TRY(session.list(accounts))) {
        KELTO_TRY_STATUS(ensure_no_rotation(session, accounts, reference));
      }
    }
  }
  for (const auto& owner : owners) KELTO_TRY_STATUS(purge_owner(session, prefix + owner, confirmed));
  KELTO_TRY_STATUS(session.destroy(profile_key + "/browser-continuity/key"));
  bool exposures = false;
  for (const auto& owner : KELTO_TRY(owned_directories(session, prefix))) {
    KELTO_TRY_STATUS(verify_owner(session, prefix + owner, exposures));
  }
  return exposures;
}

Status finish(BrokerState& state, const ProfilePurgeIntent& intent) {
  if (!state.journals) return fail(kRevocationStorageUnavailable);
  RevocationStore& journals = *state.journals;
  for (const auto& head : KELTO_TRY(journals.heads())) {
    if (head.profile_hash != intent.profile_hash) continue;
    if (!journals.finish(head)) return fail(kRevocationStorageUnavailable);
  }
  for (const auto family : {ReceiptFamily::password, ReceiptFamily::contact, ReceiptFamily::structured}) {
    KELTO_TRY_STATUS(journals.receipts(family).remove_profile(intent.profile_hash));
  }
  if (!journals.profile_purges().finish(intent)) return fail(kRevocationStorageUnavailable);
  state.mobile_login_delete_grants.remove_profile_hash(intent.profile_hash);
  state.mobile_contact_delete_grants.remove_profile_hash(intent.profile_hash);
  state.mobile_structured_delete_grants.remove_profile_hash(intent.profile_hash);
  return ok();
}

Result<ProfilePurgeReceipt> execute(BrokerState& state, const ProfilePurgeIntent& intent,
                                    std::optional<std::string_view> deferred) {
  if (deferred) return pending(intent, *deferred);
  if (!state.session) return pending(intent, "credential_vault_session_unavailable");
  auto exposures = apply(*state.session, intent);
  if (!exposures) return pending(intent, exposures.error().code());
  KELTO_TRY_STATUS(finish(state, intent));
  return ProfilePurgeReceipt{intent.operation_id, "credentials_deleted", "credential_profile_deleted", *exposures};
}

}  // namespace kelto::credentials::lifecycle::profile_purge
