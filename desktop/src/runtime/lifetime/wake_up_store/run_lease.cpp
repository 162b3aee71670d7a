// Claims and lease renewal of wake-up runs. The lease owner and token are the
// fence of a running run: every later write on it must present both, and
// recovery may take a run back only after its lease expired.

#include <string>

#include "runtime/lifetime/wake_up_store/store_boundary.hpp"

namespace kelto::wake_up_store::run_lease {
namespace {

namespace db = runtime_database;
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
};

struct Definition {
  Destination where;
  std::string schedule_kind;
  std::string binding_snapshot;
  std::string stop_condition;
  std::string status;
  std::optional<std::string> profile_id;
  std::optional<std::string> account_id;
};

Result<std::optional<ClaimCandidate>> read_candidate(db::Connection& connection,
                                                     const LeaseRequest& r) {
  auto query = connection.prepare(
      "SELECT wake_up_id, destination, session_id, target_chat_id, goal_id, binding_snapshot, "
      "trigger_type, profile_id, account_id FROM wake_up_runs "
      "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_run_id = :run "
      "AND status IN ('queued', 'retry')");
  if (!query) return fail(kSchemaInvalid);
  auto found = query->bind(":tenant", r.tenant_id)
                   .bind(":workspace", r.workspace_id)
                   .bind(":run", r.wake_up_run_id)
                   .step();
  if (!found) return fail(kSchemaInvalid);
  if (!*found) return std::optional<ClaimCandidate>{};
  auto wake_up_id = query->text(0);
  auto destination = query->text(1);
  auto session = query->text(2);
  auto target = query->nullable_text(3);
  auto goal = query->nullable_text(4);
  auto snapshot = query->text(5);
  auto trigger = query->text(6);
  auto profile = query->nullable_text(7);
  auto account = query->nullable_text(8);
  if (!wake_up_id || !destination || !session || !target || !goal || !snapshot || !trigger ||
      !profile || !account) {
    return fail(kSchemaInvalid);
  }
  return ClaimCandidate{*wake_up_id, Destination{*destination, *session, *target, *goal},
                        *snapshot,   *trigger,
                        *profile,    *account};
}

Result<std::optional<Definition>> read_definition(db::Connection& connection, const LeaseRequest& r,
                                                  std::string_view wake_up_id) {
  auto query = connection.prepare(
      "SELECT destination, schedule_kind, session_id, target_chat_id, goal_id, binding_snapshot, "
      "stop_condition, status, profile_id, account_id FROM wake_ups "
      "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_id = :wake_up");
  if (!query) return fail(kSchemaInvalid);
  auto found = query->bind(":tenant", r.tenant_id)
                   .bind(":workspace", r.workspace_id)
                   .bind(":wake_up", wake_up_id)
                   .step();
  if (!found) return fail(kSchemaInvalid);
  if (!*found) return std::optional<Definition>{};
  auto destination = query->text(0);
  auto schedule_kind = query->text(1);
  auto session = query->text(2);
  auto target = query->nullable_text(3);
  auto goal = query->nullable_text(4);
  auto snapshot = query->text(5);
  auto stop = query->text(6);
  auto status = query->text(7);
  auto profile = query->nullable_text(8);
  auto account = query->nullable_text(9);
  if (!destination || !schedule_kind || !session || !target || !goal || !snapshot || !stop ||
      !status || !profile || !account) {
    return fail(kSchemaInvalid);
  }
  return Definition{Destination{*destination, *session, *target, *goal},
                    *schedule_kind,
                    *snapshot,
                    *stop,
                    *status,
                    *profile,
                    *account};
}

// Event runs must agree with the event definition that produced them.
Status check_event_run(db::Connection& connection, const ClaimCandidate& run,
                       std::string_view run_id) {
  auto query = connection.prepare(
      "SELECT w.trigger_kind, w.schedule_kind, w.home_chat_id, w.profile_id, w.account_id, "
      "r.event_source, r.event_id, r.event_digest, r.claimed_configuration_version, "
      "w.configuration_version, r.profile_id, r.account_id "
      "FROM wake_up_runs r JOIN wake_ups w ON w.wake_up_id = r.wake_up_id "
      "AND w.tenant_id = r.tenant_id AND w.workspace_id = r.workspace_id "
      "WHERE r.wake_up_run_id = :run");
  if (!query) return fail(kContractUnsupported);
  auto found = query->bind(":run", run_id).step();
  if (!found || !*found) return fail(kContractUnsupported);
  auto trigger_kind = query->nullable_text(0);
  auto schedule_kind = query->text(1);
  auto home_chat = query->nullable_text(2);
  auto def_profile = query->nullable_text(3);
  auto def_account = query->nullable_text(4);
  auto event_source = query->nullable_text(5);
  auto event_id = query->nullable_text(6);
  auto event_digest = query->nullable_text(7);
  auto claimed_version = query->nullable_integer(8);
  auto configuration_version = query->integer(9);
  auto run_profile = query->nullable_text(10);
  auto run_account = query->nullable_text(11);
  if (!trigger_kind || !schedule_kind || !home_chat || !def_profile || !def_account ||
      !event_source || !event_id || !event_digest || !claimed_version || !configuration_version ||
      !run_profile || !run_account) {
    return fail(kContractUnsupported);
  }
  const auto& d = run.where.destination;
  const bool valid = *trigger_kind == run.trigger_type && *schedule_kind == "event" &&
                     (d == "task_chat" || d == "existing_chat" || d == "new_chat_each_run") &&
                     present_identifier(*home_chat) && *def_profile == *run_profile &&
                     *def_account == *run_account && present_identifier(*event_source) &&
                     present_identifier(*event_id) && present_identifier(*event_digest) &&
                     *claimed_version && **claimed_version >= 1 &&
                     *configuration_version >= **claimed_version;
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
constexpr const char* kClaim = R"sql(
UPDATE wake_up_runs SET
  status = 'running',
  attempt_number = attempt_number + 1,
  retry_after_at = NULL,
  claimed_at = :now,
  started_at = :now,
  lease_owner = :worker,
  lease_token = :token,
  lease_expires_at = datetime(:now, :lease),
  lease_renewed_at = :now,
  updated_at = :now,
  claimed_configuration_version = COALESCE(claimed_configuration_version,
    (SELECT w.configuration_version FROM wake_ups w
      WHERE w.tenant_id = wake_up_runs.tenant_id AND w.workspace_id = wake_up_runs.workspace_id
        AND w.wake_up_id = wake_up_runs.wake_up_id))
WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_run_id = :run
  AND status IN ('queued', 'retry')
  AND (retry_after_at IS NULL OR datetime(retry_after_at) <= datetime(:now))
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
constexpr const char* kSupersede = R"sql(
UPDATE wake_up_runs SET
  status = 'cancelled',
  error_code = 'scheduled_definition_superseded',
  retry_after_at = NULL,
  finished_at = :now,
  updated_at = :now
WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_run_id = :run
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
  auto query = connection.prepare("SELECT datetime(:now, :lease) IS NOT NULL");
  if (!query) return fail(kSchemaInvalid);
  auto found = query->bind(":now", now).bind(":lease", modifier).step();
  if (!found || !*found) return fail(kSchemaInvalid);
  auto value = query->integer(0);
  if (!value) return fail(kSchemaInvalid);
  return *value == 1;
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
  {
    auto claim = connection.prepare(kClaim);
    if (!claim) return fail(kSchemaInvalid);
    auto changed = claim->bind(":now", r.now)
                       .bind(":worker", r.worker_id)
                       .bind(":token", r.lease_token.reveal())
                       .bind(":lease", modifier)
                       .bind(":tenant", r.tenant_id)
                       .bind(":workspace", r.workspace_id)
                       .bind(":run", r.wake_up_run_id)
                       .run();
    if (!changed) return fail(kSchemaInvalid);
    if (*changed == 1) {
      if (!transaction.commit()) return fail(kTransactionFailed);
      return r.lease_seconds;
    }
  }
  {
    auto supersede = connection.prepare(kSupersede);
    if (!supersede) return fail(kSchemaInvalid);
    auto changed = supersede->bind(":now", r.now)
                       .bind(":tenant", r.tenant_id)
                       .bind(":workspace", r.workspace_id)
                       .bind(":run", r.wake_up_run_id)
                       .run();
    if (!changed) return fail(kSchemaInvalid);
    if (*changed == 1) {
      // The cancellation stands although the claim is refused.
      if (!transaction.commit()) return fail(kTransactionFailed);
      return fail(kRunNotClaimable);
    }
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
  {
    auto query = connection.prepare(
        "SELECT destination, session_id, target_chat_id, goal_id, binding_snapshot, trigger_type "
        "FROM wake_up_runs WHERE tenant_id = :tenant AND workspace_id = :workspace "
        "AND wake_up_run_id = :run AND status = 'running' AND lease_owner = :worker "
        "AND lease_token = :token");
    if (!query) return fail(kSchemaInvalid);
    auto found = query->bind(":tenant", r.tenant_id)
                     .bind(":workspace", r.workspace_id)
                     .bind(":run", r.wake_up_run_id)
                     .bind(":worker", r.worker_id)
                     .bind(":token", r.lease_token.reveal())
                     .step();
    if (!found) return fail(kSchemaInvalid);
    if (*found) {
      auto destination = query->text(0);
      auto session_id = query->text(1);
      auto target = query->nullable_text(2);
      auto goal = query->nullable_text(3);
      auto snapshot = query->text(4);
      auto trigger = query->text(5);
      if (!destination || !session_id || !target || !goal || !snapshot || !trigger) {
        return fail(kSchemaInvalid);
      }
      auto checked = check_run_metadata(r.wake_up_run_id,
                                        Destination{*destination, *session_id, *target, *goal},
                                        *snapshot, *trigger, {});
      if (!checked) return reason(checked.error());
    }
  }
  {
    auto renew = connection.prepare(
        "UPDATE wake_up_runs SET lease_expires_at = datetime(:now, :lease), "
        "lease_renewed_at = :now, updated_at = :now "
        "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_run_id = :run "
        "AND status = 'running' AND lease_owner = :worker AND lease_token = :token "
        "AND lease_expires_at IS NOT NULL AND datetime(lease_expires_at) > datetime(:now)");
    if (!renew) return fail(kSchemaInvalid);
    auto changed = renew->bind(":now", r.now)
                       .bind(":lease", lease_modifier(r.lease_seconds))
                       .bind(":tenant", r.tenant_id)
                       .bind(":workspace", r.workspace_id)
                       .bind(":run", r.wake_up_run_id)
                       .bind(":worker", r.worker_id)
                       .bind(":token", r.lease_token.reveal())
                       .run();
    if (!changed) return fail(kSchemaInvalid);
    if (*changed != 1) return fail(kLeaseLost);
  }
  if (!transaction.commit()) return fail(kTransactionFailed);
  return r.lease_seconds;
}

}  // namespace kelto::wake_up_store::run_lease
