// Outcomes of wake-up runs: the run leaves "running" (to "retry", to a
// finished status, or to "cancelled" when its retry was superseded), its lease
// is released, and in the same transaction its definition moves on when it is
// still the one the run was claimed under.

#include <string>

#include "runtime/lifetime/wake_up_store/store_boundary.hpp"

namespace kelto::wake_up_store::run_outcome {
namespace {

namespace db = runtime_database;
namespace sql = runtime_database::sql;
using namespace store_boundary;

StoreResult<void> validate(const OutcomeRequest& r) {
  for (std::string_view id :
       {std::string_view(r.tenant_id), std::string_view(r.workspace_id), std::string_view(r.wake_up_id),
        std::string_view(r.wake_up_run_id), std::string_view(r.worker_id), r.lease_token.reveal()}) {
    if (!valid_identifier(id)) return refuse(kIdentifierInvalid);
  }
  if (!valid_timestamp(r.now) || (r.retry_after_at && !valid_timestamp(*r.retry_after_at))) {
    return refuse(kTimestampInvalid);
  }
  if (!valid_status(r.status) || !valid_wake_up_status(r.wake_up_status)) {
    return refuse(kStatusInvalid);
  }
  if (r.attempt_number != 1 && r.attempt_number != 2) return refuse(kAttemptInvalid);
  if (r.status == "retry") {
    if (r.attempt_number == 2) return refuse(kRetryExhausted, "dead_letter");
    // Byte order first; the database then judges the times themselves.
    if (!r.retry_after_at || !(*r.retry_after_at > r.now)) return refuse(kRetryInputInvalid);
  } else if (r.status == "dead_letter") {
    if (r.wake_up_status == "completed" || r.retry_after_at) return refuse(kRetryInputInvalid);
  } else if (r.retry_after_at) {
    return refuse(kRetryInputInvalid);
  }
  for (const auto* text :
       {&r.error_code, &r.execution_run_id, &r.publication_id, &r.trace_artifact_ref}) {
    if (*text && !valid_metadata_text(**text)) return refuse(kMetadataInvalid);
  }
  return {};
}

// The retry time must lie after `now` and at most one day after it.
StoreResult<void> check_retry_window(db::Connection& connection, const OutcomeRequest& r) {
  auto inside = db::select_value<std::optional<std::int64_t>>(
      connection, "SELECT datetime(?1) > datetime(?2) AND datetime(?1) <= datetime(?2, '+86400 seconds')",
      *r.retry_after_at, r.now);
  if (!inside || !*inside || **inside != 1) return refuse(kRetryInputInvalid);
  return {};
}

struct LeasedRun {
  std::string wake_up_id;
  std::int64_t attempt_number = 0;
  std::optional<std::int64_t> claimed_configuration_version;
  std::string trigger_type;
  Destination where;
  std::optional<std::string> result_chat_id;
  std::string binding_snapshot;
  static constexpr auto columns =
      sql::columns(sql::col("wake_up_id", &LeasedRun::wake_up_id),
                   sql::col("attempt_number", &LeasedRun::attempt_number),
                   sql::col("claimed_configuration_version", &LeasedRun::claimed_configuration_version),
                   sql::col("trigger_type", &LeasedRun::trigger_type), sql::part(&LeasedRun::where),
                   sql::col("result_chat_id", &LeasedRun::result_chat_id),
                   sql::col("binding_snapshot", &LeasedRun::binding_snapshot));
};

StoreResult<LeasedRun> read_leased_run(db::Connection& connection, const OutcomeRequest& r) {
  auto run = db::select_one<LeasedRun>(
      connection,
      "FROM wake_up_runs WHERE tenant_id = ?1 AND workspace_id = ?2 AND wake_up_run_id = ?3 "
      "AND status = 'running' AND lease_owner = ?4 AND lease_token = ?5 "
      "AND lease_expires_at IS NOT NULL AND datetime(lease_expires_at) > datetime(?6)",
      r.tenant_id, r.workspace_id, r.wake_up_run_id, r.worker_id, r.lease_token, r.now);
  if (!run) return refuse(kSchemaInvalid);
  if (!*run) return refuse(kLeaseLost);
  return std::move(**run);
}

struct DefinitionState {
  std::int64_t state_version = 0;
  std::int64_t configuration_version = 0;
  std::string status;
  std::int64_t archived = 0;
  std::string schedule_kind;
  std::optional<std::string> next_run_at;
  static constexpr auto columns =
      sql::columns(sql::col("state_version", &DefinitionState::state_version),
                   sql::col("configuration_version", &DefinitionState::configuration_version),
                   sql::col("status", &DefinitionState::status), sql::col("archived", &DefinitionState::archived),
                   sql::col("schedule_kind", &DefinitionState::schedule_kind),
                   sql::col("next_run_at", &DefinitionState::next_run_at));
};

StoreResult<std::optional<DefinitionState>> read_definition(db::Connection& connection,
                                                            const OutcomeRequest& r) {
  auto definition = db::select_one<DefinitionState>(
      connection, "FROM wake_ups WHERE tenant_id = ?1 AND workspace_id = ?2 AND wake_up_id = ?3",
      r.tenant_id, r.workspace_id, r.wake_up_id);
  if (!definition) return refuse(kSchemaInvalid);
  if (*definition && ((*definition)->state_version < 1 || (*definition)->configuration_version < 1)) {
    return refuse(kSchemaInvalid);
  }
  return std::move(*definition);
}

bool accepts(const DefinitionState& d, const LeasedRun& run) {
  return d.archived == 0 && run.claimed_configuration_version &&
         *run.claimed_configuration_version == d.configuration_version &&
         (d.status == "active" || (d.status == "paused" && run.trigger_type == "manual") ||
          (d.status == "needs_attention" && d.schedule_kind == "one_time" &&
           run.trigger_type == "manual"));
}

}  // namespace

StoreResult<OutcomeResult> persist_run_outcome_with_retry(const StoreContext& context,
                                                          const OutcomeRequest& r) {
  if (auto valid = validate(r); !valid) return std::unexpected(valid.error());
  auto session = begin(context, r.database_path);
  if (!session) return std::unexpected(session.error());
  auto& connection = (*session)->connection;
  auto& transaction = *(*session)->transaction;

  if (r.status == "retry") {
    if (auto window = check_retry_window(connection, r); !window) {
      return std::unexpected(window.error());
    }
  }
  auto run = read_leased_run(connection, r);
  if (!run) return std::unexpected(run.error());
  if (run->wake_up_id != r.wake_up_id) return refuse(kScopeMismatch);
  if (run->attempt_number < 1 ||
      static_cast<std::uint64_t>(run->attempt_number) != r.attempt_number) {
    return refuse(kStateConflict);
  }
  auto source = check_run_metadata(r.wake_up_run_id, run->where, run->binding_snapshot,
                                   run->trigger_type, kUnsupportedCompanion);
  if (!source) return std::unexpected(source.error());
  if (*source && r.status == "succeeded" && run->where.target_chat_id != run->result_chat_id) {
    return refuse(kMetadataInvalid);
  }
  if (run->where.destination == "new_chat_each_run" && r.status == "succeeded" &&
      !(run->where.target_chat_id && run->result_chat_id &&
        *run->where.target_chat_id == *run->result_chat_id)) {
    return refuse(kMetadataInvalid);
  }

  auto definition = read_definition(connection, r);
  if (!definition) return std::unexpected(definition.error());
  const bool eligible = *definition && accepts(**definition, *run);

  // A retry the definition no longer wants becomes a cancellation.
  const bool superseded_retry = r.status == "retry" && !eligible;
  const std::string stored_status = superseded_retry ? "cancelled" : r.status;
  const std::optional<std::string> error_code =
      superseded_retry ? std::optional<std::string>("scheduled_definition_superseded")
                       : r.error_code;

  std::string new_status = r.wake_up_status;
  std::optional<std::string> new_next_run;
  if (*definition) {
    const auto& d = **definition;
    if (r.status == "dead_letter" && d.status == "active" && d.schedule_kind != "one_time") {
      // A recurring definition keeps running after one dead letter.
      if (r.wake_up_status != "active" || (d.schedule_kind != "event" && !d.next_run_at)) {
        return refuse(kRetryInputInvalid);
      }
    }
    if (run->trigger_type == "manual" && d.status == "paused") {
      new_status = "paused";
    } else if (run->trigger_type == "manual" && d.status == "needs_attention" &&
               d.schedule_kind == "one_time") {
      new_status = stored_status == "succeeded" ? "completed" : "needs_attention";
    } else if (r.wake_up_status == "active") {
      new_next_run = d.next_run_at;
    }
  }

  {
    const bool retrying = stored_status == "retry";
    const std::optional<std::string> none;
    auto changed = db::run(
        connection,
        "UPDATE wake_up_runs SET status = ?1, error_code = ?2, "
        "trace_artifact_ref = ?3, execution_run_id = COALESCE(?4, execution_run_id), "
        "publication_id = COALESCE(?5, publication_id), finished_at = ?6, "
        "retry_after_at = ?7, dead_lettered_at = ?8, lease_owner = NULL, "
        "lease_token = NULL, lease_expires_at = NULL, lease_renewed_at = NULL, updated_at = ?9 "
        "WHERE tenant_id = ?10 AND workspace_id = ?11 AND wake_up_run_id = ?12 "
        "AND status = 'running' AND attempt_number = ?13 AND lease_owner = ?14 "
        "AND lease_token = ?15 AND lease_expires_at IS NOT NULL "
        "AND datetime(lease_expires_at) > datetime(?9)",
        stored_status, error_code, r.trace_artifact_ref, r.execution_run_id, r.publication_id,
        retrying ? none : std::optional(r.now), retrying ? r.retry_after_at : none,
        stored_status == "dead_letter" ? std::optional(r.now) : none, r.now, r.tenant_id,
        r.workspace_id, r.wake_up_run_id, static_cast<std::int64_t>(r.attempt_number), r.worker_id,
        r.lease_token);
    if (!changed) return refuse(kSchemaInvalid);
    if (*changed != 1) return refuse(kRunNotOwned);
  }

  if (!eligible) {
    if (!transaction.commit()) return refuse(kTransactionFailed);
    const auto version = *definition ? static_cast<std::uint64_t>((*definition)->state_version) : 1;
    return DefinitionSuperseded{version, stored_status};
  }

  const auto& d = **definition;
  {
    auto changed = db::run(
        connection,
        "UPDATE wake_ups SET status = ?1, next_run_at = ?2, last_run_at = ?3, "
        "last_error_reason_code = ?4, last_error_message = ?4, "
        "state_version = state_version + 1, updated_by = ?5, updated_at = ?3 "
        "WHERE tenant_id = ?6 AND workspace_id = ?7 AND wake_up_id = ?8 "
        "AND configuration_version = ?9 AND status = ?10 AND archived = 0",
        new_status, new_next_run, r.now, r.error_code, kWriterTag, r.tenant_id, r.workspace_id,
        r.wake_up_id, *run->claimed_configuration_version, d.status);
    if (!changed || *changed != 1) return refuse(kTransactionFailed);
  }
  if (!transaction.commit()) return refuse(kTransactionFailed);
  return Committed{static_cast<std::uint64_t>(d.state_version) + 1};
}

}  // namespace kelto::wake_up_store::run_outcome
