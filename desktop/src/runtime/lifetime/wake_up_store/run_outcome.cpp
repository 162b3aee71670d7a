// Outcomes of wake-up runs: the run leaves "running" (to "retry", to a
// finished status, or to "cancelled" when its retry was superseded), its lease
// is released, and in the same transaction its definition moves on when it is
// still the one the run was claimed under.

#include <string>

#include "runtime/lifetime/wake_up_store/store_boundary.hpp"

namespace kelto::wake_up_store::run_outcome {
namespace {

namespace db = runtime_database;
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
  auto query = connection.prepare(
      "SELECT datetime(:retry) > datetime(:now) "
      "AND datetime(:retry) <= datetime(:now, '+86400 seconds')");
  if (!query) return refuse(kRetryInputInvalid);
  auto found = query->bind(":retry", *r.retry_after_at).bind(":now", r.now).step();
  if (!found || !*found) return refuse(kRetryInputInvalid);
  auto inside = query->nullable_integer(0);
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
};

StoreResult<LeasedRun> read_leased_run(db::Connection& connection, const OutcomeRequest& r) {
  auto query = connection.prepare(
      "SELECT wake_up_id, attempt_number, claimed_configuration_version, trigger_type, "
      "destination, session_id, target_chat_id, result_chat_id, goal_id, binding_snapshot "
      "FROM wake_up_runs WHERE tenant_id = :tenant AND workspace_id = :workspace "
      "AND wake_up_run_id = :run AND status = 'running' AND lease_owner = :worker "
      "AND lease_token = :token AND lease_expires_at IS NOT NULL "
      "AND datetime(lease_expires_at) > datetime(:now)");
  if (!query) return refuse(kSchemaInvalid);
  auto found = query->bind(":tenant", r.tenant_id)
                   .bind(":workspace", r.workspace_id)
                   .bind(":run", r.wake_up_run_id)
                   .bind(":worker", r.worker_id)
                   .bind(":token", r.lease_token.reveal())
                   .bind(":now", r.now)
                   .step();
  if (!found) return refuse(kSchemaInvalid);
  if (!*found) return refuse(kLeaseLost);
  auto wake_up_id = query->text(0);
  auto attempt = query->integer(1);
  auto claimed = query->nullable_integer(2);
  auto trigger = query->text(3);
  auto destination = query->text(4);
  auto session = query->text(5);
  auto target = query->nullable_text(6);
  auto result_chat = query->nullable_text(7);
  auto goal = query->nullable_text(8);
  auto snapshot = query->text(9);
  if (!wake_up_id || !attempt || !claimed || !trigger || !destination || !session || !target ||
      !result_chat || !goal || !snapshot) {
    return refuse(kSchemaInvalid);
  }
  return LeasedRun{*wake_up_id,
                   *attempt,
                   *claimed,
                   *trigger,
                   Destination{*destination, *session, *target, *goal},
                   *result_chat,
                   *snapshot};
}

struct DefinitionState {
  std::int64_t state_version = 0;
  std::int64_t configuration_version = 0;
  std::string status;
  std::int64_t archived = 0;
  std::string schedule_kind;
  std::optional<std::string> next_run_at;
};

StoreResult<std::optional<DefinitionState>> read_definition(db::Connection& connection,
                                                            const OutcomeRequest& r) {
  auto query = connection.prepare(
      "SELECT state_version, configuration_version, status, archived, schedule_kind, next_run_at "
      "FROM wake_ups WHERE tenant_id = :tenant AND workspace_id = :workspace "
      "AND wake_up_id = :wake_up");
  if (!query) return refuse(kSchemaInvalid);
  auto found = query->bind(":tenant", r.tenant_id)
                   .bind(":workspace", r.workspace_id)
                   .bind(":wake_up", r.wake_up_id)
                   .step();
  if (!found) return refuse(kSchemaInvalid);
  if (!*found) return std::optional<DefinitionState>{};
  auto state = query->integer(0);
  auto configuration = query->integer(1);
  auto status = query->text(2);
  auto archived = query->integer(3);
  auto schedule_kind = query->text(4);
  auto next_run = query->nullable_text(5);
  if (!state || !configuration || !status || !archived || !schedule_kind || !next_run ||
      *state < 1 || *configuration < 1) {
    return refuse(kSchemaInvalid);
  }
  return DefinitionState{*state, *configuration, *status, *archived, *schedule_kind, *next_run};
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
    auto update = connection.prepare(
        "UPDATE wake_up_runs SET status = :status, error_code = :error, "
        "trace_artifact_ref = :trace, execution_run_id = COALESCE(:execution, execution_run_id), "
        "publication_id = COALESCE(:publication, publication_id), finished_at = :finished, "
        "retry_after_at = :retry, dead_lettered_at = :dead, lease_owner = NULL, "
        "lease_token = NULL, lease_expires_at = NULL, lease_renewed_at = NULL, updated_at = :now "
        "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_run_id = :run "
        "AND status = 'running' AND attempt_number = :attempt AND lease_owner = :worker "
        "AND lease_token = :token AND lease_expires_at IS NOT NULL "
        "AND datetime(lease_expires_at) > datetime(:now)");
    if (!update) return refuse(kSchemaInvalid);
    const bool retrying = stored_status == "retry";
    auto changed =
        update->bind(":status", stored_status)
            .bind(":error", error_code)
            .bind(":trace", r.trace_artifact_ref)
            .bind(":execution", r.execution_run_id)
            .bind(":publication", r.publication_id)
            .bind(":finished", retrying ? std::optional<std::string>() : std::optional(r.now))
            .bind(":retry", retrying ? r.retry_after_at : std::optional<std::string>())
            .bind(":dead", stored_status == "dead_letter" ? std::optional(r.now)
                                                          : std::optional<std::string>())
            .bind(":now", r.now)
            .bind(":tenant", r.tenant_id)
            .bind(":workspace", r.workspace_id)
            .bind(":run", r.wake_up_run_id)
            .bind(":attempt", static_cast<std::int64_t>(r.attempt_number))
            .bind(":worker", r.worker_id)
            .bind(":token", r.lease_token.reveal())
            .run();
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
    auto update = connection.prepare(
        "UPDATE wake_ups SET status = :status, next_run_at = :next, last_run_at = :now, "
        "last_error_reason_code = :error, last_error_message = :error, "
        "state_version = state_version + 1, updated_by = :tag, updated_at = :now "
        "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_id = :wake_up "
        "AND configuration_version = :configuration AND status = :old_status AND archived = 0");
    if (!update) return refuse(kTransactionFailed);
    auto changed = update->bind(":status", new_status)
                       .bind(":next", new_next_run)
                       .bind(":now", r.now)
                       .bind(":error", r.error_code)
                       .bind(":tag", kWriterTag)
                       .bind(":tenant", r.tenant_id)
                       .bind(":workspace", r.workspace_id)
                       .bind(":wake_up", r.wake_up_id)
                       .bind(":configuration", *run->claimed_configuration_version)
                       .bind(":old_status", d.status)
                       .run();
    if (!changed || *changed != 1) return refuse(kTransactionFailed);
  }
  if (!transaction.commit()) return refuse(kTransactionFailed);
  return Committed{static_cast<std::uint64_t>(d.state_version) + 1};
}

}  // namespace kelto::wake_up_store::run_outcome
