#include "runtime/credentials/run_cancellation/run_authority.hpp"

#include <array>
#include <vector>

#include "runtime/credentials/run_cancellation/run_store.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials::run_cancellation {

namespace {

constexpr std::string_view kUnavailable = "credential_run_authority_unavailable";
constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";

constexpr std::string_view kRunRowSql =
    "SELECT status, state_version, json_extract(payload_json, '$.run_id'),\n"
    "                json_extract(payload_json, '$.status'), json_extract(payload_json, '$.state_version'),\n"
    "                json_extract(payload_json, '$.profile_id'), json_extract(payload_json, '$.account_id'),\n"
    "                json_extract(payload_json, '$.tenant_id'), json_extract(payload_json, '$.workspace_id')\n"
    "         FROM run_records WHERE run_id = ?1";

constexpr std::string_view kChatRunSql =
    "SELECT run_id FROM run_records\n"
    "            WHERE status IN ('preparing','running','awaiting_approval','awaiting_delegation')\n"
    "            AND run_id = json_extract(payload_json, '$.run_id')\n"
    "            AND status = json_extract(payload_json, '$.status')\n"
    "            AND state_version >= 0 AND state_version = json_extract(payload_json, '$.state_version')\n"
    "            AND json_extract(payload_json, '$.profile_id') = ?1 AND json_extract(payload_json, '$.account_id') = "
    "?2\n"
    "            AND json_extract(payload_json, '$.tenant_id') = ?3 AND json_extract(payload_json, '$.workspace_id') = "
    "?4\n"
    "            AND json_extract(payload_json, '$.chat_id') = ?5 LIMIT 2";

constexpr std::string_view kPasswordChangeRunSql =
    "SELECT json_extract(payload_json, '$.chat_id'),\n"
    "             CASE WHEN json_type(payload_json, '$.permission_mode') = 'text'\n"
    "                       AND json_type(payload_json, '$.permission_mode_revision') = 'integer'\n"
    "                       AND json_extract(payload_json, '$.permission_mode_revision') >= 0\n"
    "                  THEN json_extract(payload_json, '$.permission_mode')\n"
    "                  WHEN json_type(payload_json, '$.permission_mode') IS NULL\n"
    "                       OR json_type(payload_json, '$.permission_mode') = 'null'\n"
    "                  THEN json_type(payload_json, '$.auto_approve_tools')\n"
    "                  ELSE 'invalid' END\n"
    "             FROM run_records WHERE run_id = ?1 AND json_extract(payload_json, '$.run_id') = run_id\n"
    "             AND status = json_extract(payload_json, '$.status') AND state_version >= 0\n"
    "             AND state_version = json_extract(payload_json, '$.state_version')\n"
    "             AND status IN ('preparing', 'running', 'awaiting_approval', 'awaiting_delegation')\n"
    "             AND json_extract(payload_json, '$.profile_id') = ?2 AND json_extract(payload_json, '$.account_id') = "
    "?3\n"
    "             AND json_extract(payload_json, '$.tenant_id') = ?4 AND json_extract(payload_json, '$.workspace_id') = "
    "?5";

constexpr std::array<std::string_view, 4> kLiveStatuses = {"preparing", "running", "awaiting_approval",
                                                           "awaiting_delegation"};

bool live(std::string_view status) {
  for (auto s : kLiveStatuses) {
    if (s == status) return true;
  }
  return false;
}

Status check_owner_and_run(const CredentialOwner& owner, std::string_view run_id) {
  KELTO_TRY_STATUS(owner.validate());
  if (!valid_run_id(run_id)) return fail("credential_run_required");
  return ok();
}

// The run's row, as the store holds it and as its payload restates it.
struct RunRow {
  std::string status;
  std::int64_t state_version = 0;
  std::string payload_run_id;
  std::string payload_status;
  std::int64_t payload_state_version = 0;
  CredentialOwner payload_owner;
};

Result<RunRow> read_run_row(const std::filesystem::path& store, std::string_view run_id) {
  auto connection = KELTO_TRY(RunStoreConnection::open(store));
  auto statement = KELTO_TRY(connection.prepare(kRunRowSql));
  KELTO_TRY_STATUS(statement.bind_texts({run_id}));
  if (!KELTO_TRY(statement.step())) return fail(kUnavailable);
  RunRow row;
  row.status = KELTO_TRY(statement.text(0));
  row.state_version = KELTO_TRY(statement.integer(1));
  row.payload_run_id = KELTO_TRY(statement.text(2));
  row.payload_status = KELTO_TRY(statement.text(3));
  row.payload_state_version = KELTO_TRY(statement.integer(4));
  row.payload_owner.profile_id = KELTO_TRY(statement.text(5));
  row.payload_owner.account_id = KELTO_TRY(statement.text(6));
  row.payload_owner.tenant_id = KELTO_TRY(statement.text(7));
  row.payload_owner.workspace_id = KELTO_TRY(statement.text(8));
  return row;
}

bool mode_accepts(CredentialRunMode mode, std::string_view permission) {
  switch (mode) {
    case CredentialRunMode::guarded: return permission == "in_control" || permission == "false";
    case CredentialRunMode::hitl: return permission == "hitl";
    case CredentialRunMode::kelto: return permission == "kelto" || permission == "true";
  }
  return false;
}

}  // namespace

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

bool is_set(const CancelFlag& flag) noexcept { return flag && flag->load(std::memory_order_acquire); }

void set(const CancelFlag& flag) noexcept {
  if (flag) flag->store(true, std::memory_order_seq_cst);
}

RunKey run_key(const CredentialOwner& owner, std::string_view run_id) {
  return RunKey{owner.profile_id, owner.account_id, owner.tenant_id, owner.workspace_id, std::string(run_id)};
}

bool valid_run_id(std::string_view run_id) noexcept { return valid_reference(run_id); }

Status UseControls::admit_active(std::string_view use_id, const CancelFlag& expected, bool browser_password_use) {
  auto found = registered.find(use_id);
  if (found == registered.end() || !expected || found->second.cancelled != expected) {
    return fail("credential_use_expired");
  }
  if (active.size() >= kMaxActiveUses || active.contains(use_id)) return fail("credential_busy");
  active.emplace(std::string(use_id), browser_password_use);
  return ok();
}

Status NoChromeAdmissions::while_locked(const std::function<void(const AdmittedFlag&)>& with) {
  with([](const CancelFlag&) { return false; });
  return ok();
}

Status RunAuthority::bind_run_store(const std::filesystem::path& root) {
  if (!root.is_absolute()) return fail(kUnavailable);
  for (const auto& component : root) {
    if (component == "..") return fail(kUnavailable);
  }
  const std::filesystem::path store = root / kRunStoreFile;
  auto bound = KELTO_TRY(run_store_path_.lock(kUnavailable));
  if (!*bound) {
    *bound = store;
    return ok();
  }
  // The same components, however the root was written ("/a/b/" and "/a/b").
  if ((*bound)->lexically_normal() == store.lexically_normal()) return ok();
  return fail(kUnavailable);
}

Result<std::filesystem::path> RunAuthority::bound_store() {
  auto bound = KELTO_TRY(run_store_path_.lock(kUnavailable));
  if (!*bound) return fail(kUnavailable);
  return **bound;
}

Status RunAuthority::verify_run_authority(const CredentialOwner& owner, std::string_view run_id) {
  KELTO_TRY_STATUS(check_owner_and_run(owner, run_id));
  const auto store = KELTO_TRY(bound_store());
  const RunRow row = KELTO_TRY(read_run_row(store, run_id));
  if (row.state_version < 0 || row.state_version != row.payload_state_version || row.status != row.payload_status ||
      row.payload_run_id != run_id || row.payload_owner != owner) {
    return fail("credential_scope_mismatch");
  }
  if (row.status == "cancelled" || row.status == "cancel_requested") return fail("credential_cancelled");
  if (!live(row.status)) return fail("credential_run_inactive");
  auto controls = KELTO_TRY(use_controls_.lock(kOwnerUnavailable));
  if (controls->cancelled_runs.contains(run_key(owner, run_id))) return fail("credential_cancelled");
  return ok();
}

Result<std::optional<std::string>> RunAuthority::browser_task_for_chat(const CredentialOwner& owner,
                                                                       std::string_view chat_id) {
  const auto store = KELTO_TRY(bound_store());
  std::vector<std::string> runs;
  {
    auto connection = KELTO_TRY(RunStoreConnection::open(store));
    auto statement = KELTO_TRY(connection.prepare(kChatRunSql));
    KELTO_TRY_STATUS(
        statement.bind_texts({owner.profile_id, owner.account_id, owner.tenant_id, owner.workspace_id, chat_id}));
    while (KELTO_TRY(statement.step())) runs.push_back(KELTO_TRY(statement.text(0)));
  }
  // None, or more than one: no single run to act for.
  if (runs.size() != 1) return std::optional<std::string>{};
  KELTO_TRY_STATUS(verify_run_authority(owner, runs.front()));
  return std::optional<std::string>(std::move(runs.front()));
}

Status RunAuthority::verify_password_change_run(const CredentialOwner& owner, std::string_view run_id,
                                                std::string_view chat_id, CredentialRunMode mode) {
  KELTO_TRY_STATUS(verify_run_authority(owner, run_id));
  if (!valid_reference(chat_id)) return fail("credential_scope_required");
  const auto store = KELTO_TRY(bound_store());
  auto connection = KELTO_TRY(RunStoreConnection::open(store));
  auto statement = KELTO_TRY(connection.prepare(kPasswordChangeRunSql));
  KELTO_TRY_STATUS(
      statement.bind_texts({run_id, owner.profile_id, owner.account_id, owner.tenant_id, owner.workspace_id}));
  if (!KELTO_TRY(statement.step())) return fail("credential_password_change_verification_unavailable");
  const std::string row_chat = KELTO_TRY(statement.text(0));
  const std::string permission = KELTO_TRY(statement.text(1));
  if (row_chat != chat_id) return fail("credential_scope_mismatch");
  if (!mode_accepts(mode, permission)) return fail("credential_mode_invalid");
  return ok();
}

Status RunAuthority::signal_run_cancellation(const CredentialOwner& owner, std::string_view run_id) {
  KELTO_TRY_STATUS(check_owner_and_run(owner, run_id));
  auto controls = KELTO_TRY(use_controls_.lock(kOwnerUnavailable));
  controls->cancelled_runs.insert(run_key(owner, run_id));
  for (auto& [use_id, registration] : controls->registered) {
    if (registration.owner == owner && registration.run_id == run_id) set(registration.cancelled);
  }
  return ok();
}

Status RunAuthority::register_use_cancellation(std::string use_id, UseCancellation registration) {
  auto controls = KELTO_TRY(use_controls_.lock(kOwnerUnavailable));
  if (controls->cancelled_runs.contains(run_key(registration.owner, registration.run_id))) {
    return fail("credential_cancelled");
  }
  const Instant now = std::chrono::steady_clock::now();
  return chrome_.while_locked([&](const ChromeAdmissions::AdmittedFlag& admitted) {
    std::erase_if(controls->registered, [&](const auto& entry) {
      const auto& [id, held] = entry;
      return !controls->active.contains(id) && held.deadline <= now && !admitted(held.cancelled);
    });
    controls->registered.insert_or_assign(std::move(use_id), std::move(registration));
  });
}

Status RunAuthority::cancel_active_browser_password_uses(std::string_view profile_id) {
  auto controls = KELTO_TRY(use_controls_.lock(kOwnerUnavailable));
  for (const auto& [use_id, browser_password_use] : controls->active) {
    if (!browser_password_use) continue;
    auto found = controls->registered.find(use_id);
    if (found != controls->registered.end() && found->second.owner.profile_id == profile_id) {
      set(found->second.cancelled);
    }
  }
  return ok();
}

Result<Guarded<UseControls>::Lock> RunAuthority::lock_use_controls() { return use_controls_.lock(kOwnerUnavailable); }

ActiveUseCancellation::~ActiveUseCancellation() {
  if (authority_ == nullptr) return;
  if (auto controls = authority_->lock_use_controls()) {
    auto& map = (*controls)->active;
    if (auto found = map.find(use_id_); found != map.end()) map.erase(found);
  }
}

UseCancellationCleanup::~UseCancellationCleanup() {
  if (authority_ == nullptr) return;
  if (auto controls = authority_->lock_use_controls()) {
    auto& map = (*controls)->registered;
    if (auto found = map.find(use_id_); found != map.end()) map.erase(found);
  }
}

}  // namespace kelto::credentials::run_cancellation
