#include "runtime/credentials/history/history.hpp"
#include "runtime/credentials/vault/typed_records.hpp"

namespace kelto::credentials::history {

namespace {

using Registration = HistoryNamespaceRegistration;
using Control = HistoryWorkspaceControl;

std::unexpected<Reason> mapped(const Reason& reason) { return std::unexpected(map_vault_error(reason)); }

std::string profile_folder(std::string_view profile_digest, std::string_view area) {
  return "computer-use-history/profile-index/" + std::string(profile_digest) + "/" + std::string(area);
}

// A registration that a listing names must be there and valid.
Result<Registration> listed_registration(vault::VaultSession& session, std::string_view profile_id,
                                         std::string_view profile_digest, std::string_view name) {
  auto path = registration_path(profile_id, name);
  if (!path) return std::unexpected(std::move(path).error());
  auto read = session.read<Registration>(*path);
  if (!read) return mapped(read.error());
  if (!*read || (*read)->version == 0) return fail(kKeyInvalid);
  KELTO_TRY_STATUS((*read)->data.validate(profile_digest, std::nullopt, name));
  return std::move((*read)->data);
}

}  // namespace

Result<std::vector<std::string>> list_profile_namespaces(vault::VaultSession& session, std::string_view profile_id) {
  const std::string profile_digest = history_profile_digest(profile_id);
  auto names = listed_names(session, profile_folder(profile_digest, "namespaces"), kMaxIndexEntries);
  if (!names) return names;
  sort_unique(*names);
  for (const auto& name : *names) {
    auto registration = listed_registration(session, profile_id, profile_digest, name);
    if (!registration) return std::unexpected(std::move(registration).error());
  }
  return names;
}

Result<std::vector<std::string>> list_workspace_namespaces(vault::VaultSession& session,
                                                           const WorkspaceIdentity& identity) {
  const std::string profile_digest = history_profile_digest(identity.profile_id);
  const std::string workspace_digest = history_workspace_digest(identity);
  auto names = listed_names(session, profile_folder(profile_digest, "namespaces"), kMaxIndexEntries);
  if (!names) return names;
  std::vector<std::string> kept;
  for (const auto& name : *names) {
    auto registration = listed_registration(session, identity.profile_id, profile_digest, name);
    if (!registration) return std::unexpected(std::move(registration).error());
    if (registration->workspace_digest == workspace_digest) kept.push_back(name);
  }
  sort_unique(kept);
  return kept;
}

Status register_namespace(vault::VaultSession& session, const WorkspaceIdentity& identity,
                          std::string_view history_namespace) {
  const std::string profile_digest = history_profile_digest(identity.profile_id);
  const std::string workspace_digest = history_workspace_digest(identity);
  auto path = registration_path(identity.profile_id, history_namespace);
  if (!path) return std::unexpected(std::move(path).error());
  auto existing = session.read<Registration>(*path);
  if (!existing) return mapped(existing.error());
  if (!*existing) {
    auto registered = list_profile_namespaces(session, identity.profile_id);
    if (!registered) return std::unexpected(std::move(registered).error());
    if (registered->size() >= kMaxIndexEntries) return fail(kKeyUnavailable);
  }
  Registration record;
  record.schema_version = 1;
  record.profile_digest = profile_digest;
  record.workspace_digest = workspace_digest;
  record.history_namespace = std::string(history_namespace);

  auto again = session.read<Registration>(*path);
  if (!again) return mapped(again.error());
  if (*again) {
    if ((*again)->version == 0) return fail(kKeyInvalid);
    return (*again)->data.validate(profile_digest, workspace_digest, history_namespace);
  }
  auto written = session.write(*path, 0, record);
  auto back = session.read<Registration>(*path);
  if (!back) return mapped(back.error());
  if (!*back) return written ? Status(fail(kKeyUnavailable)) : Status(mapped(written.error()));
  if ((*back)->version == 0) return fail(kKeyInvalid);
  return (*back)->data.validate(profile_digest, workspace_digest, history_namespace);
}

Result<bool> workspace_paused(vault::VaultSession& session, std::string_view profile_digest,
                              std::string_view workspace_digest) {
  auto path = workspace_control_path(profile_digest, workspace_digest);
  if (!path) return std::unexpected(std::move(path).error());
  auto read = session.read<Control>(*path);
  if (!read) return mapped(read.error());
  if (!*read) return false;
  if ((*read)->version == 0) return fail(kKeyInvalid);
  KELTO_TRY_STATUS((*read)->data.validate(profile_digest, workspace_digest));
  return true;
}

Result<std::vector<std::string>> list_profile_workspace_digests_by_profile_digest(vault::VaultSession& session,
                                                                                 std::string_view profile_digest) {
  if (!is_hex64(profile_digest)) return fail(kScopeInvalid);
  auto names = listed_names(session, profile_folder(profile_digest, "workspace-controls"), kMaxIndexEntries);
  if (!names) return names;
  sort_unique(*names);
  for (const auto& name : *names) {
    auto path = workspace_control_path(profile_digest, name);
    if (!path) return std::unexpected(std::move(path).error());
    auto read = session.read<Control>(*path);
    if (!read) return mapped(read.error());
    if (!*read || (*read)->version == 0) return fail(kKeyInvalid);
    KELTO_TRY_STATUS((*read)->data.validate(profile_digest, name));
  }
  return names;
}

Status set_workspace_paused(vault::VaultSession& session, std::string_view profile_digest,
                            std::string_view workspace_digest) {
  auto path = workspace_control_path(profile_digest, workspace_digest);
  if (!path) return std::unexpected(std::move(path).error());
  auto existing = session.read<Control>(*path);
  if (!existing) return mapped(existing.error());
  std::uint64_t expected = 0;
  if (!*existing) {
    auto controls = list_profile_workspace_digests_by_profile_digest(session, profile_digest);
    if (!controls) return std::unexpected(std::move(controls).error());
    if (controls->size() >= kMaxIndexEntries) return fail(kKeyUnavailable);
  } else {
    if ((*existing)->version == 0) return fail(kKeyInvalid);
    KELTO_TRY_STATUS((*existing)->data.validate(profile_digest, workspace_digest));
    expected = (*existing)->version;
  }
  Control record{1, std::string(profile_digest), std::string(workspace_digest), true};
  auto written = session.write(*path, expected, record);
  auto back = session.read<Control>(*path);
  if (!back) return mapped(back.error());
  if (!*back) return written ? Status(fail(kKeyUnavailable)) : Status(mapped(written.error()));
  if ((*back)->version <= expected) return fail(kKeyInvalid);
  return (*back)->data.validate(profile_digest, workspace_digest);
}

Status destroy_workspace_control(vault::VaultSession& session, std::string_view profile_digest,
                                 std::string_view workspace_digest) {
  auto path = workspace_control_path(profile_digest, workspace_digest);
  if (!path) return std::unexpected(std::move(path).error());
  auto existing = session.read<Control>(*path);
  if (!existing) return mapped(existing.error());
  if (!*existing) return ok();
  if ((*existing)->version == 0) return fail(kKeyInvalid);
  KELTO_TRY_STATUS((*existing)->data.validate(profile_digest, workspace_digest));
  const Status destroyed = session.destroy(*path);
  auto back = session.read<Control>(*path);
  if (!back) return mapped(back.error());
  if (!*back) return ok();
  return destroyed ? Status(fail(kDestroyFailed)) : Status(mapped(destroyed.error()));
}

Status destroy_namespace_registration(vault::VaultSession& session, std::string_view profile_id,
                                      std::optional<std::string_view> workspace_digest,
                                      std::string_view history_namespace) {
  const std::string profile_digest = history_profile_digest(profile_id);
  auto path = registration_path(profile_id, history_namespace);
  if (!path) return std::unexpected(std::move(path).error());
  auto existing = session.read<Registration>(*path);
  if (!existing) return mapped(existing.error());
  if (*existing) {
    if ((*existing)->version == 0) return fail(kKeyInvalid);
    KELTO_TRY_STATUS((*existing)->data.validate(profile_digest, workspace_digest, history_namespace));
  }
  // An absent registration is destroyed all the same: that clears whatever
  // versions or metadata the key still holds.
  const Status destroyed = session.destroy(*path);
  auto back = session.read<Registration>(*path);
  if (!back) return mapped(back.error());
  if (!*back) return ok();
  if ((*back)->version != 0 && (*back)->data.validate(profile_digest, workspace_digest, history_namespace)) {
    return destroyed ? Status(fail(kDestroyFailed)) : Status(mapped(destroyed.error()));
  }
  return fail(kKeyInvalid);
}

}  // namespace kelto::credentials::history
