// Claims and lease renewal of wake-up runs. The lease owner and token are the
// fence of a running run: every later write on it must present both, and
// recovery may take a run back only after its lease expired.

#include <string>

#include "runtime/lifetime/wake_up_store/store_boundary.hpp"

namespace kelto::wake_up_store::run_lease {
namespace {

namespace db = runtime_database;
namespace sql = runtime_database::sql;
using namespace store_boundary;

constexpr std::uint64_t kMinLeaseSeconds = 15;
constexpr std::uint64_t kMaxLeaseSeconds = 86'400;

std::unexpected<Reason> reason(const Refusal& refusal) { return fail(refusal.reason_code); }

Status validate(const LeaseRequest& r) {
  for (std::string_view id :
       {std::string_view(r.tenant_id), std::string_view(r.workspace_id),
        std::string_view(r.wake_up_run_id), std::string_view(r.worker_id), r.lease_token.reveal()}) {
    if (!valid_identifier(id)) return fail(kIdentifierInvalid);
  }
  if (!valid_timestamp(r.now)) return fail(kTimestampInvalid);
  if (r.lease_seconds < kMinLeaseSeconds || r.lease_seconds > kMaxLeaseSeconds) {
    return fail(kLeaseInvalid);
  }
  return ok();
}

std::string lease_modifier(std::uint64_t seconds) {
  return "+" + std::to_string(seconds) + " seconds";
}

// The candidate run of a claim, as read inside the transaction.
struct ClaimCandidate {
  std::string wake_up_id;
  Destination where;
  std::string binding_snapshot;
  std::string trigger_type;
  std::optional<std::string> profile_id;
  std::optional<std::string> account_id;
  static constexpr auto columns = sql::columns(
      sql::col("wake_up_id", &ClaimCandidate::wake_up_id), sql::part(&ClaimCandidate::where),
      sql::col("binding_snapshot", &ClaimCandidate::binding_snapshot),
      sql::col("trigger_type", &ClaimCandidate::trigger_type),
      sql::col("profile_id", &ClaimCandidate::profile_id), sql::col("account_id", &ClaimCandidate::account_id));
};

struct Definition {
  Destination where;
  std::string schedule_kind;
  std::string binding_snapshot;
  std::string stop_condition;
  std::string status;
  std::optional<std::string> profile_id;
  std::optional<std::string> account_id;
  static constexpr auto columns = sql::columns(
      sql::part(&Definition::where), sql::col("schedule_kind", &Definition::schedule_kind),
      sql::col("binding_snapshot", &Definition::binding_snapshot),
      sql::col("stop_condition", &Definition::stop_condition), sql::col("status", &Definition::status),
      sql::col("profile_id", &Definition::profile_id), sql::col("account_id", &Definition::account_id));
};

// An event run beside the event definition that produced it.
struct EventRun {
  std::optional<std::string> trigger_kind;
  std::string schedule_kind;
  std::optional<std::string> home_chat_id;
  std::optional<std::string> definition_profile_id;
  std::optional<std::string> definition_account_id;
  std::optional<std::string> event_source;
  std::optional<std::string> event_id;
  std::optional<std::string> event_digest;
  std::optional<std::int64_t> claimed_configuration_version;
  std::int64_t configuration_version = 0;
  std::optional<std::string> run_profile_id;
  std::optional<std::string> run_account_id;
  static constexpr auto columns =
      sql::columns(sql::col("w.trigger_kind", &EventRun::trigger_kind),
                   sql::col("w.schedule_kind", &EventRun::schedule_kind),
                   sql::col("w.home_chat_id", &EventRun::home_chat_id),
                   sql::col("w.profile_id", &EventRun::definition_profile_id),
                   sql::col("w.account_id", &EventRun::definition_account_id),
                   sql::col("r.event_source", &EventRun::event_source), sql::col("r.event_id", &EventRun::event_id),
                   sql::col("r.event_digest", &EventRun::event_digest),
                   sql::col("r.claimed_configuration_version", &EventRun::claimed_configuration_version),
                   sql::col("w.configuration_version", &EventRun::configuration_version),
                   sql::col("r.profile_id", &EventRun::run_profile_id),
                   sql::col("r.account_id", &EventRun::run_account_id));
};

// A leased run as a renewal reads it.
struct LeasedRun {
  Destination where;
  std::string binding_snapshot;
  std::string trigger_type;
  static constexpr auto columns =
      sql::columns(sql::part(&LeasedRun::where), sql::col("binding_snapshot", &LeasedRun::binding_snapshot),
                   sql::col("trigger_type", &LeasedRun::trigger_type));
};

Result<std::optional<ClaimCandidate>> read_candidate(db::Connection& connection,
                                                     const LeaseRequest& r) {
  auto candidate = db::select_one<ClaimCandidate>(
      connection,
      "FROM wake_up_runs WHERE tenant_id = ?1 AND workspace_id = ?2 AND wake_up_run_id = ?3 "
      "AND status IN ('queued', 'retry')",
      r.tenant_id, r.workspace_id, r.wake_up_run_id);
  if (!candidate) return fail(kSchemaInvalid);
  return std::move(*candidate);
}

Result<std::optional<Definition>> read_definition(db::Connection& connection, const LeaseRequest& r,
                                                  std::string_view wake_up_id) {
  auto definition = db::select_one<Definition>(
      connection, "FROM wake_ups WHERE tenant_id = ?1 AND workspace_id = ?2 AND wake_up_id = ?3",
      r.tenant_id, r.workspace_id, wake_up_id);
  if (!definition) return fail(kSchemaInvalid);
  return std::move(*definition);
}

// Event runs must agree with the event definition that produced them.
Status check_event_run(db::Connection& connection, const ClaimCandidate& run,
                       std::string_view run_id) {
  auto found = db::select_one<EventRun>(
      connection,
      "FROM wake_up_runs r JOIN wake_ups w ON w.wake_up_id = r.wake_up_id "
      "AND w.tenant_id = r.tenant_id AND w.workspace_id = r.workspace_id "
      "WHERE r.wake_up_run_id = ?1",
      run_id);
  if (!found || !*found) return fail(kContractUnsupported);
  const EventRun& e = **found;
  const auto& d = run.where.destination;
  const bool valid = e.trigger_kind == run.trigger_type && e.schedule_kind == "event" &&
                     (d == "task_chat" || d == "existing_chat" || d == "new_chat_each_run") &&
                     present_identifier(e.home_chat_id) &&
                     e.definition_profile_id == e.run_profile_id &&
                     e.definition_account_id == e.run_account_id && present_identifier(e.event_source) &&
                     present_identifier(e.event_id) && present_identifier(e.event_digest) &&
                     e.claimed_configuration_version && *e.claimed_configuration_version >= 1 &&
                     e.configuration_version >= *e.claimed_configuration_version;
  return valid ? ok() : fail(kMetadataInvalid);
}

// A continuation run must be the one continuation its definition describes.
Status check_continuation(const ClaimCandidate& run, const std::optional<Definition>& definition,
                          const std::optional<json::Value>& run_source,
                          const std::optional<json::Value>& definition_source) {
  if (!run_source && !definition_source) return ok();
  const bool valid =
      definition && run.trigger_type == "scheduled" && definition->status == "active" &&
      run_source && definition_source && *run_source == *definition_source &&
      present_identifier(run.profile_id) && present_identifier(run.account_id) &&
      definition->profile_id && definition->account_id &&
      *run.profile_id == *definition->profile_id && *run.account_id == *definition->account_id &&
      valid_continuation_binding(*run_source, run.where) &&
      valid_continuation_definition(*run_source, definition->where, definition->schedule_kind,
                                    definition->stop_condition);
  return valid ? ok() : fail(kMetadataInvalid);
}

// Fails with the refusal of the candidate's metadata, if any.
Status check_candidate(db::Connection& connection, const LeaseRequest& r,
                       const ClaimCandidate& run) {
  if (!supported_destination(run.where.destination)) return fail(kContractUnsupported);
  if (!valid_run_destination_shape(run.where.destination, r.wake_up_run_id, run.where.session_id,
                                   run.where.target_chat_id)) {
    return fail(kMetadataInvalid);
  }
  auto run_source = continuation_source(run.binding_snapshot);
  if (!run_source) return reason(run_source.error());

  auto definition = KELTO_TRY(read_definition(connection, r, run.wake_up_id));
  std::optional<json::Value> definition_source;
  if (definition) {
    auto source = continuation_source(definition->binding_snapshot);
    if (!source) return reason(source.error());
    definition_source = std::move(*source);
  }
  if (run.trigger_type == "hook" || run.trigger_type == "gmail" || run.trigger_type == "webhook") {
    KELTO_TRY_STATUS(check_event_run(connection, run, r.wake_up_run_id));
  }
  return check_continuation(run, definition, *run_source, definition_source);
}

// The definition of the run (same tenant, workspace and wake-up), live and
// still accepting the run's trigger and configuration generation.
// ?1 now, ?2 worker, ?3 token, ?4 lease modifier, ?5 tenant, ?6 workspace, ?7 run.
constexpr const char* kClaim = R"sql(
UPDATE wake_up_runs SET
  status = 'running',
  attempt_number = attempt_number + 1,
  retry_after_at = NULL,
  claimed_at = ?1,
  started_at = ?1,
  lease_owner = ?2,
  lease_token = ?3,
  lease_expires_at = datetime(?1, ?4),
  lease_renewed_at = ?1,
  updated_at = ?1,
  claimed_configuration_version = COALESCE(claimed_configuration_version,
    (SELECT w.configuration_version FROM wake_ups w
      WHERE w.tenant_id = wake_up_runs.tenant_id AND w.workspace_id = wake_up_runs.workspace_id
        AND w.wake_up_id = wake_up_runs.wake_up_id))
WHERE tenant_id = ?5 AND workspace_id = ?6 AND wake_up_run_id = ?7
  AND status IN ('queued', 'retry')
  AND (retry_after_at IS NULL OR datetime(retry_after_at) <= datetime(?1))
  AND attempt_number < 2
  AND trigger_type IN ('manual', 'scheduled', 'hook', 'gmail', 'webhook')
  AND EXISTS (SELECT 1 FROM wake_ups w
    WHERE w.tenant_id = wake_up_runs.tenant_id AND w.workspace_id = wake_up_runs.workspace_id
      AND w.wake_up_id = wake_up_runs.wake_up_id
      AND w.configuration_version >= 1 AND w.archived = 0
      AND (w.status = 'active'
        OR (w.status = 'paused' AND wake_up_runs.trigger_type = 'manual')
        OR (w.status = 'needs_attention' AND w.schedule_kind = 'one_time'
            AND wake_up_runs.trigger_type = 'manual'))
      AND (wake_up_runs.claimed_configuration_version IS NULL
        OR wake_up_runs.claimed_configuration_version = w.configuration_version))
)sql";

// A queued or retrying run that no live definition accepts any more.
// ?1 now, ?2 tenant, ?3 workspace, ?4 run.
constexpr const char* kSupersede = R"sql(
UPDATE wake_up_runs SET
  status = 'cancelled',
  error_code = 'scheduled_definition_superseded',
  retry_after_at = NULL,
  finished_at = ?1,
  updated_at = ?1
WHERE tenant_id = ?2 AND workspace_id = ?3 AND wake_up_run_id = ?4
  AND status IN ('queued', 'retry')
  AND trigger_type IN ('scheduled', 'manual', 'hook', 'gmail', 'webhook')
  AND NOT EXISTS (SELECT 1 FROM wake_ups w
    WHERE w.tenant_id = wake_up_runs.tenant_id AND w.workspace_id = wake_up_runs.workspace_id
      AND w.wake_up_id = wake_up_runs.wake_up_id
      AND w.configuration_version >= 1 AND w.archived = 0
      AND ((wake_up_runs.trigger_type = 'manual'
            AND (w.status IN ('active', 'paused')
              OR (w.status = 'needs_attention' AND w.schedule_kind = 'one_time'))
            AND (wake_up_runs.claimed_configuration_version IS NULL
              OR wake_up_runs.claimed_configuration_version = w.configuration_version))
        OR (wake_up_runs.trigger_type = 'scheduled' AND w.status = 'active'
            AND (wake_up_runs.claimed_configuration_version IS NULL
              OR wake_up_runs.claimed_configuration_version = w.configuration_version))
        OR (wake_up_runs.trigger_type IN ('hook', 'gmail', 'webhook') AND w.status = 'active'
            AND wake_up_runs.claimed_configuration_version IS NOT NULL
            AND wake_up_runs.claimed_configuration_version = w.configuration_version)))
)sql";

// A `now` that SQLite cannot read would store a claim with no lease expiry:
// a running run that no outcome, renewal or recovery could ever reach.
Result<bool> readable_time(db::Connection& connection, std::string_view now,
                           const std::string& modifier) {
  auto readable =
      db::select_value<std::int64_t>(connection, "SELECT datetime(?1, ?2) IS NOT NULL", now, modifier);
  if (!readable || !*readable) return fail(kSchemaInvalid);
  return **readable == 1;
}

}  // namespace

Result<std::uint64_t> persist_run_claim_fenced(const StoreContext& context, const LeaseRequest& r) {
  KELTO_TRY_STATUS(validate(r));
  auto session = begin(context, r.database_path);
  if (!session) return reason(session.error());
  auto& connection = (*session)->connection;
  auto& transaction = *(*session)->transaction;

  auto candidate = KELTO_TRY(read_candidate(connection, r));
  if (candidate) KELTO_TRY_STATUS(check_candidate(connection, r, *candidate));

  const auto modifier = lease_modifier(r.lease_seconds);
  if (!KELTO_TRY(readable_time(connection, r.now, modifier))) return fail(kTimestampInvalid);

  auto claimed = db::run(connection, kClaim, r.now, r.worker_id, r.lease_token, modifier, r.tenant_id,
                         r.workspace_id, r.wake_up_run_id);
  if (!claimed) return fail(kSchemaInvalid);
  if (*claimed == 1) {
    if (!transaction.commit()) return fail(kTransactionFailed);
    return r.lease_seconds;
  }
  auto superseded = db::run(connection, kSupersede, r.now, r.tenant_id, r.workspace_id, r.wake_up_run_id);
  if (!superseded) return fail(kSchemaInvalid);
  if (*superseded == 1) {
    // The cancellation stands although the claim is refused.
    if (!transaction.commit()) return fail(kTransactionFailed);
    return fail(kRunNotClaimable);
  }
  const auto code = run_scope_reason(connection, r.tenant_id, r.workspace_id, r.wake_up_run_id);
  transaction.rollback();
  return fail(code);
}

Result<std::uint64_t> renew_run_lease(const StoreContext& context, const LeaseRequest& r) {
  KELTO_TRY_STATUS(validate(r));
  auto session = begin(context, r.database_path);
  if (!session) return reason(session.error());
  auto& connection = (*session)->connection;
  auto& transaction = *(*session)->transaction;

  auto leased = db::select_one<LeasedRun>(
      connection,
      "FROM wake_up_runs WHERE tenant_id = ?1 AND workspace_id = ?2 AND wake_up_run_id = ?3 "
      "AND status = 'running' AND lease_owner = ?4 AND lease_token = ?5",
      r.tenant_id, r.workspace_id, r.wake_up_run_id, r.worker_id, r.lease_token);
  if (!leased) return fail(kSchemaInvalid);
  if (*leased) {
    const LeasedRun& run = **leased;
    auto checked = check_run_metadata(r.wake_up_run_id, run.where, run.binding_snapshot,
                                      run.trigger_type, {});
    if (!checked) return reason(checked.error());
  }
  auto renewed = db::run(
      connection,
      "UPDATE wake_up_runs SET lease_expires_at = datetime(?1, ?2), "
      "lease_renewed_at = ?1, updated_at = ?1 "
      "WHERE tenant_id = ?3 AND workspace_id = ?4 AND wake_up_run_id = ?5 "
      "AND status = 'running' AND lease_owner = ?6 AND lease_token = ?7 "
      "AND lease_expires_at IS NOT NULL AND datetime(lease_expires_at) > datetime(?1)",
      r.now, lease_modifier(r.lease_seconds), r.tenant_id, r.workspace_id, r.wake_up_run_id,
      r.worker_id, r.lease_token);
  if (!renewed) return fail(kSchemaInvalid);
  if (*renewed != 1) return fail(kLeaseLost);
  if (!transaction.commit()) return fail(kTransactionFailed);
  return r.lease_seconds;
}

}  // namespace kelto::wake_up_store::run_lease
