#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {

namespace {

using history::kKeyInvalid;
using history::kKeyUnavailable;
using history::kScopeInvalid;
using history::WorkspaceIdentity;

Status check_namespace(std::string_view history_namespace) {
  if (!history::is_hex64(history_namespace)) return fail(kScopeInvalid);
  return ok();
}

Status check_key(std::string_view history_namespace, std::string_view reference) {
  KELTO_TRY_STATUS(check_namespace(history_namespace));
  if (!history::is_hex64(reference)) return fail(kKeyInvalid);
  return ok();
}

}  // namespace

template <class F>
auto CredentialBroker::with_active_session(F&& body) -> decltype(body(std::declval<vault::VaultSession&>())) {
  if (closed()) return fail(kKeyUnavailable);
  auto locked = state_.lock(kKeyUnavailable);
  if (!locked) return fail(kKeyUnavailable);
  if (!(*locked)->session) return fail("credential_vault_session_unavailable");
  return body(*(*locked)->session);
}

// ---- keys and scope digests

Result<std::vector<std::string>> CredentialBroker::history_key_references(std::string_view history_namespace) {
  KELTO_TRY_STATUS(check_namespace(history_namespace));
  return with_active_session(
      [&](vault::VaultSession& session) { return history::list_references(session, history_namespace); });
}

Result<history::HistoryVaultKey> CredentialBroker::history_key_load_or_create(std::string_view history_namespace) {
  KELTO_TRY_STATUS(check_namespace(history_namespace));
  return with_active_session([&](vault::VaultSession& session) -> Result<history::HistoryVaultKey> {
    auto references = history::list_references(session, history_namespace);
    if (!references) return std::unexpected(std::move(references).error());
    if (references->empty()) return history::create(session, history_namespace, options_.entropy);
    if (references->size() == 1) return history::load(session, history_namespace, references->front());
    return fail(kKeyInvalid);
  });
}

Result<history::HistoryVaultKey> CredentialBroker::history_key_load(std::string_view history_namespace,
                                                                    std::string_view reference) {
  KELTO_TRY_STATUS(check_key(history_namespace, reference));
  return with_active_session(
      [&](vault::VaultSession& session) { return history::load(session, history_namespace, reference); });
}

Status CredentialBroker::history_key_destroy(std::string_view history_namespace, std::string_view reference) {
  KELTO_TRY_STATUS(check_key(history_namespace, reference));
  return with_active_session([&](vault::VaultSession& session) -> Status {
    auto path = history::key_path(history_namespace, reference);
    if (!path) return std::unexpected(std::move(path).error());
    const Status destroyed = session.destroy(*path);
    if (!destroyed) return std::unexpected(history::map_vault_error(destroyed.error()));
    return ok();
  });
}

Result<history::Digest> CredentialBroker::history_scope_digest(std::string_view history_namespace,
                                                               std::string_view reference, std::string_view kind,
                                                               std::span<const std::string> values) {
  if (!history::scope_kind(kind) || values.empty()) return fail(kScopeInvalid);
  for (const auto& value : values) {
    if (!history::valid_identity_value(value)) return fail(kScopeInvalid);
  }
  auto key = history_key_load(history_namespace, reference);
  if (!key) return std::unexpected(std::move(key).error());
  return history::scope_digest(key->material, kind, values);
}

// ---- registrations and pause controls

Status CredentialBroker::history_namespace_register(const WorkspaceIdentity& identity,
                                                    std::string_view history_namespace) {
  KELTO_TRY_STATUS(history::validate_workspace_identity(identity));
  KELTO_TRY_STATUS(check_namespace(history_namespace));
  return with_active_session(
      [&](vault::VaultSession& session) { return history::register_namespace(session, identity, history_namespace); });
}

Result<std::vector<std::string>> CredentialBroker::history_profile_namespaces(std::string_view profile_id) {
  KELTO_TRY_STATUS(history::validate_profile_id(profile_id));
  return with_active_session(
      [&](vault::VaultSession& session) { return history::list_profile_namespaces(session, profile_id); });
}

Result<std::vector<std::string>> CredentialBroker::history_workspace_namespaces(const WorkspaceIdentity& identity) {
  KELTO_TRY_STATUS(history::validate_workspace_identity(identity));
  return with_active_session(
      [&](vault::VaultSession& session) { return history::list_workspace_namespaces(session, identity); });
}

Result<bool> CredentialBroker::history_workspace_paused(const WorkspaceIdentity& identity) {
  KELTO_TRY_STATUS(history::validate_workspace_identity(identity));
  const std::string profile_digest = history::history_profile_digest(identity.profile_id);
  const std::string workspace_digest = history::history_workspace_digest(identity);
  return with_active_session([&](vault::VaultSession& session) {
    return history::workspace_paused(session, profile_digest, workspace_digest);
  });
}

Status CredentialBroker::history_workspace_set_paused(const WorkspaceIdentity& identity, bool paused) {
  KELTO_TRY_STATUS(history::validate_workspace_identity(identity));
  const std::string profile_digest = history::history_profile_digest(identity.profile_id);
  const std::string workspace_digest = history::history_workspace_digest(identity);
  return with_active_session([&](vault::VaultSession& session) {
    return paused ? history::set_workspace_paused(session, profile_digest, workspace_digest)
                  : history::destroy_workspace_control(session, profile_digest, workspace_digest);
  });
}

Result<std::vector<std::string>> CredentialBroker::history_profile_workspace_digests(std::string_view profile_id) {
  KELTO_TRY_STATUS(history::validate_profile_id(profile_id));
  return with_active_session([&](vault::VaultSession& session) {
    return history::list_profile_workspace_digests_by_profile_digest(session,
                                                                     history::history_profile_digest(profile_id));
  });
}

Status CredentialBroker::history_workspace_control_destroy(const WorkspaceIdentity& identity) {
  return history_workspace_set_paused(identity, false);
}

Status CredentialBroker::history_workspace_control_destroy_by_digest(std::string_view profile_id,
                                                                     std::string_view workspace_digest) {
  KELTO_TRY_STATUS(history::validate_profile_id(profile_id));
  if (!history::is_hex64(workspace_digest)) return fail(kScopeInvalid);
  const std::string profile_digest = history::history_profile_digest(profile_id);
  return with_active_session([&](vault::VaultSession& session) {
    return history::destroy_workspace_control(session, profile_digest, workspace_digest);
  });
}

Status CredentialBroker::history_namespace_registration_destroy(const WorkspaceIdentity& identity,
                                                                std::string_view history_namespace) {
  KELTO_TRY_STATUS(history::validate_workspace_identity(identity));
  KELTO_TRY_STATUS(check_namespace(history_namespace));
  const std::string workspace_digest = history::history_workspace_digest(identity);
  return with_active_session([&](vault::VaultSession& session) {
    return history::destroy_namespace_registration(session, identity.profile_id, workspace_digest,
                                                   history_namespace);
  });
}

Status CredentialBroker::history_profile_namespace_registration_destroy(std::string_view profile_id,
                                                                        std::string_view history_namespace) {
  KELTO_TRY_STATUS(history::validate_profile_id(profile_id));
  KELTO_TRY_STATUS(check_namespace(history_namespace));
  return with_active_session([&](vault::VaultSession& session) {
    return history::destroy_namespace_registration(session, profile_id, std::nullopt, history_namespace);
  });
}

}  // namespace kelto::credentials
