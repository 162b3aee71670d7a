// Stale-run recovery: a worker that died holding a run stops renewing its
// lease; once the lease expired before the scheduler's cut-off, the run is
// closed with "wake_up_runner_interrupted" and returned for its last attempt,
// given up, or cancelled as superseded.

#include <algorithm>
#include <limits>
#include <string>

#include "runtime/lifetime/wake_up_store/store_boundary.hpp"

namespace kelto::wake_up_store::stale_recovery {
namespace {

namespace db = runtime_database;
namespace sql = runtime_database::sql;
using namespace store_boundary;

constexpr std::string_view kInterrupted = "wake_up_runner_interrupted";

struct RunningRun {
  std::string wake_up_id;
  std::optional<std::string> started_at;
  std::optional<std::string> lease_expires_at;
  std::int64_t attempt_number = 0;
  std::optional<std::int64_t> claimed_configuration_version;
  Destination where;
  std::string binding_snapshot;
  std::string trigger_type;
  static constexpr auto columns =
      sql::columns(sql::col("wake_up_id", &RunningRun::wake_up_id), sql::col("started_at", &RunningRun::started_at),
                   sql::col("lease_expires_at", &RunningRun::lease_expires_at),
                   sql::col("attempt_number", &RunningRun::attempt_number),
                   sql::col("claimed_configuration_version", &RunningRun::claimed_configuration_version),
                   sql::part(&RunningRun::where), sql::col("binding_snapshot", &RunningRun::binding_snapshot),
                   sql::col("trigger_type", &RunningRun::trigger_type));
};

struct DefinitionState {
  std::string status;
  std::int64_t archived = 0;
  std::int64_t configuration_version = 0;
  std::int64_t state_version = 0;
  static constexpr auto columns =
      sql::columns(sql::col("status", &DefinitionState::status), sql::col("archived", &DefinitionState::archived),
                   sql::col("configuration_version", &DefinitionState::configuration_version),
                   sql::col("state_version", &DefinitionState::state_version));
};

StoreResult<std::optional<RunningRun>> read_running(db::Connection& connection,
                                                    const RecoveryRequest& r) {
  auto running = db::select_one<RunningRun>(
      connection,
      "FROM wake_up_runs WHERE tenant_id = ?1 AND workspace_id = ?2 AND wake_up_run_id = ?3 "
      "AND status = 'running'",
      r.tenant_id, r.workspace_id, r.wake_up_run_id);
  if (!running) return refuse(kSchemaInvalid);
  return std::move(*running);
}

// A comparison SQLite cannot make (a time it cannot read) counts as not stale.
bool lease_expired_by(db::Connection& connection, std::string_view expires,
                      std::string_view cut_off) {
  auto expired = db::select_value<std::optional<std::int64_t>>(
      connection, "SELECT datetime(?1) <= datetime(?2)", expires, cut_off);
  return expired && *expired && **expired == 1;
}

StoreResult<std::optional<DefinitionState>> read_definition(db::Connection& connection,
                                                            const RecoveryRequest& r,
                                                            std::string_view wake_up_id) {
  auto definition = db::select_one<DefinitionState>(
      connection, "FROM wake_ups WHERE tenant_id = ?1 AND workspace_id = ?2 AND wake_up_id = ?3",
      r.tenant_id, r.workspace_id, wake_up_id);
  if (!definition || (*definition && (*definition)->configuration_version < 1)) {
    return refuse(kSchemaInvalid);
  }
  return std::move(*definition);
}

}  // namespace

std::string_view label_word(RecoveryLabel label) noexcept {
  switch (label) {
    case RecoveryLabel::recovered_retry:
      return "recovered_retry";
    case RecoveryLabel::recovered_dead_letter:
      return "recovered_dead_letter";
    case RecoveryLabel::recovered:
      return "recovered";
  }
  return "recovered";
}

StoreResult<RecoveryResult> recover_stale_run(const StoreContext& context,
                                              const RecoveryRequest& r) {
  for (const auto* id : {&r.tenant_id, &r.workspace_id, &r.wake_up_run_id}) {
    if (!valid_identifier(*id)) return refuse(kIdentifierInvalid);
  }
  if (!valid_timestamp(r.now) || !valid_timestamp(r.stale_before)) return refuse(kTimestampInvalid);
  auto session = begin(context, r.database_path);
  if (!session) return std::unexpected(session.error());
  auto& connection = (*session)->connection;
  auto& transaction = *(*session)->transaction;

  auto running = read_running(connection, r);
  if (!running) return std::unexpected(running.error());
  if (!*running) {
    return refuse(run_scope_reason(connection, r.tenant_id, r.workspace_id, r.wake_up_run_id),
                  "not_stale");
  }
  const auto& run = **running;
  auto source = check_run_metadata(r.wake_up_run_id, run.where, run.binding_snapshot,
                                   run.trigger_type, kUnsupportedCompanion);
  if (!source) return std::unexpected(source.error());
  if (!run.started_at || !run.lease_expires_at ||
      !lease_expired_by(connection, *run.lease_expires_at, r.stale_before)) {
    return refuse(kRunNotStale, "not_stale");
  }

  auto definition = read_definition(connection, r, run.wake_up_id);
  if (!definition) return std::unexpected(definition.error());
  const std::uint64_t version_read =
      *definition
          ? static_cast<std::uint64_t>(std::max<std::int64_t>((*definition)->state_version, 1))
          : 1;
  const bool same_configuration =
      *definition && run.claimed_configuration_version &&
      *run.claimed_configuration_version == (*definition)->configuration_version;
  const bool live_active =
      same_configuration && (*definition)->archived == 0 && (*definition)->status == "active";

  std::string new_status;
  RecoveryLabel label = RecoveryLabel::recovered;
  if (!same_configuration) {
    new_status = "cancelled";
  } else if (live_active && run.attempt_number == 1) {
    new_status = "retry";
    label = RecoveryLabel::recovered_retry;
  } else {
    new_status = "dead_letter";
    label = live_active ? RecoveryLabel::recovered_dead_letter : RecoveryLabel::recovered;
  }

  {
    const std::optional<std::string> now(r.now);
    const std::optional<std::string> none;
    auto changed = db::run(
        connection,
        "UPDATE wake_up_runs SET status = ?1, error_code = ?2, retry_after_at = ?3, "
        "dead_lettered_at = ?4, finished_at = ?5, lease_owner = NULL, "
        "lease_token = NULL, lease_expires_at = NULL, lease_renewed_at = NULL, "
        "updated_at = ?6 "
        "WHERE tenant_id = ?7 AND workspace_id = ?8 AND wake_up_run_id = ?9 "
        "AND status = 'running' AND attempt_number = ?10 "
        "AND lease_expires_at IS NOT NULL AND datetime(lease_expires_at) <= datetime(?6)",
        new_status, new_status == "cancelled" ? "scheduled_definition_superseded" : kInterrupted,
        new_status == "retry" ? now : none, new_status == "dead_letter" ? now : none,
        new_status == "retry" ? none : now, r.now, r.tenant_id, r.workspace_id, r.wake_up_run_id,
        run.attempt_number);
    if (!changed || *changed != 1) return refuse(kRunNotOwned);
  }

  if (!same_configuration) {
    if (!transaction.commit()) return refuse(kTransactionFailed);
    return DefinitionSuperseded{version_read};
  }
  if (!live_active) {
    if (!transaction.commit()) return refuse(kTransactionFailed);
    return Recovered{version_read, label};
  }

  {
    // A one-time definition whose run is given up needs the person's
    // attention, unless a manual run left it a next run time.
    // ?1 the run's new status, ?2 its trigger, ?3 now, ?4 the interruption code, ?5 the writer
    // tag, ?6 tenant, ?7 workspace, ?8 wake-up, ?9 configuration version.
    auto changed = db::run(connection, R"sql(
UPDATE wake_ups SET
  status = CASE WHEN schedule_kind = 'one_time' AND ?1 != 'retry'
                 AND NOT (?2 = 'manual' AND next_run_at IS NOT NULL)
            THEN 'needs_attention' ELSE 'active' END,
  next_run_at = CASE WHEN schedule_kind = 'one_time'
                 THEN CASE WHEN ?2 = 'manual' AND next_run_at IS NOT NULL
                      THEN next_run_at ELSE NULL END
                 ELSE next_run_at END,
  last_run_at = ?3,
  last_error_reason_code = ?4,
  last_error_message = ?4,
  state_version = state_version + 1,
  updated_by = ?5,
  updated_at = ?3
WHERE tenant_id = ?6 AND workspace_id = ?7 AND wake_up_id = ?8
  AND configuration_version = ?9 AND status = 'active' AND archived = 0
)sql",
                           new_status, run.trigger_type, r.now, kInterrupted, kWriterTag, r.tenant_id,
                           r.workspace_id, run.wake_up_id, *run.claimed_configuration_version);
    if (!changed || *changed != 1) return refuse(kSchemaInvalid);
  }
  // The update above raised the version read in this same transaction by
  // one. A version that was negative, or that SQLite could only raise into a
  // real number, is not one the store can answer with.
  const std::int64_t old_version = (*definition)->state_version;
  if (old_version < 0 || old_version == std::numeric_limits<std::int64_t>::max()) {
    return refuse(kSchemaInvalid);
  }
  if (!transaction.commit()) return refuse(kTransactionFailed);
  return Recovered{static_cast<std::uint64_t>(old_version) + 1, label};
}

}  // namespace kelto::wake_up_store::stale_recovery
