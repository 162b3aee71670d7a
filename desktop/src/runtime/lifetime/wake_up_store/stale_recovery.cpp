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
};

struct DefinitionState {
  std::string status;
  std::int64_t archived = 0;
  std::int64_t configuration_version = 0;
  std::int64_t state_version = 0;
};

StoreResult<std::optional<RunningRun>> read_running(db::Connection& connection,
                                                    const RecoveryRequest& r) {
  auto query = connection.prepare(
      "SELECT wake_up_id, started_at, lease_expires_at, attempt_number, "
      "claimed_configuration_version, destination, session_id, target_chat_id, goal_id, "
      "binding_snapshot, trigger_type FROM wake_up_runs "
      "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_run_id = :run "
      "AND status = 'running'");
  if (!query) return refuse(kSchemaInvalid);
  auto found = query->bind(":tenant", r.tenant_id)
                   .bind(":workspace", r.workspace_id)
                   .bind(":run", r.wake_up_run_id)
                   .step();
  if (!found) return refuse(kSchemaInvalid);
  if (!*found) return std::optional<RunningRun>{};
  auto wake_up_id = query->text(0);
  auto started = query->nullable_text(1);
  auto expires = query->nullable_text(2);
  auto attempt = query->integer(3);
  auto claimed = query->nullable_integer(4);
  auto destination = query->text(5);
  auto session = query->text(6);
  auto target = query->nullable_text(7);
  auto goal = query->nullable_text(8);
  auto snapshot = query->text(9);
  auto trigger = query->text(10);
  if (!wake_up_id || !started || !expires || !attempt || !claimed || !destination || !session ||
      !target || !goal || !snapshot || !trigger) {
    return refuse(kSchemaInvalid);
  }
  return RunningRun{*wake_up_id, *started, *expires,
                    *attempt,    *claimed, Destination{*destination, *session, *target, *goal},
                    *snapshot,   *trigger};
}

// A comparison SQLite cannot make (a time it cannot read) counts as not stale.
bool lease_expired_by(db::Connection& connection, std::string_view expires,
                      std::string_view cut_off) {
  auto query = connection.prepare("SELECT datetime(:expires) <= datetime(:cut_off)");
  if (!query) return false;
  auto found = query->bind(":expires", expires).bind(":cut_off", cut_off).step();
  if (!found || !*found) return false;
  auto value = query->nullable_integer(0);
  return value && *value && **value == 1;
}

StoreResult<std::optional<DefinitionState>> read_definition(db::Connection& connection,
                                                            const RecoveryRequest& r,
                                                            std::string_view wake_up_id) {
  auto query = connection.prepare(
      "SELECT status, archived, configuration_version, state_version FROM wake_ups "
      "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_id = :wake_up");
  if (!query) return refuse(kSchemaInvalid);
  auto found = query->bind(":tenant", r.tenant_id)
                   .bind(":workspace", r.workspace_id)
                   .bind(":wake_up", wake_up_id)
                   .step();
  if (!found) return refuse(kSchemaInvalid);
  if (!*found) return std::optional<DefinitionState>{};
  auto status = query->text(0);
  auto archived = query->integer(1);
  auto configuration = query->integer(2);
  auto state = query->integer(3);
  if (!status || !archived || !configuration || !state || *configuration < 1) {
    return refuse(kSchemaInvalid);
  }
  return DefinitionState{*status, *archived, *configuration, *state};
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
    auto update = connection.prepare(
        "UPDATE wake_up_runs SET status = :status, error_code = :error, retry_after_at = :retry, "
        "dead_lettered_at = :dead, finished_at = :finished, lease_owner = NULL, "
        "lease_token = NULL, lease_expires_at = NULL, lease_renewed_at = NULL, "
        "updated_at = :now "
        "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_run_id = :run "
        "AND status = 'running' AND attempt_number = :attempt "
        "AND lease_expires_at IS NOT NULL AND datetime(lease_expires_at) <= datetime(:now)");
    if (!update) return refuse(kRunNotOwned);
    const std::optional<std::string> now(r.now);
    const std::optional<std::string> none;
    auto changed = update->bind(":status", new_status)
                       .bind(":error", new_status == "cancelled" ? "scheduled_definition_superseded"
                                                                 : kInterrupted)
                       .bind(":retry", new_status == "retry" ? now : none)
                       .bind(":dead", new_status == "dead_letter" ? now : none)
                       .bind(":finished", new_status == "retry" ? none : now)
                       .bind(":now", r.now)
                       .bind(":tenant", r.tenant_id)
                       .bind(":workspace", r.workspace_id)
                       .bind(":run", r.wake_up_run_id)
                       .bind(":attempt", run.attempt_number)
                       .run();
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
    auto update = connection.prepare(R"sql(
UPDATE wake_ups SET
  status = CASE WHEN schedule_kind = 'one_time' AND :run_status != 'retry'
                 AND NOT (:trigger = 'manual' AND next_run_at IS NOT NULL)
            THEN 'needs_attention' ELSE 'active' END,
  next_run_at = CASE WHEN schedule_kind = 'one_time'
                 THEN CASE WHEN :trigger = 'manual' AND next_run_at IS NOT NULL
                      THEN next_run_at ELSE NULL END
                 ELSE next_run_at END,
  last_run_at = :now,
  last_error_reason_code = :interrupted,
  last_error_message = :interrupted,
  state_version = state_version + 1,
  updated_by = :tag,
  updated_at = :now
WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_id = :wake_up
  AND configuration_version = :configuration AND status = 'active' AND archived = 0
)sql");
    if (!update) return refuse(kSchemaInvalid);
    auto changed = update->bind(":run_status", new_status)
                       .bind(":trigger", run.trigger_type)
                       .bind(":now", r.now)
                       .bind(":interrupted", kInterrupted)
                       .bind(":tag", kWriterTag)
                       .bind(":tenant", r.tenant_id)
                       .bind(":workspace", r.workspace_id)
                       .bind(":wake_up", run.wake_up_id)
                       .bind(":configuration", *run.claimed_configuration_version)
                       .run();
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
